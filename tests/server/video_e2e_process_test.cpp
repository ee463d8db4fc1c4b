// End to end on loopback: the built program runs as "norvalis --server" on an
// Xvfb screen, and a client session of this process logs in on its
// direct-access port, asks for display 0 and shows what arrives. The first
// picture it decodes must be the screen as the X server's own tools see it;
// a second client asking for the same display is sent pictures too.
#include <gtest/gtest.h>


#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client/session.h"
#include "message.pb.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "video_test_util.h"

namespace {

namespace cfg = vexo_common::config;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The host server's log files, for the failure messages.
std::string host_logs(const stdfs::path& home) {
  std::string out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(home / ".local/share/logs", ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string text = testsupport::read_file(it->path());
    out += "== " + it->path().string() + "\n" + text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
  }
  return out;
}

// What the session's window is told: the pictures of each display.
struct Pictures {
  std::mutex m;
  std::condition_variable cv;
  int rgba_display0 = 0;
  bool logged_in = false;
  client::SessionHandler handler() {
    client::SessionHandler h;
    h.displays = {0};
    h.event_stream = [this](const client::EventToUI& e) {
      {
        std::lock_guard lk(m);
        if (e.kind == client::EventToUI::Kind::Rgba && e.display == 0) ++rgba_display0;
        if (e.kind == client::EventToUI::Kind::Event && e.event.find("\"peer_info\"") != std::string::npos)
          logged_in = true;
      }
      cv.notify_all();
    };
    return h;
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, timeout, [&] { return pred(); });
  }
};

TEST(VideoEndToEnd, ClientsSeeTheHostScreen) {
  constexpr int W = 640, H = 480;
  testsupport::Xvfb x({"640x480x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  videotest::put_root_image(x.display(), scene::desktop(W, H, 5), W, H);
  testsupport::TempDir shots("nv-e2e-shot");
  const auto shot = videotest::screenshot_rgb(x.display(), shots.path().string());
  ASSERT_EQ(shot.size(), std::size_t(W) * H * 3);

  // The host: direct access on a free port and a permanent password.
  testsupport::TempDir host_home("nv-e2e-host");
  const std::uint16_t port = testsupport::free_tcp_port();
  const auto dir = host_home.path() / ".config" / "norvalis";
  stdfs::create_directories(dir);
  testsupport::write_file(dir / "NorValis2.toml", "[options]\ndirect-server = 'Y'\ndirect-access-port = '" +
                                                      std::to_string(port) + "'\n");
  const std::string password = "Video-e2e-7";
  {
    testsupport::ScopedEnv h("HOME", host_home.path().string());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    ASSERT_TRUE(cfg::Config::set_permanent_password(password));
    cfg::reset_for_tests();
  }
  testsupport::ProcessOptions o;
  o.env["HOME"] = host_home.path().string();
  for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY",
                            "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER"}) {
    o.env[unset] = std::nullopt;
  }
  o.env["DISPLAY"] = x.display();
  o.env["XDG_SESSION_TYPE"] = "x11";
  o.cwd = host_home.path();
  testsupport::Child host({testsupport::build_path("runner/norvalis").string(), "--server"}, o);
  ASSERT_TRUE(testsupport::wait_until([&] { return !host.running() || testsupport::tcp_port_open(port); }, 20s, 100ms));
  ASSERT_TRUE(host.running()) << "the host server ended";

  // The client, with a home of its own.
  testsupport::TempDir client_home("nv-e2e-client");
  testsupport::ScopedEnv h("HOME", client_home.path().string());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  cfg::reset_for_tests();
  Pictures pictures;
  client::Session session =
      client::Session::add({"127.0.0.1:" + std::to_string(port), client::DEFAULT_CONN, password, false, {}, {}, ""});
  session.ui_handler().add_window(client::SessionID{1}, pictures.handler());
  session.start();
  ASSERT_TRUE(pictures.wait([&] { return pictures.logged_in; })) << "no login\n"
                                                                << host_logs(host_home.path());

  // Asks for display 0 and a fresh picture of it until one is shown: a
  // request sent while the session is still settling may be dropped, and a
  // still screen sends nothing new by itself.
  auto ask_for_display0 = [](client::Session& s, Pictures& p, int seen) {
    jqb::Message ask;
    ask.mutable_misc()->mutable_capture_displays()->add_set(0);
    jqb::Message refresh;
    refresh.mutable_misc()->set_refresh_video_display(0);
    for (int i = 0; i < 30; ++i) {
      s.send(client::cmd::SendMessage{ask});
      s.send(client::cmd::SendMessage{refresh});
      if (p.wait([&] { return p.rgba_display0 > seen; }, 1s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(ask_for_display0(session, pictures, 0)) << "no picture of display 0\n" << host_logs(host_home.path());

  std::vector<std::uint8_t> rgba;
  std::uint32_t w = 0, hgt = 0;
  ASSERT_TRUE(session.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) {
    rgba = slot.data;
    w = slot.width;
    hgt = slot.height;
  }));
  session.ui_handler().next_rgba(0);  // the window has shown it: the next one may come
  ASSERT_EQ(w, std::uint32_t(W));
  ASSERT_EQ(hgt, std::uint32_t(H));
  // The slot holds R G B A; the comparison takes B G R A, so swap.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  EXPECT_GT(videotest::psnr_rgb_vs_argb(shot, rgba, std::size_t(W) * 4, W, H), 30.0);

  // A second client asks for the same display: both are sent pictures.
  Pictures second_pictures;
  client::Session second =
      client::Session::add({"127.0.0.1:" + std::to_string(port), client::DEFAULT_CONN, password, false, {}, {}, ""});
  second.ui_handler().add_window(client::SessionID{2}, second_pictures.handler());
  second.start();
  ASSERT_TRUE(second_pictures.wait([&] { return second_pictures.logged_in; }))
      << "no second login\n"
      << host_logs(host_home.path());
  ASSERT_TRUE(ask_for_display0(second, second_pictures, 0))
      << "no picture for the second client\n"
      << host_logs(host_home.path());
  // The first client goes on being sent pictures next to the second. Its
  // window takes each one it is shown (a picture arriving while the last is
  // still on screen is dropped by the session, so a window that stopped
  // taking them would see nothing new).
  int first_count;
  {
    std::lock_guard lk(pictures.m);
    first_count = pictures.rgba_display0;
  }
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        session.ui_handler().next_rgba(0);
        std::lock_guard lk(pictures.m);
        return pictures.rgba_display0 > first_count;
      },
      30s, 20ms))
      << "the first client was not sent pictures next to the second\n"
      << host_logs(host_home.path());

  second.close_and_join();
  session.close_and_join();
  cfg::reset_for_tests();
  host.signal(SIGINT);
  EXPECT_FALSE(host.wait(15s).timed_out);
}

// A viewer that asks for 60 frames per second at login (a custom quality
// with a custom frame rate, as the session's settings give them) is sent more
// than the default 30 by the real host on a changing screen, once the host's
// delay tests have raised the rate.
TEST(VideoEndToEnd, ViewerAskingSixtyFpsGetsMoreThanThirty) {
  constexpr int W = 640, H = 480;
  testsupport::Xvfb x({"640x480x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  videotest::put_root_image(x.display(), scene::desktop(W, H, 5), W, H);
  // A block that moves and changes colour every 4 ms: always something new.
  videotest::PaintLoop painter(x.display(), 4ms, [gc = xcb_gcontext_t(0), fg = uint32_t(0x336699)](
                                                     xcb_connection_t* c, int step) mutable {
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (gc == 0) {
      gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, s->root, XCB_GC_FOREGROUND, &fg);
    }
    fg = (fg * 1103515245u + 12345u) & 0xFFFFFF;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
    const xcb_rectangle_t r{int16_t((step * 13) % (W - 200)), int16_t((step * 7) % (H - 150)), 200, 150};
    xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  });

  testsupport::TempDir host_home("nv-e2e-host");
  const std::uint16_t port = testsupport::free_tcp_port();
  const auto dir = host_home.path() / ".config" / "norvalis";
  stdfs::create_directories(dir);
  testsupport::write_file(dir / "NorValis2.toml", "[options]\ndirect-server = 'Y'\ndirect-access-port = '" +
                                                      std::to_string(port) + "'\n");
  const std::string password = "Video-e2e-7";
  {
    testsupport::ScopedEnv h("HOME", host_home.path().string());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    ASSERT_TRUE(cfg::Config::set_permanent_password(password));
    cfg::reset_for_tests();
  }
  testsupport::ProcessOptions o;
  o.env["HOME"] = host_home.path().string();
  for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY",
                            "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER"}) {
    o.env[unset] = std::nullopt;
  }
  o.env["DISPLAY"] = x.display();
  o.env["XDG_SESSION_TYPE"] = "x11";
  o.cwd = host_home.path();
  testsupport::Child host({testsupport::build_path("runner/norvalis").string(), "--server"}, o);
  ASSERT_TRUE(testsupport::wait_until([&] { return !host.running() || testsupport::tcp_port_open(port); }, 20s, 100ms));
  ASSERT_TRUE(host.running()) << "the host server ended";

  // The client's settings for this peer: a custom quality at 60 fps.
  testsupport::TempDir client_home("nv-e2e-client");
  testsupport::ScopedEnv h("HOME", client_home.path().string());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  cfg::reset_for_tests();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  {
    cfg::PeerConfig pc = cfg::PeerConfig::load(peer);
    pc.image_quality = "custom";
    pc.custom_image_quality = {50};
    pc.options["custom-fps"] = "60";
    pc.store(peer);
  }
  Pictures pictures;
  client::Session session = client::Session::add({peer, client::DEFAULT_CONN, password, false, {}, {}, ""});
  session.ui_handler().add_window(client::SessionID{1}, pictures.handler());
  session.start();
  ASSERT_TRUE(pictures.wait([&] { return pictures.logged_in; })) << "no login\n" << host_logs(host_home.path());
  jqb::Message ask;
  ask.mutable_misc()->mutable_capture_displays()->add_set(0);
  session.send(client::cmd::SendMessage{ask});

  // The window takes every picture as it comes; the rate is measured over
  // 3 s once the host had time to raise it (its delay tests run once a second
  // and double the rate on every second good answer).
  auto count = [&] {
    std::lock_guard lk(pictures.m);
    return pictures.rgba_display0;
  };
  auto show_for = [&](std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      session.ui_handler().next_rgba(0);
      std::this_thread::sleep_for(1ms);
    }
  };
  show_for(8s);
  ASSERT_GT(count(), 0) << "no picture\n" << host_logs(host_home.path());
  const int before = count();
  show_for(3s);
  const double fps = double(count() - before) / 3.0;
  EXPECT_GT(fps, 30.0) << "pictures per second at 60 fps asked\n" << host_logs(host_home.path());

  session.close_and_join();
  cfg::reset_for_tests();
  host.signal(SIGINT);
  EXPECT_FALSE(host.wait(15s).timed_out);
}

}  // namespace
