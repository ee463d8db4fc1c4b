// The resident memory of this process as /proc/self/status reports it, for
// tests that bound what an input makes the process hold at its peak.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>

#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own call (GCC ships no header for it).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace testsupport {

// "VmHWM" (the peak resident size) or "VmRSS", in MiB, of this process or
// of process `pid`; 0 when unreadable.
inline std::size_t memory_mib(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) / 1024;
  return 0;
}

// The resident size of process `pid` in MiB; 0 when it cannot be read.
inline std::size_t rss_mib(pid_t pid) { return memory_mib("VmRSS", std::to_string(pid)); }

// The resident size of process `pid` once it stays within 2 MiB for a
// second (at most 30 s).
inline std::size_t settled_rss(pid_t pid) {
  std::size_t last = rss_mib(pid);
  int steady = 0;
  wait_until(
      [&] {
        const std::size_t now = rss_mib(pid);
        steady = (now + 2 >= last && now <= last + 2) ? steady + 1 : 0;
        last = now;
        return steady >= 4;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(250));
  return last;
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
