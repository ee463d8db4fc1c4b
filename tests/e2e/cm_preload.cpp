// A connection manager for the end-to-end tests that the host server admits:
// loaded with LD_PRELOAD into the installed norvalis program (so the process
// is the host's own executable, which the host checks before it takes a
// process as its connection manager), it runs the connection manager's core
// instead of the program's main. Its window is the test: every "cm" event is
// written to standard output as one line "EVENT <json>", and the test's
// operations come as JSON lines through the FIFO named by
// NORVALIS_TEST_CM_CONTROL. The process ends when the test closes the FIFO.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "event_hub/global_events.h"
#include "ui_cm_interface/cm_ipc.h"
#include "ui_cm_interface/ui_cm_interface.h"
#include "vexo_common/config.h"

namespace {

namespace cm = ui_cm_interface;

std::mutex out_mu;

void emit(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void run_command(const nlohmann::json& c) {
  const std::string op = c.value("op", "");
  if (op == "login_res") cm::cm_login_res(c.at("id"), c.at("res"));
  if (op == "switch_permission") cm::cm_switch_permission(c.at("id"), c.at("name"), c.at("enabled"));
  if (op == "send_chat") cm::cm_send_chat(c.at("id"), c.at("text"));
  if (op == "close") cm::cm_close_connection(c.at("id"));
  if (op == "voice_call") cm::cm_handle_incoming_voice_call(c.at("id"), c.at("accept"));
  if (op == "close_voice_call") cm::cm_close_voice_call(c.at("id"));
  if (op == "set_buildin") {
    vexo_common::config::BUILDIN_OPTIONS().write(
        [&](auto& o) { o[c.at("key").get<std::string>()] = c.at("value").get<std::string>(); });
  }
  emit("DONE " + op);
}

__attribute__((constructor)) void serve_as_connection_manager() {
  const char* control = std::getenv("NORVALIS_TEST_CM_CONTROL");
  if (!control) return;
  const std::string fifo = control;
  ::unsetenv("NORVALIS_TEST_CM_CONTROL");
  ::unsetenv("LD_PRELOAD");
  event_hub::start_global_event_stream("cm", [](std::string event) {
    emit("EVENT " + event);
    return true;
  });
  cm::set_quit_hook([] {
    emit("QUIT");
    std::_Exit(3);
  });
  cm::cm_init();
  emit("READY");
  std::ifstream in(fifo);
  std::string line;
  while (std::getline(in, line)) {
    auto c = nlohmann::json::parse(line, nullptr, false);
    if (!c.is_discarded()) run_command(c);
  }
  std::_Exit(0);
}

}  // namespace
