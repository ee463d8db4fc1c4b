// End to end on loopback: the built program runs as "norvalis --server" on an
// Xvfb screen, and a client session of this process logs in on its
// direct-access port, asks for display 0 and shows what arrives. The first
// picture it decodes must be the screen as the X server's own tools see it;
// a second client asking for the same display is sent pictures too, and the
// host has loaded neither FFmpeg nor the UI application for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "message.pb.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "video_e2e_host.h"
#include "video_test_util.h"

namespace {

using namespace videoe2e;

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
      client::Session::add(client::make_client_context(), {"127.0.0.1:" + std::to_string(port), client::DEFAULT_CONN, password, false, {}, {}, ""});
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
      client::Session::add(client::make_client_context(), {"127.0.0.1:" + std::to_string(port), client::DEFAULT_CONN, password, false, {}, {}, ""});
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
  // The screen changes after both watch it: a still screen sends nothing
  // new, and the key frame the second login brought may have reached the
  // first client before its count was read.
  videotest::put_root_image(x.display(), scene::desktop(W, H, 6), W, H);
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
  // Serving VP9 viewers takes none of FFmpeg's libraries (they are loaded
  // for an MP4 recording only), and a server without windows does not load
  // the UI application: the host does not carry their pages.
  const std::string maps = testsupport::read_file("/proc/" + std::to_string(host.child->pid()) + "/maps");
  EXPECT_EQ(maps.find("libavcodec"), std::string::npos);
  EXPECT_EQ(maps.find("libavformat"), std::string::npos);
  EXPECT_EQ(maps.find("libnorvalis_app"), std::string::npos);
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
  client::Session session = client::Session::add(client::make_client_context(), {peer, client::DEFAULT_CONN, password, false, {}, {}, ""});
  session.ui_handler().add_window(client::SessionID{1}, pictures.handler());
  session.start();
  ASSERT_TRUE(pictures.wait([&] { return pictures.logged_in; })) << "no login\n" << host.logs();
  jqb::Message ask;
  ask.mutable_misc()->mutable_capture_displays()->add_set(0);
  session.send(client::cmd::SendMessage{ask});

  // The window takes every picture as it comes. The host raises the rate
  // step by step (its delay tests run once a second and double the rate on
  // every second good answer), later on a busy machine, so the rate is looked
  // at second by second until one shows more than 30 pictures.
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
  show_for(4s);
  ASSERT_GT(count(), 0) << "no picture\n" << host.logs();
  int most = 0;
  for (const auto end = std::chrono::steady_clock::now() + 60s; most <= 30 && std::chrono::steady_clock::now() < end;) {
    const int before = count();
    show_for(1s);
    most = std::max(most, count() - before);
  }
  EXPECT_GT(most, 30) << "the most pictures in one second at 60 fps asked\n" << host.logs();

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
  client::Session session = client::Session::add(client::make_client_context(), {peer, client::DEFAULT_CONN, ProcessHost::kPassword, false, {}, {}, ""});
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
