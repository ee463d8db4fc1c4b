// A client session registered under one view, whose command channel the test
// reads in place of an io loop, and a window that records the events pushed
// to it. Used by the tests of the session windows' operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/session.h"
#include "client/session_registry.h"
#include "config_test_fixture.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace sessionops {

// The events one window received, as JSON.
struct Events {
  std::mutex mu;
  std::vector<nlohmann::json> list;
  std::vector<nlohmann::json> named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<nlohmann::json> out;
    for (const auto& e : list)
      if (e.value("name", "") == name) out.push_back(e);
    return out;
  }
};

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

class SessionOpsTest : public cfgtest::ConfigTest {
 public:
  static constexpr client::SessionID kView{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr client::SessionID kUnknown{9};

 protected:

  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    vexo_common::config::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    {
      auto& s = client::SESSIONS();
      std::unique_lock lk(s.lock);
      s.value.clear();
    }
    vexo_common::config::reset_local_config_for_tests();
    vexo_common::config::reset_user_default_and_status_for_tests();
    ConfigTest::TearDown();
  }

  // A registered session to `id` of the kind, at the peer version, with one
  // view (kView) and the test as its io loop.
  client::Session add_session(const std::string& version = "1.5.0", client::ConnType kind = client::DEFAULT_CONN,
                              const std::string& id = "123456789") {
    client::Session s = client::Session::add({id, kind, "", false, {}, {}, ""});
    s.login_context()->write([&](client::LoginContext& c) { c.version = vexo_common::version_to_number(version); });
    client::SessionHandler h;
    h.event_stream = [ev = events_](const client::EventToUI& e) {
      if (e.kind != client::EventToUI::Kind::Event) return;
      std::lock_guard lk(ev->mu);
      ev->list.push_back(nlohmann::json::parse(e.event));
    };
    s.ui_handler().add_window(kView, std::move(h));
    s.set_sender(channel_, 0);
    client::insert_session(s);
    return s;
  }

  // The commands queued so far, described; the channel is emptied.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    while (auto c = channel_->try_receive()) out.push_back(describe(*c));
    return out;
  }

  std::shared_ptr<client::CommandChannel> channel_ = std::make_shared<client::CommandChannel>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

}  // namespace sessionops
