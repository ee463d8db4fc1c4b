// The resident memory of this process as /proc/self/status reports it, for
// tests that bound what an input makes the process hold at its peak.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own call (GCC ships no header for it).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace testsupport {

// "VmHWM" (the peak resident size) or "VmRSS", in MiB; 0 when unreadable.
inline std::size_t memory_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) / 1024;
  return 0;
}

// The resident size ("VmRSS", MiB) of what the program still holds, for
// tests that wait for memory to be let go: a sanitizer build first gives
// back the freed memory its quarantine holds, up to 256 MiB that would
// otherwise count as kept.
inline std::size_t kept_mib() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  return memory_mib("VmRSS");
}

// Starts the peak ("VmHWM") afresh from the present resident size.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `mib` of the program's own as resident memory: in a sanitizer build its
// heap adds a shadow (an eighth) and the freed memory it holds back to catch
// a later use (its quarantine, 256 MiB).
inline std::size_t with_sanitizer_heap(std::size_t mib) {
#if defined(__SANITIZE_ADDRESS__)
  return mib * 9 / 8 + 256;
#else
  return mib;
#endif
}

}  // namespace testsupport
