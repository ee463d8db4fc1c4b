// End to end on a Wayland desktop: the built program runs as
// "norvalis --server" in a headless sway session whose desktop portal is the
// scripted one, handing out a real PipeWire stream of a solid colour
// (xdg-desktop-portal-wlr cannot cast a headless sway here, see
// headless_sway.h). A client session of this process logs in on loopback and
// must decode that colour; while the stream stays still the host soon sends
// nothing, and a new colour reaches the client again; once it leaves, the
// host closes the portal session.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "dbus_fixture.h"
#include "headless_sway.h"
#include "message.pb.h"
#include "pipewire_feed.h"
#include "scrap/wayland/portal.h"
#include "scripted_portal.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "video_e2e_host.h"

namespace {

using namespace videoe2e;

constexpr int W = 320, H = 240;

// The centre pixel of a B G R A picture as 0xRRGGBB.
uint32_t centre(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
  const std::size_t at = (std::size_t(h / 2) * w + w / 2) * 4;
  if (bgra.size() < at + 4) return 0xffffffff;
  return uint32_t(bgra[at + 2]) << 16 | uint32_t(bgra[at + 1]) << 8 | bgra[at];
}

// Each channel within `slack` of the wanted one: the picture went through a
// lossy codec and a YUV round trip.
bool near(uint32_t got, uint32_t want, int slack = 16) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)) > slack) return false;
  }
  return true;
}

TEST(WaylandHostEndToEnd, ClientSeesTheCastColourAndAStillStreamSendsNothingNew) {
  testsupport::HeadlessSway sway("output HEADLESS-1 resolution " + std::to_string(W) + "x" + std::to_string(H) +
                                 " position 0 0\n");
  if (!sway.ok()) GTEST_SKIP() << sway.why();
  ASSERT_TRUE(scrap::wayland::portal::init_media_framework().ok());
  testsupport::PipeWireFeed feed(testsupport::PipeWireFeed::Picture{W, H, 30, "solid-color", 0x1ec81e, 0});
  ASSERT_TRUE(feed.ok()) << feed.why();
  dbustest::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  testsupport::PortalScript script;
  script.streams = "[(uint32 " + std::to_string(feed.node()) + ", {'size': <(" + std::to_string(W) + ", " +
                   std::to_string(H) + ")>, 'position': <(0, 0)>, 'source_type': <uint32 1>})]";
  script.pipewire_fd = feed.connect();
  ASSERT_GE(script.pipewire_fd, 0);
  testsupport::ScriptedPortal portal(bus.address(), script);
  ASSERT_TRUE(portal.ok());
  // The host's readers appear deep inside it: link each one to the feed.
  feed.start_linking();

  ProcessHost host("");
  host.env = {{"DISPLAY", std::nullopt},
              {"XDG_SESSION_TYPE", "wayland"},
              {"NORVALIS_FORCED_DISPLAY_SERVER", "wayland"},
              {"XDG_RUNTIME_DIR", sway.runtime()},
              {"WAYLAND_DISPLAY", sway.wayland_display()},
              {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  ASSERT_TRUE(host.start()) << host.logs();

  testsupport::TempDir client_home("nv-e2e-client");
  testsupport::ScopedEnv h("HOME", client_home.path().string());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  cfg::reset_for_tests();
  Pictures pictures;
  // The host's delay tests, as the session reports them: each is a round trip
  // to the host while its video service goes on capturing.
  int delay_tests = 0;
  // Whether the box asking the host's user to pick a screen came before the login.
  bool select_box_before_login = false;
  client::SessionHandler handler = pictures.handler();
  handler.event_stream = [&pictures, &delay_tests, &select_box_before_login,
                          inner = handler.event_stream](const client::EventToUI& e) {
    if (e.kind == client::EventToUI::Kind::Event &&
        e.event.find("Please Select the screen to be shared") != std::string::npos) {
      std::lock_guard lk(pictures.m);
      if (!pictures.logged_in) select_box_before_login = true;
    }
    if (e.kind == client::EventToUI::Kind::Event && e.event.find("update_quality_status") != std::string::npos) {
      const auto j = nlohmann::json::parse(e.event, nullptr, false);
      if (j.is_object() && j.contains("delay") && j["delay"].is_string() && !j["delay"].get<std::string>().empty()) {
        std::lock_guard lk(pictures.m);
        ++delay_tests;
      }
    }
    inner(e);
  };
  client::Session session = client::Session::add(
      client::make_client_context(),
      {"127.0.0.1:" + std::to_string(host.port), client::DEFAULT_CONN, ProcessHost::kPassword, false, {}, {}, ""});
  session.ui_handler().add_window(client::SessionID{1}, std::move(handler));
  session.start();
  ASSERT_TRUE(pictures.wait([&] { return pictures.logged_in; }, 60s)) << "no login\n" << host.logs();
  {
    std::lock_guard lk(pictures.m);
    EXPECT_TRUE(select_box_before_login) << "no box asking to pick the screen before the first picture";
  }

  // Takes each picture shown until one of `rgb` arrives; the last one seen.
  auto wait_for_colour = [&](uint32_t rgb) {
    uint32_t last = 0xffffffff;
    int seen = 0;
    const bool found = testsupport::wait_until(
        [&] {
          {
            std::lock_guard lk(pictures.m);
            if (pictures.rgba_display0 == seen) return false;
            seen = pictures.rgba_display0;
          }
          std::uint32_t w = 0, hgt = 0;
          const auto bgra = shown_picture(session, w, hgt);
          last = centre(bgra, w, hgt);
          return w == std::uint32_t(W) && hgt == std::uint32_t(H) && near(last, rgb);
        },
        60s, 10ms);
    EXPECT_TRUE(found) << std::hex << "wanted " << rgb << ", last picture " << last << "\n" << host.logs();
    return found;
  };
  ASSERT_TRUE(ask_for_display0(session, pictures, 0)) << "no picture of display 0\n" << host.logs();
  ASSERT_TRUE(wait_for_colour(0x1ec81e));

  // A still stream: the capturer has nothing new. The host may refine the
  // still picture a bounded number of times (each of the same colour); then
  // it sends nothing. Once no picture came between two delay tests (the
  // pictures sent before a delay test arrive before it on the one stream),
  // none comes across the next three, though the window is free to show one.
  auto delays = [&] {
    std::lock_guard lk(pictures.m);
    return delay_tests;
  };
  auto count = [&] {
    std::lock_guard lk(pictures.m);
    return pictures.rgba_display0;
  };
  int quiet_from = delays(), taken = count();
  std::vector<uint32_t> off_colour;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (count() != taken) {
          taken = count();
          std::uint32_t w = 0, hgt = 0;
          const uint32_t c = centre(shown_picture(session, w, hgt), w, hgt);
          if (!near(c, 0x1ec81e)) off_colour.push_back(c);
          quiet_from = delays();
        }
        return delays() >= quiet_from + 2;
      },
      120s, 10ms))
      << "the host went on sending pictures of a still stream\n"
      << host.logs();
  EXPECT_TRUE(off_colour.empty()) << std::hex << "a still stream's pictures in another colour: " << off_colour[0];
  session.ui_handler().next_rgba(0);
  const int still = count(), until = delays() + 3;
  ASSERT_TRUE(pictures.wait([&] { return delay_tests >= until; }, 60s)) << "no delay tests\n" << host.logs();
  EXPECT_EQ(count(), still) << "a picture of a still stream\n" << host.logs();

  // The stream changes: the new colour arrives.
  feed.set_colour(0xdc1e1e);
  EXPECT_TRUE(wait_for_colour(0xdc1e1e));

  session.close_and_join();
  // The viewer has gone: the host ends the screen cast.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto calls = portal.calls();
        return std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
          return c.rfind("org.freedesktop.portal.Session.Close", 0) == 0;
        });
      },
      30s))
      << "the portal session stayed open\n"
      << host.logs();
  cfg::reset_for_tests();
  EXPECT_TRUE(host.stop());
}

}  // namespace
