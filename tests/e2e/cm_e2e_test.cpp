// Approval by click, end to end: the real host server on an X server with
// "approve-mode" "click", a connection manager serving "_cm" with the
// connection manager's core, and the core's client session in this process
// dialling the host by address. The owner's answers in the connection
// manager decide the session.
//
// The host takes only its own program, run by the expected user, as its
// connection manager, so the connection manager here is the installed
// program with the test's connection manager preloaded (cm_preload.cpp): its
// "cm" events come back on its standard output, the window's operations go to
// it through a FIFO.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/core/session.h"
#include "host_session_test.h"
#include "scripted_program.h"
#include "session_window.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "x11_picture.h"

namespace {

namespace cfg = vexo_common::config;
namespace fs = std::filesystem;
using client::Session;
using Window = e2etest::SessionWindow;

constexpr std::uint32_t kCmE2eColours[4] = {0xDC1E1E, 0x1EC81E, 0x1E1ED2, 0xC8C8C8};

// The window's operations the tests run in the connection manager.
struct OwnerCm : e2etest::CmProcess {
  using CmProcess::CmProcess;
  void login_res(std::int32_t id, bool res) { call({{"op", "login_res"}, {"id", id}, {"res", res}}); }
  void switch_permission(std::int32_t id, const std::string& name, bool enabled) {
    call({{"op", "switch_permission"}, {"id", id}, {"name", name}, {"enabled", enabled}});
  }
  void send_chat(std::int32_t id, const std::string& text) { call({{"op", "send_chat"}, {"id", id}, {"text", text}}); }
  void set_buildin(const std::string& key, const std::string& value) {
    call({{"op", "set_buildin"}, {"key", key}, {"value", value}});
  }
};

// Whether the last "permission" event about `name` says `value`. For
// SessionWindow::wait predicates, which run with the record locked.
bool permission_is(const Window& w, const std::string& name, const std::string& value) {
  for (auto it = w.st->events.rbegin(); it != w.st->events.rend(); ++it)
    if (it->value("name", "") == "permission" && it->contains(name)) return it->at(name) == value;
  return false;
}

class ClickApprovalByCm : public e2etest::HostSessionTest {
 protected:
  ClickApprovalByCm() : HostSessionTest("640x480x24") {}
  void SetUp() override {
    if (!start_host(kPassword, {{"approve-mode", "click"}})) return;
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 640, 480, kCmE2eColours));
    // Both run as root here: the host finds the connection manager's "_cm"
    // socket in root's socket directory.
    cm_ = std::make_unique<OwnerCm>(host_);
    ASSERT_TRUE(cm_->ready()) << cm_->output();
  }
  void TearDown() override {
    HostSessionTest::TearDown();
    cm_.reset();
  }

  // A session with no password: only the owner's click can admit it.
  Session connect(Window& w) {
    return open_session({host_.address(), client::DEFAULT_CONN, "", false, {}, {}, ""}, w.handler());
  }
  // The login the host connection reported, once the client waits for it.
  nlohmann::json wait_for_login(Window& w) {
    auto added = cm_->wait("add_connection");
    EXPECT_TRUE(added) << cm_->output() << host_.logs();
    if (!added) return {};
    // The password prompt the client shows until the host's answer (no
    // password access) comes may be the last box for a while: wait for the
    // waiting prompt itself.
    EXPECT_TRUE(w.wait([](const Window& w) {
      const auto box = w.last_held("msgbox");
      return box && box->value("type", "") == "wait-remote-accept-nook";
    })) << w.dump();
    return nlohmann::json::parse(added->at("client").get<std::string>());
  }

  static constexpr const char* kPassword = "Click-Pass-7";
  std::unique_ptr<OwnerCm> cm_;
};

TEST_F(ClickApprovalByCm, AcceptShowsThePeerAndRightsFollowTheOwner) {
  Window w;
  Session s = connect(w);
  auto login = wait_for_login(w);
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(login["authorized"], false);
  const std::int32_t id = login["id"].get<std::int32_t>();
  EXPECT_FALSE(w.has("peer_info"));

  cm_->login_res(id, true);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_.logs();
  const bool shown = e2etest::ask_until_picture(s, w, 20);
  EXPECT_TRUE(shown) << "no decoded picture after the accept\n" << host_.logs();

  // The owner takes the clipboard right away and gives it back.
  cm_->switch_permission(id, "clipboard", false);
  ASSERT_TRUE(w.wait([](const Window& w) { return permission_is(w, "clipboard", "false"); })) << w.dump();
  cm_->switch_permission(id, "clipboard", true);
  ASSERT_TRUE(w.wait([](const Window& w) { return permission_is(w, "clipboard", "true"); })) << w.dump();

  // Chat both ways between the peer and the owner.
  const std::size_t before_chat = cm_->size();
  jqb::Message chat;
  chat.mutable_misc()->mutable_chat_message()->set_text("hello owner");
  s.send(client::cmd::SendMessage{chat});
  auto heard = cm_->wait("chat_server_mode", before_chat);
  ASSERT_TRUE(heard) << cm_->output();
  EXPECT_EQ(heard->at("text"), "hello owner");
  cm_->send_chat(id, "hello peer");
  ASSERT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "chat_client_mode" && e.value("text", "") == "hello peer") return true;
    return false;
  })) << w.dump();

  s.close_and_join();
}

TEST_F(ClickApprovalByCm, RefusalClosesTheSession) {
  Window w;
  Session s = connect(w);
  auto login = wait_for_login(w);
  ASSERT_FALSE(login.empty());
  const std::int32_t id = login["id"].get<std::int32_t>();
  const std::size_t from = cm_->size();
  cm_->login_res(id, false);
  ASSERT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "msgbox" && e.value("text", "") == "Closed manually by the peer") return true;
    return false;
  })) << w.dump() << host_.logs();
  auto removed = cm_->wait("on_client_remove", from);
  ASSERT_TRUE(removed) << cm_->output();
  EXPECT_EQ(removed->at("id"), std::to_string(id));
  EXPECT_EQ(removed->at("close"), "true");
  EXPECT_FALSE(w.has("peer_info"));
  s.close_and_join();
}

TEST_F(ClickApprovalByCm, PermissionChangesBlockedByPolicyNeverReachThePeer) {
  cm_->set_buildin("enable-perm-change-in-accept-window", "N");
  Window w;
  Session s = connect(w);
  auto login = wait_for_login(w);
  ASSERT_FALSE(login.empty());
  const std::int32_t id = login["id"].get<std::int32_t>();
  cm_->login_res(id, true);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_.logs();
  const auto count_clipboard = [&] {
    std::lock_guard lk(w.st->mu);
    int n = 0;
    for (const auto& e : w.st->events) n += e.value("name", "") == "permission" && e.contains("clipboard");
    return n;
  };
  const int before = count_clipboard();
  cm_->switch_permission(id, "clipboard", false);
  // A change the policy lets through afterwards travels the same queue: once
  // it has reached the client, the blocked one would have too.
  cm_->set_buildin("enable-perm-change-in-accept-window", "");
  cm_->switch_permission(id, "keyboard", false);
  ASSERT_TRUE(w.wait([](const Window& w) { return permission_is(w, "keyboard", "false"); })) << w.dump();
  EXPECT_EQ(count_clipboard(), before) << w.dump();
  s.close_and_join();
}

}  // namespace
