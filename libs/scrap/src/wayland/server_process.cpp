#include "server_process.h"

#include <string>

#include "vexo_common/config.h"

namespace scrap::wayland {

std::atomic<uint8_t>& SERVER_PROCESS_PROBE() {
  static std::atomic<uint8_t> probe{0};
  return probe;
}

bool is_server_process_running() {
  const uint8_t known = SERVER_PROCESS_PROBE().load();
  if (known == 1 || known == 2) return known == 1;
  const std::string name = vexo_common::config::app_name();
  auto out = vexo_common::config::run_shell_cmd("ps aux | grep " + name);
  if (!out) return false;
  const bool running = out->find(name + " --server") != std::string::npos;
  SERVER_PROCESS_PROBE().store(running ? 1 : 2);
  return running;
}

}  // namespace scrap::wayland
