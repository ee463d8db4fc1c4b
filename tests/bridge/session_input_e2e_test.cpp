// Session input end to end: a client session of this process, registered
// under its window as the UI's sessions are, logs in to a real host server
// (`norvalis --server`) on its own X server; mouse messages as the UI writes
// them go through the session input operation, and the host's pointer (read
// with xdotool) and a focused test window show what arrived.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge/ui_api_session_input.h"
#include "client/session_registry.h"
#include "real_host.h"
#include "session_window.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include "test_window.h"

namespace cfg = vexo_common::config;
using namespace std::chrono_literals;

namespace {

const client::SessionID kView{7, 7};

class SessionInputE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", local_x_.display()));
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
    win_ = std::make_unique<testsupport::TestWindow>(host_.display());
    ASSERT_TRUE(win_->ok());
    session_.emplace(client::Session::add({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}));
    session_->ui_handler().add_window(kView, window_.handler());
    client::insert_session(*session_);
    session_->start();
    ASSERT_TRUE(window_.wait([](const auto& w) { return w.has("peer_info") || w.has("msgbox"); }))
        << window_.dump() << host_.logs();
    ASSERT_TRUE(window_.last("peer_info")) << window_.dump();
  }
  void TearDown() override {
    if (session_) {
      client::remove_session(host_.address(), client::DEFAULT_CONN);
      session_->close_and_join();
    }
    session_.reset();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }
  // The host's pointer position as xdotool reads it.
  std::pair<int, int> host_pointer() {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    auto r = testsupport::run_process({"/usr/bin/xdotool", "getmouselocation", "--shell"}, o);
    int x = -1, y = -1;
    std::sscanf(r.out.c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }
  std::vector<int> buttons_seen(std::size_t n) {
    std::vector<int> got;
    testsupport::wait_until(
        [&] {
          for (int b : win_->take_buttons()) got.push_back(b);
          return got.size() >= n;
        },
        10s, 10ms);
    return got;
  }

  static constexpr const char* kPassword = "Input-Json-7";
  e2etest::RealHost host_{"640x480x24"};
  testsupport::Xvfb local_x_{{"320x240x24"}};
  testsupport::TempDir client_home_{"nv-e2e-session-input"};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::unique_ptr<testsupport::TestWindow> win_;
  e2etest::SessionWindow window_;
  std::optional<client::Session> session_;
};

}  // namespace

TEST_F(SessionInputE2e, MouseMessagesMoveAndClickTheHostPointer) {
  ui_api::session_send_mouse(kView, R"({"x":"123","y":"45"})");
  EXPECT_TRUE(testsupport::wait_until([&] { return host_pointer() == std::pair{123, 45}; }, 10s, 20ms))
      << host_pointer().first << "," << host_pointer().second;

  // Messages that do not parse send nothing: once the click that follows them
  // has arrived (the session keeps their order), the pointer is still there.
  win_->take_buttons();
  ui_api::session_send_mouse(kView, R"({"x":300,"y":"200"})");
  ui_api::session_send_mouse(kView, R"({"x":"300","y":"200")");
  ui_api::session_send_mouse(kView, R"({"x":"300","y":"200","alt":null})");
  ui_api::session_send_mouse(kView, R"({"type":"down","buttons":"left","x":"123","y":"45"})");
  ui_api::session_send_mouse(kView, R"({"type":"up","buttons":"left","x":"123","y":"45"})");
  EXPECT_EQ(buttons_seen(1), std::vector<int>{1});
  EXPECT_EQ(host_pointer(), (std::pair{123, 45}));

  // With the per-peer toggle, the left button arrives as the right one.
  session_->login_context()->write([](client::LoginContext& c) { c.config.options["swap-left-right-mouse"] = "Y"; });
  ui_api::session_send_mouse(kView, R"({"type":"down","buttons":"left","x":"123","y":"45"})");
  ui_api::session_send_mouse(kView, R"({"type":"up","buttons":"left","x":"123","y":"45"})");
  EXPECT_EQ(buttons_seen(1), std::vector<int>{3});

  ui_api::session_send_mouse(kView, R"({"x":"+200","y":"150"})");
  EXPECT_TRUE(testsupport::wait_until([&] { return host_pointer() == std::pair{200, 150}; }, 10s, 20ms))
      << host_pointer().first << "," << host_pointer().second;
}
