// Runs the three driver probes in a process of its own (the dynamic loader
// reads LD_LIBRARY_PATH only at start) and prints their answers and the
// native layer's log lines.
#include <cstdio>
#include <string>

#include "hwcodec/util.h"
#include "vexo_common/log.h"

int main() {
  vexo_common::log::set_capture_hook([](vexo_common::log::Level, std::string_view, std::string_view m) {
    std::printf("log: %.*s\n", int(m.size()), m.data());
  });
  const int nv = hwcodec::util::probe_nv_support();
  const int amf = hwcodec::util::probe_amf_support();
  const int intel = hwcodec::util::probe_intel_support();
  std::printf("nv=%d amf=%d intel=%d\n", nv, amf, intel);
  return 0;
}
