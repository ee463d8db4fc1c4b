// A session registered under one window (view {1}, plus view {2} as a second
// window), with fresh configuration stores in a private home, whose commands
// land in a channel the test reads instead of an io loop.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/core/client_context.h"
#include "client/core/session_registry.h"
#include "client/io_loop/session_runner.h"
#include "config_test_fixture.h"
#include "keyboard/keyboard.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace bridgetest {

inline const client::SessionID kView{1};
inline const client::SessionID kOtherView{2};
inline const client::SessionID kNoView{9, 9, 9};
inline const std::string kPeer = "10.0.0.5:21118";

// Records the events pushed to one window.
struct Window {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<nlohmann::json>> events = std::make_shared<std::vector<nlohmann::json>>();
  client::SessionHandler handler() {
    client::SessionHandler h;
    h.event_stream = [mu = mu, events = events](const client::EventToUI& ev) {
      if (ev.kind != client::EventToUI::Kind::Event) return;
      std::lock_guard lk(*mu);
      events->push_back(nlohmann::json::parse(ev.event));
    };
    return h;
  }
  std::vector<nlohmann::json> named(const std::string& name) const {
    std::lock_guard lk(*mu);
    std::vector<nlohmann::json> out;
    for (const auto& e : *events)
      if (e.value("name", "") == name) out.push_back(e);
    return out;
  }
};

class SessionTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    vexo_common::config::reset_user_default_and_status_for_tests();
    keyboard::reset_key_state();
    session.emplace(client::Session::add(client::make_client_context(), {kPeer, client::DEFAULT_CONN, "", false, {}, {}, ""}));
    session->client().keyboard.key_state.set([](keyboard::LocalKey) { return false; });
    session->ui_handler().add_window(kView, window.handler());
    session->ui_handler().add_window(kOtherView, other.handler());
    session->set_sender(channel, 0);
    client::insert_session(*session);
  }
  void TearDown() override {
    client::remove_session(kPeer, client::DEFAULT_CONN);
    keyboard::set_relative_mouse_mode(false);
    keyboard::reset_key_state();
    vexo_common::config::reset_local_config_for_tests();
    vexo_common::config::reset_user_default_and_status_for_tests();
    ConfigTest::TearDown();
  }
  // The peer as it reported itself at login.
  void peer(const std::string& platform, const std::string& version) {
    session->login_context()->write([&](client::LoginContext& c) {
      jqb::PeerInfo info;
      info.set_platform(platform);
      info.set_version(version);
      c.peer_info = info;
      c.version = vexo_common::version_to_number(version);
    });
  }
  void edit_config(const std::function<void(vexo_common::config::PeerConfig&)>& f) {
    session->login_context()->write([&](client::LoginContext& c) { f(c.config); });
  }
  // What another window or process saves into the peer's file meanwhile.
  static void edit_file(const std::function<void(vexo_common::config::PeerConfig&)>& f) {
    auto rec = vexo_common::config::PeerConfig::load(kPeer);
    f(rec);
    rec.store(kPeer);
  }
  // The messages queued for the peer so far (other commands are dropped).
  std::vector<jqb::Message> sent() {
    std::vector<jqb::Message> out;
    for (auto& c : channel->drain())
      if (auto* m = std::get_if<client::cmd::SendMessage>(&c)) out.push_back(std::move(m->message));
    return out;
  }
  std::vector<client::SessionCommand> commands() { return channel->drain(); }

  std::shared_ptr<client::CommandChannel> channel = std::make_shared<client::CommandChannel>();
  std::optional<client::Session> session;
  Window window, other;
};

}  // namespace bridgetest
