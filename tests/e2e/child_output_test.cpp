// A program a test starts writes to its pipes while the test waits for
// something else: it must go on, not stop in a write to a full pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A megabyte on each stream, far more than a pipe holds, then a mark that
// the test waits for without reading either stream; all of it arrives.
TEST(TestChild, AChildThatWritesMoreThanItsPipesHoldGoesOnWhileNothingReadsThem) {
  testsupport::TempDir dir("nv-child-output");
  const auto mark = dir.path() / "written";
  testsupport::Child child({"/bin/sh", "-c",
                            "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; : > '" + mark.string() + "'"});
  EXPECT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(mark); }, 60s, 50ms))
      << "the child stopped in a write to a full pipe";
  const auto result = child.wait(60s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err.size(), 1048576u);
  EXPECT_EQ(result.out.size(), 1048576u);
}

}  // namespace
