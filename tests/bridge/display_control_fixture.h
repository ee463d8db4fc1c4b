// The session fixture of the session operation tests, with sessions of any
// peer version and connection kind, and the commands the operations queued as
// text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "session_input_fixture.h"

namespace sessionops {

// A command as text: a peer message as its short debug text, other commands
// by name and fields.
inline std::string describe(const client::SessionCommand& c) {
  using namespace client::cmd;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SendMessage>) return v.message.ShortDebugString();
        else if constexpr (std::is_same_v<T, Login>)
          return "Login " + v.os_username + " " + v.os_password + " " + v.password + (v.remember ? " remember" : "");
        else if constexpr (std::is_same_v<T, TakeScreenshot>) return "TakeScreenshot " + std::to_string(v.display) + " " + v.sid;
        else if constexpr (std::is_same_v<T, RecordScreen>) return std::string("RecordScreen ") + (v.start ? "start" : "stop");
        else if constexpr (std::is_same_v<T, ElevateDirect>) return "ElevateDirect";
        else if constexpr (std::is_same_v<T, ElevateWithLogon>) return "ElevateWithLogon " + v.username + " " + v.password;
        else if constexpr (std::is_same_v<T, NewVoiceCall>) return "NewVoiceCall";
        else if constexpr (std::is_same_v<T, CloseVoiceCall>) return "CloseVoiceCall";
        else if constexpr (std::is_same_v<T, NewRdp>) return "NewRdp";
        else if constexpr (std::is_same_v<T, AddPortForward>)
          return "AddPortForward " + std::to_string(v.local_port) + " " + v.remote_host + " " + std::to_string(v.remote_port);
        else if constexpr (std::is_same_v<T, RemovePortForward>) return "RemovePortForward " + std::to_string(v.local_port);
        else if constexpr (std::is_same_v<T, SendFiles>)
          return "SendFiles " + v.path + " type " + std::to_string(v.job_type) + " id " + std::to_string(v.id) +
                 " file " + std::to_string(v.file_num) + (v.include_hidden ? " hidden" : "") + (v.is_remote ? " remote" : "");
        else return "other";
      },
      c);
}

class SessionOpsTest : public bridgetest::SessionTest {
 public:
  static inline const client::SessionID kView = bridgetest::kView;
  static inline const client::SessionID kUnknown = bridgetest::kNoView;
  static inline const std::string kPeer = bridgetest::kPeer;

 protected:
  // Replaces the registered session with one of the kind, at the peer
  // version, with the same windows and the test as its io loop.
  client::Session add_session(const std::string& version = "1.5.0", client::ConnType kind = client::DEFAULT_CONN) {
    if (session) client::remove_session(kPeer, session->conn_type());
    session.emplace(client::Session::add(client::make_client_context(), {kPeer, kind, "", false, {}, {}, ""}));
    session->login_context()->write([&](client::LoginContext& c) { c.version = vexo_common::version_to_number(version); });
    session->ui_handler().add_window(kView, window.handler());
    session->set_sender(channel, 0);
    client::insert_session(*session);
    return *session;
  }
  void TearDown() override {
    if (session) client::remove_session(kPeer, session->conn_type());
    SessionTest::TearDown();
  }

  // The commands queued so far, described; the channel is emptied.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    for (const auto& c : channel->drain()) out.push_back(describe(c));
    return out;
  }
  std::vector<nlohmann::json> events_named(const std::string& name) const { return window.named(name); }
  void clear_events() {
    std::lock_guard lk(*window.mu);
    window.events->clear();
  }
};

}  // namespace sessionops
