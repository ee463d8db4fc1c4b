// Approval by click, end to end: the real host server on an X server with
// "approve-mode" "click", this process serving "_cm" with the connection
// manager's core (events read from its "cm" stream), and the core's client
// session dialling the host by address. The owner's answers in the
// connection manager decide the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "../ui_cm_interface/cm_events.h"
#include "client/session.h"
#include "real_host.h"
#include "session_window.h"
#include "test_support.h"
#include "ui_cm_interface/ui_cm_interface.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "x11_picture.h"

namespace {

namespace cfg = vexo_common::config;
namespace cm = ui_cm_interface;
using client::Session;
using Window = e2etest::SessionWindow;

constexpr std::uint32_t kColours[4] = {0xDC1E1E, 0x1EC81E, 0x1E1ED2, 0xC8C8C8};

class ClickApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 640, 480, kColours));
    // The host and this process are both root: the host finds this
    // process's "_cm" socket in root's socket directory.
    cm::set_quit_hook([] { ADD_FAILURE() << "the connection manager's server ended"; });
    cm::cm_init();
    auto st = host_.start(kPassword, {{"approve-mode", "click"}});
    ASSERT_TRUE(st) << st.error();
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  // A session with no password: only the owner's click can admit it.
  Session connect(Window& w) {
    Session s = Session::add({host_.address(), client::DEFAULT_CONN, "", false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    sessions_.push_back(s);
    s.start();
    return s;
  }
  // The login the host connection reported, once the client waits for it.
  nlohmann::json wait_for_login(Window& w) {
    auto added = events_.wait("add_connection", 0, std::chrono::seconds(30));
    EXPECT_TRUE(added) << events_.dump() << host_.logs();
    if (!added) return {};
    EXPECT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); })) << w.dump();
    auto box = w.last("msgbox");
    EXPECT_TRUE(box && box->at("type") == "wait-remote-accept-nook") << w.dump();
    return nlohmann::json::parse(added->at("client").get<std::string>());
  }

  static constexpr const char* kPassword = "Click-Pass-7";
  e2etest::RealHost host_{"640x480x24"};
  cmtest::CmEvents events_;
  testsupport::TempDir client_home_{"nv-e2e-client"};
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
  std::vector<Session> sessions_;
};

TEST_F(ClickApproval, AcceptShowsThePeerAndRightsAndChatFlow) {
  Window w;
  Session s = connect(w);
  auto login = wait_for_login(w);
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(login["authorized"], false);
  const std::int32_t id = login["id"].get<std::int32_t>();
  EXPECT_FALSE(w.has("peer_info"));

  cm::cm_login_res(id, true);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_.logs();
  jqb::Message ask;
  ask.mutable_misc()->mutable_capture_displays()->add_set(0);
  jqb::Message refresh;
  refresh.mutable_misc()->set_refresh_video_display(0);
  bool shown = false;
  for (int i = 0; i < 20 && !shown; ++i) {
    s.send(client::cmd::SendMessage{ask});
    s.send(client::cmd::SendMessage{refresh});
    shown = w.wait([](const Window& w) { return w.pictures() > 0; }, std::chrono::seconds(1));
  }
  EXPECT_TRUE(shown) << "no decoded picture after the accept\n" << host_.logs();

  // The owner takes the clipboard right away and gives it back.
  cm::cm_switch_permission(id, "clipboard", false);
  ASSERT_TRUE(w.wait([](const Window& w) {
    auto p = w.last("permission");
    return p && p->contains("clipboard") && p->at("clipboard") == "false";
  })) << w.dump();
  cm::cm_switch_permission(id, "clipboard", true);
  ASSERT_TRUE(w.wait([](const Window& w) {
    auto p = w.last("permission");
    return p && p->contains("clipboard") && p->at("clipboard") == "true";
  })) << w.dump();

  // Chat from the peer reaches the owner's window.
  jqb::Message chat;
  chat.mutable_misc()->mutable_chat_message()->set_text("hello owner");
  s.send(client::cmd::SendMessage{chat});
  auto heard = events_.wait("chat_server_mode");
  ASSERT_TRUE(heard) << events_.dump();
  EXPECT_EQ(heard->at("id"), std::to_string(id));
  EXPECT_EQ(heard->at("text"), "hello owner");
  // And the owner's answer reaches the host connection without ending it.
  cm::cm_send_chat(id, "hello peer");
  s.close_and_join();
}

TEST_F(ClickApproval, RefusalClosesTheSession) {
  Window w;
  Session s = connect(w);
  auto login = wait_for_login(w);
  ASSERT_FALSE(login.empty());
  const std::int32_t id = login["id"].get<std::int32_t>();
  const std::size_t from = events_.size();
  cm::cm_login_res(id, false);
  ASSERT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "msgbox" && e.value("text", "") == "Closed manually by the peer") return true;
    return false;
  })) << w.dump() << host_.logs();
  auto removed = events_.wait("on_client_remove", from);
  ASSERT_TRUE(removed) << events_.dump();
  EXPECT_EQ(removed->at("id"), std::to_string(id));
  EXPECT_EQ(removed->at("close"), "true");
  EXPECT_FALSE(w.has("peer_info"));
  s.close_and_join();
}

TEST_F(ClickApproval, PermissionChangesBlockedByPolicyNeverReachThePeer) {
  cfg::BUILDIN_OPTIONS().write([](auto& o) { o["enable-perm-change-in-accept-window"] = "N"; });
  Window w;
  Session s = connect(w);
  auto login = wait_for_login(w);
  ASSERT_FALSE(login.empty());
  const std::int32_t id = login["id"].get<std::int32_t>();
  cm::cm_login_res(id, true);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_.logs();
  const auto count_clipboard = [&] {
    std::lock_guard lk(w.st->mu);
    int n = 0;
    for (const auto& e : w.st->events) n += e.value("name", "") == "permission" && e.contains("clipboard");
    return n;
  };
  const int before = count_clipboard();
  cm::cm_switch_permission(id, "clipboard", false);
  // A change the policy lets through afterwards travels the same queue: once
  // it has reached the client, the blocked one would have too.
  cfg::BUILDIN_OPTIONS().write([](auto& o) { o.erase("enable-perm-change-in-accept-window"); });
  cm::cm_switch_permission(id, "keyboard", false);
  ASSERT_TRUE(w.wait([](const Window& w) {
    auto p = w.last("permission");
    return p && p->contains("keyboard") && p->at("keyboard") == "false";
  })) << w.dump();
  EXPECT_EQ(count_clipboard(), before) << w.dump();
  s.close_and_join();
}

}  // namespace
