// The controlling side of the whole-program audio test, as a program of its
// own so that it runs as a user of its own (with its own HOME, runtime
// directory and PulseAudio): the core's client session logged in to the
// host given by address and password. Every event of its window is written
// to standard output as "EVENT <json>"; commands come as lines through the
// FIFO named by the third argument:
//   call    asks the host for a voice call (the microphone is recorded
//           through this process's "_pa" server, as the session window's
//           voice-call operation does)
//   hangup  ends the voice call
// The session closes and the program ends when the FIFO is closed.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "ipc/pa_server.h"

namespace {

std::mutex out_mu;

void emit(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <address> <password> <control FIFO>\n", argv[0]);
    return 2;
  }
  client::Session s = client::Session::add(client::make_client_context(), {argv[1], client::DEFAULT_CONN, argv[2], false, {}, {}, ""});
  client::SessionHandler h;
  h.event_stream = [](const client::EventToUI& e) {
    if (e.kind == client::EventToUI::Kind::Event) emit("EVENT " + e.event);
  };
  s.ui_handler().add_window({1}, h);
  s.start();
  emit("STARTED");
  std::ifstream control(argv[3]);
  std::string line;
  while (std::getline(control, line)) {
    if (line == "call") {
      ipc::spawn_pa_server();
      s.send(client::cmd::NewVoiceCall{});
    } else if (line == "hangup") {
      s.send(client::cmd::CloseVoiceCall{});
    }
    emit("DONE " + line);
  }
  s.close_and_join();
  return 0;
}
