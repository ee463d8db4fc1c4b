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

#include "client/session.h"
#include "real_host.h"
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

constexpr std::uint32_t kColours[4] = {0xDC1E1E, 0x1EC81E, 0x1E1ED2, 0xC8C8C8};

// The connection-manager process: the installed program of the host server
// with the test's connection manager preloaded.
class CmProcess {
 public:
  // `exe`: the host server's own executable.
  explicit CmProcess(const fs::path& exe) {
    fifo_ = dir_.path() / "control";
    ::mkfifo(fifo_.c_str(), 0600);
    testsupport::ProcessOptions o;
    o.env["HOME"] = dir_.path().string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["LD_PRELOAD"] = testsupport::build_path("tests/e2e/libnorvalis_test_cm_preload.so").string();
    // A sanitizer build wants its runtime first among the loaded libraries;
    // the preloaded test library comes before it, which is harmless here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    o.env["NORVALIS_TEST_CM_CONTROL"] = fifo_.string();
    o.cwd = dir_.path();
    child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{exe.string(), "--cm"}, o);
    ready_ = testsupport::wait_until([&] { return output().find("READY\n") != std::string::npos || !child_->running(); },
                                     std::chrono::milliseconds(10000)) &&
             child_->running();
    if (ready_) control_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~CmProcess() {
    if (control_ >= 0) ::close(control_);
    if (child_) child_->wait(std::chrono::seconds(5));
  }
  bool ready() const { return ready_ && control_ >= 0; }

  // Runs one of the window's operations and waits until it is done.
  void call(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    const std::string done = "DONE " + command.at("op").get<std::string>() + "\n";
    const std::size_t seen = count(done);
    ASSERT_EQ(::write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(testsupport::wait_until([&] { return count(done) > seen; })) << output();
  }
  void login_res(std::int32_t id, bool res) { call({{"op", "login_res"}, {"id", id}, {"res", res}}); }
  void switch_permission(std::int32_t id, const std::string& name, bool enabled) {
    call({{"op", "switch_permission"}, {"id", id}, {"name", name}, {"enabled", enabled}});
  }
  void send_chat(std::int32_t id, const std::string& text) { call({{"op", "send_chat"}, {"id", id}, {"text", text}}); }
  void set_buildin(const std::string& key, const std::string& value) {
    call({{"op", "set_buildin"}, {"key", key}, {"value", value}});
  }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("EVENT ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(6)));
    return out;
  }
  std::size_t size() { return events().size(); }
  // The first event of `name` at or after index `from`, waiting for it.
  std::optional<nlohmann::json> wait(const std::string& name, std::size_t from = 0,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    std::optional<nlohmann::json> found;
    testsupport::wait_until(
        [&] {
          auto all = events();
          for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].value("name", "") == name) {
              found = all[i];
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return child_->stdout_so_far();
  }

 private:
  std::size_t count(const std::string& needle) {
    const std::string out = output();
    std::size_t n = 0;
    for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) ++n;
    return n;
  }

  testsupport::TempDir dir_{"nv-e2e-cm"};
  fs::path fifo_;
  std::mutex mu_;
  std::unique_ptr<testsupport::Child> child_;
  bool ready_ = false;
  int control_ = -1;
};

// Whether the last "permission" event about `name` says `value`. For
// SessionWindow::wait predicates, which run with the record locked.
bool permission_is(const Window& w, const std::string& name, const std::string& value) {
  for (auto it = w.st->events.rbegin(); it != w.st->events.rend(); ++it)
    if (it->value("name", "") == "permission" && it->contains(name)) return it->at(name) == value;
  return false;
}

// The executable of the host server running in `home` (its working directory).
fs::path host_exe(const fs::path& home) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "cwd", ec2) != home) continue;
    const std::string cmd = testsupport::read_file(e.path() / "cmdline");
    if (cmd.find(std::string("--server", 9)) == std::string::npos) continue;
    auto exe = fs::read_symlink(e.path() / "exe", ec2);
    if (!ec2) return exe;
  }
  return {};
}

class ClickApprovalByCm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 640, 480, kColours));
    auto st = host_.start(kPassword, {{"approve-mode", "click"}});
    ASSERT_TRUE(st) << st.error();
    // Both run as root here: the host finds the connection manager's "_cm"
    // socket in root's socket directory.
    const fs::path exe = host_exe(host_.home());
    ASSERT_FALSE(exe.empty()) << "the host server's process was not found";
    cm_ = std::make_unique<CmProcess>(exe);
    ASSERT_TRUE(cm_->ready()) << cm_->output();
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    cm_.reset();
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
    auto added = cm_->wait("add_connection");
    EXPECT_TRUE(added) << cm_->output() << host_.logs();
    if (!added) return {};
    EXPECT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); })) << w.dump();
    auto box = w.last("msgbox");
    EXPECT_TRUE(box && box->at("type") == "wait-remote-accept-nook") << w.dump();
    return nlohmann::json::parse(added->at("client").get<std::string>());
  }

  static constexpr const char* kPassword = "Click-Pass-7";
  e2etest::RealHost host_{"640x480x24"};
  std::unique_ptr<CmProcess> cm_;
  testsupport::TempDir client_home_{"nv-e2e-client"};
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
  std::vector<Session> sessions_;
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
