// Starts the process log with the name given as the first argument and writes
// a few records under different targets and levels (or, with "repeat" as the
// second argument, one record many times); the log tests inspect the file it
// leaves behind.
#include <cstdio>
#include <string>

#include "vexo_common/log.h"

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "";
  auto handle = vexo_common::init_log(false, name);
  if (!handle) return 2;
  if (argc > 2 && std::string(argv[2]) == "repeat") {
    // A flood of one record, then another record, then the end.
    for (int i = 0; i < 100000; ++i) NV_WARN("libnorvalis::ipc", "flood of {}", "one");
    NV_INFO("libnorvalis::ipc", "after the flood");
    handle->shutdown();
    return 0;
  }
  bool second = vexo_common::init_log(false, "other").has_value();
  std::printf("second=%d\n", second ? 1 : 0);
  NV_DEBUG("vexo_common::config", "own-debug");
  NV_INFO("libnorvalis::server", "own-info {}", 7);
  NV_INFO("webrtc::data_channel", "webrtc-info");
  NV_ERROR("webrtc::ice::agent::agent_internal", "ice-error");
  NV_WARN("libnorvalis::ipc", "format-check");
  handle->flush();
  return 0;
}
