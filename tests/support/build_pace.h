// How much slower this build runs the programs than a plain build, for the
// ceilings of waits on state that real work (TLS, decoding) fills.
#pragma once

#include <chrono>

namespace testsupport {

// The sanitizer builds run several times slower; their tests' ctest
// timeouts grow by the same factor (tests/CMakeLists.txt).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 3;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// `ceiling` as this build needs it: unchanged in a plain build.
constexpr std::chrono::milliseconds paced(std::chrono::milliseconds ceiling) { return ceiling * kBuildSlowdown; }

}  // namespace testsupport
