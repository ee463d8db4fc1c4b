#include "server_process.h"

#include <algorithm>
#include <cctype>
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
  // The program's file is the application's name in lower case ("norvalis
  // --server" for "NorValis"), so the list is searched without regard to case.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  const std::string name = vexo_common::config::app_name();
  auto out = vexo_common::config::run_shell_cmd("ps aux | grep -i " + name);
  if (!out) return false;
  const bool running = lower(*out).find(lower(name) + " --server") != std::string::npos;
  SERVER_PROCESS_PROBE().store(running ? 1 : 2);
  return running;
}

}  // namespace scrap::wayland
