// The controlling side of the file-transfer tests that kill their client: the
// core's file-transfer session logged in to the host given by address and
// password, as a program of its own (its HOME is its client's home, where the
// peer's record of unfinished jobs is kept). Every event of its window is
// written to standard output as "EVENT <json>"; commands come as JSON lines
// through the FIFO named by the third argument, each acknowledged with
// "DONE <op>":
//   {"op":"send_files","path","to","id","file_num","is_remote"}  a new job
//   {"op":"add_job", the same}                                 a restored job
//   {"op":"resume","id","is_remote"}
//   {"op":"confirm","id","file_num","need_override","is_upload"}
// The session closes and the program ends when the FIFO is closed.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"

namespace {

std::mutex out_mu;

void emit(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

client::cmd::SendFiles files_of(const nlohmann::json& c) {
  return client::cmd::SendFiles{c.value("path", ""),    c.value("to", ""),          0, c.value("id", 0),
                                c.value("file_num", 0), c.value("include_hidden", false), c.value("is_remote", true)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <address> <password> <control FIFO>\n", argv[0]);
    return 2;
  }
  client::Session s = client::Session::add(client::make_client_context(), {argv[1], client::FILE_TRANSFER, argv[2], false, {}, {}, ""});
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
    const auto c = nlohmann::json::parse(line, nullptr, false);
    const std::string op = c.is_object() ? c.value("op", "") : "";
    if (op == "send_files") {
      s.send(files_of(c));
    } else if (op == "add_job") {
      client::cmd::AddJob job;
      static_cast<client::cmd::SendFiles&>(job) = files_of(c);
      s.send(job);
    } else if (op == "resume") {
      s.send(client::cmd::ResumeJob{c.value("id", 0), c.value("is_remote", true)});
    } else if (op == "confirm") {
      s.send(client::cmd::SetConfirmOverrideFile{c.value("id", 0), c.value("file_num", 0),
                                                 c.value("need_override", false), false, c.value("is_upload", false)});
    }
    emit("DONE " + op);
  }
  s.close_and_join();
  return 0;
}
