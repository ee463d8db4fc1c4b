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

#include <nlohmann/json.hpp>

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
  std::string codec;  // as the last quality status named it
  client::SessionHandler handler() {
    client::SessionHandler h;
    h.displays = {0};
    h.event_stream = [this](const client::EventToUI& e) {
      {
        std::lock_guard lk(m);
        if (e.kind == client::EventToUI::Kind::Rgba && e.display == 0) ++rgba_display0;
        if (e.kind == client::EventToUI::Kind::Event && e.event.find("\"peer_info\"") != std::string::npos)
          logged_in = true;
        if (e.kind == client::EventToUI::Kind::Event && e.event.find("update_quality_status") != std::string::npos) {
          const auto j = nlohmann::json::parse(e.event, nullptr, false);
          if (j.is_object() && j.contains("codec_format") && j["codec_format"].is_string())
            codec = j["codec_format"].get<std::string>();
        }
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

// Asks for display 0 and a fresh picture of it until one more than `seen` is
// shown: a request sent while the session is still settling may be dropped,
// and a still screen sends nothing new by itself.
bool ask_for_display0(client::Session& s, Pictures& p, int seen) {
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
}

// The picture of display 0 in the session's slot, as B G R A; marks it shown.
std::vector<std::uint8_t> shown_picture(client::Session& s, std::uint32_t& w, std::uint32_t& h) {
  std::vector<std::uint8_t> rgba;
  s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) {
    rgba = slot.data;
    w = slot.width;
    h = slot.height;
  });
  s.ui_handler().next_rgba(0);  // the window has shown it: the next one may come
  // The slot holds R G B A; the comparisons take B G R A, so swap.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  return rgba;
}

// "norvalis --server" on an X display with a home of its own: direct access
// on a free port, a permanent password and the given settings.
struct ProcessHost {
  static inline const std::string kPassword = "Video-e2e-7";
  explicit ProcessHost(std::string display) : display(std::move(display)) {}
  ~ProcessHost() { stop(); }

  // `options`: lines of the settings file's [options] table. The AV1 speed
  // verdict is pinned to "N" unless they set it: no speed test at start, and
  // the default codec stays VP9.
  bool start(const std::string& options = "av1-test = 'N'\n") {
    const auto dir = home.path() / ".config" / "norvalis";
    stdfs::create_directories(dir);
    testsupport::write_file(dir / "NorValis2.toml", "[options]\n" + options + "direct-server = 'Y'\ndirect-access-port = '" +
                                                        std::to_string(port) + "'\n");
    {
      testsupport::ScopedEnv h("HOME", home.path().string());
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      if (!cfg::Config::set_permanent_password(kPassword)) return false;
      cfg::reset_for_tests();
    }
    return launch();
  }
  // Runs the host server on the settings it has.
  bool launch() {
    testsupport::ProcessOptions o;
    o.env["HOME"] = home.path().string();
    for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY",
                              "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER"}) {
      o.env[unset] = std::nullopt;
    }
    o.env["DISPLAY"] = display;
    o.env["XDG_SESSION_TYPE"] = "x11";
    o.cwd = home.path();
    child = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::build_path("runner/norvalis").string(), "--server"}, o);
    testsupport::wait_until([&] { return !child->running() || testsupport::tcp_port_open(port); }, 20s, 100ms);
    return child->running() && testsupport::tcp_port_open(port);
  }
  // Ends the host with SIGINT; false when it did not end in time.
  bool stop() {
    if (!child) return true;
    child->signal(SIGINT);
    const bool ended = !child->wait(15s).timed_out;
    child.reset();
    return ended;
  }
  std::string logs() const { return host_logs(home.path()); }
  std::string settings() const { return testsupport::read_file(home.path() / ".config/norvalis/NorValis2.toml"); }

  std::string display;
  testsupport::TempDir home{"nv-e2e-host"};
  const std::uint16_t port = testsupport::free_tcp_port();
  std::unique_ptr<testsupport::Child> child;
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
  ProcessHost host(x.display());
  ASSERT_TRUE(host.start()) << host.logs();
  const std::uint16_t port = host.port;
  const std::string& password = ProcessHost::kPassword;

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
                                                                << host.logs();

  ASSERT_TRUE(ask_for_display0(session, pictures, 0)) << "no picture of display 0\n" << host.logs();

  std::uint32_t w = 0, hgt = 0;
  const auto rgba = shown_picture(session, w, hgt);
  ASSERT_EQ(w, std::uint32_t(W));
  ASSERT_EQ(hgt, std::uint32_t(H));
  EXPECT_GT(videotest::psnr_rgb_vs_argb(shot, rgba, std::size_t(W) * 4, W, H), 30.0);

  // A second client asks for the same display: both are sent pictures.
  Pictures second_pictures;
  client::Session second =
      client::Session::add({"127.0.0.1:" + std::to_string(port), client::DEFAULT_CONN, password, false, {}, {}, ""});
  second.ui_handler().add_window(client::SessionID{2}, second_pictures.handler());
  second.start();
  ASSERT_TRUE(second_pictures.wait([&] { return second_pictures.logged_in; }))
      << "no second login\n"
      << host.logs();
  ASSERT_TRUE(ask_for_display0(second, second_pictures, 0))
      << "no picture for the second client\n"
      << host.logs();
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
      << host.logs();

  second.close_and_join();
  session.close_and_join();
  cfg::reset_for_tests();
  EXPECT_TRUE(host.stop());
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

  ProcessHost host(x.display());
  ASSERT_TRUE(host.start()) << host.logs();
  const std::uint16_t port = host.port;
  const std::string& password = ProcessHost::kPassword;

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
  ASSERT_TRUE(pictures.wait([&] { return pictures.logged_in; })) << "no login\n" << host.logs();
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
  ASSERT_GT(count(), 0) << "no picture\n" << host.logs();
  const int before = count();
  show_for(3s);
  const double fps = double(count() - before) / 3.0;
  EXPECT_GT(fps, 30.0) << "pictures per second at 60 fps asked\n" << host.logs();

  session.close_and_join();
  cfg::reset_for_tests();
  EXPECT_TRUE(host.stop());
}

// A host that has no speed verdict yet measures AV1 once at its start and
// stores the verdict; a client that prefers AV1 is then sent the screen in
// AV1 (a vote for AV1 counts whatever the verdict), and the host's next start
// skips the test.
TEST(Av1EndToEnd, ClientPreferringAv1WatchesTheScreenInAv1) {
  constexpr int W = 640, H = 480;
  testsupport::Xvfb x({"640x480x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  videotest::put_root_image(x.display(), scene::desktop(W, H, 3), W, H);
  testsupport::TempDir shots("nv-e2e-shot");
  const auto shot = videotest::screenshot_rgb(x.display(), shots.path().string());
  ASSERT_EQ(shot.size(), std::size_t(W) * H * 3);

  ProcessHost host(x.display());
  ASSERT_TRUE(host.start("")) << host.logs();
  EXPECT_TRUE(testsupport::wait_until([&] { return host.settings().find("av1-test") != std::string::npos; }, 60s,
                                      100ms))
      << "no speed verdict stored\n" << host.settings() << host.logs();
  EXPECT_NE(host.logs().find("av1 time: key: "), std::string::npos) << host.logs();

  testsupport::TempDir client_home("nv-e2e-client");
  testsupport::ScopedEnv h("HOME", client_home.path().string());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  cfg::reset_for_tests();
  const std::string peer = "127.0.0.1:" + std::to_string(host.port);
  {
    cfg::PeerConfig pc = cfg::PeerConfig::load(peer);
    pc.options["codec-preference"] = "av1";
    pc.store(peer);
  }
  Pictures pictures;
  client::Session session = client::Session::add({peer, client::DEFAULT_CONN, ProcessHost::kPassword, false, {}, {}, ""});
  session.ui_handler().add_window(client::SessionID{1}, pictures.handler());
  session.start();
  ASSERT_TRUE(pictures.wait([&] { return pictures.logged_in; })) << "no login\n" << host.logs();
  ASSERT_TRUE(ask_for_display0(session, pictures, 0)) << "no picture of display 0\n" << host.logs();
  std::uint32_t w = 0, hgt = 0;
  const auto rgba = shown_picture(session, w, hgt);
  ASSERT_EQ(w, std::uint32_t(W));
  ASSERT_EQ(hgt, std::uint32_t(H));
  EXPECT_GT(videotest::psnr_rgb_vs_argb(shot, rgba, std::size_t(W) * 4, W, H), 30.0);
  EXPECT_TRUE(pictures.wait([&] { return pictures.codec == "AV1"; }))
      << "the session's codec: " << pictures.codec << "\n" << host.logs();
  EXPECT_NE(host.logs().find("new encoder: AOM("), std::string::npos) << host.logs();
  session.close_and_join();
  cfg::reset_for_tests();

  // The stored verdict makes the next start skip the test.
  ASSERT_TRUE(host.stop());
  ASSERT_TRUE(host.launch()) << host.logs();
  EXPECT_TRUE(testsupport::wait_until([&] { return host.logs().find("skip test av1") != std::string::npos; }, 30s,
                                      100ms))
      << host.logs();
  EXPECT_TRUE(host.stop());
}

}  // namespace
