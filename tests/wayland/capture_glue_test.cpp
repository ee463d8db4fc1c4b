// The host's Wayland capture glue: the peer's texts for capture failures, and
// the capture table against the scripted portal handing out a real PipeWire
// stream (xdg-desktop-portal-wlr cannot cast a headless sway here, see
// headless_sway.h): the drawn colour arrives, a still screen gives nothing new.
#include "server/backends/wayland/capture_glue.h"

#include <gst/gst.h>
#include <memory>
#include <gtest/gtest.h>

#include "scrap/wayland/pipewire.h"
#include "scrap/wayland/positions.h"
#include "scrap/wayland/stage_text.h"
#include "server/backends/drm_capturer/process.h"
#include "server/services/display_service.h"
#include "dbus_fixture.h"
#include "pipewire_feed.h"
#include "scrap/wayland/display.h"
#include "scrap/wayland/portal.h"
#include "scrap/wayland/server_process.h"
#include "scripted_portal.h"
#include "config_test_fixture.h"
#include "scrap/common/capture.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace host_wl = server::wayland;
using namespace std::chrono_literals;

TEST(WaylandPeerTexts, StagedFailuresByReasonStageAndRelease) {
  struct Case {
    std::string staged;  // after "wl-stage:"
    bool old_ubuntu;
    std::string text;
  } cases[] = {
      {"start:declined:", true, "The screen sharing request was declined on the remote device"},
      {"select-sources:declined:", false, "The screen sharing request was declined on the remote device"},
      {"start:ended:", false, "The screen sharing request ended without completing on the remote device"},
      {"select-sources:no-response:", true, "The screen sharing request timed out on the remote device"},
      {"streams:empty:", true, "ubuntu-21-04-required"},
      {"streams", false,
       "NorValis could not obtain a usable screen from the XDG Desktop Portal, the PipeWire library may be too old"},
      {"gst-plugin:unavailable:  pipewiresrc ", false,
       "NorValis could not load a GStreamer component needed for screen capture ({pipewiresrc})"},
      {"session-bus:dbus:org.freedesktop.DBus.Error.NoServer: x", false,
       "NorValis cannot reach the desktop session on the remote device, check that a desktop session is running and "
       "that NorValis can use it"},
      {"open-pipewire-remote:dbus:x", false,
       "Screen sharing was approved on the remote device, but the PipeWire connection could not be opened"},
      {"create-session:unsupported:org.freedesktop.DBus.Error.UnknownInterface: no", false,
       "The desktop portal on the remote device is missing a capability needed for screen sharing or remote control, "
       "its backend may not be installed"},
      {"start:portal-error:5", false, "xdp-portal-unavailable"},
      {"start:Declined:", false, "xdp-portal-unavailable"},  // exact words only
  };
  for (const auto& c : cases) EXPECT_EQ(host_wl::portal_failure_text(c.staged, c.old_ubuntu), c.text) << c.staged;

  EXPECT_TRUE(host_wl::is_old_ubuntu_release("Ubuntu", "20.04"));
  EXPECT_TRUE(host_wl::is_old_ubuntu_release("ubuntu", "18.04"));
  EXPECT_FALSE(host_wl::is_old_ubuntu_release("Ubuntu", "22.04"));
  EXPECT_FALSE(host_wl::is_old_ubuntu_release("Debian GNU/Linux", "12"));
}

TEST(WaylandPeerTexts, UnstagedErrorsByTheWordsTheyName) {
  if (host_wl::is_old_ubuntu() || host_wl::is_old_ubuntu_release("Ubuntu", "99")) GTEST_SKIP() << "the rows are for other systems";
  // A staged failure is told by its kind: the same words of another kind
  // are no staged failure.
  struct Case {
    vexo_common::Err error;
    std::string mapped;
  } cases[] = {
      {vexo_common::Err("PipeWire stream broke"), "wayland-requires-higher-linux-version"},
      {vexo_common::Err("the pipewire node went away over DBus"), "xdp-portal-unavailable"},
      {vexo_common::Err("org.freedesktop.portal.Desktop is gone"), "xdp-portal-unavailable"},
      {vexo_common::Err("no D-Bus here"), "xdp-portal-unavailable"},
      {vexo_common::Err("something else"), "something else"},
      {scrap::wayland::stage_error("wl-stage:start:declined:"),
       "The screen sharing request was declined on the remote device"},
      {vexo_common::Err("wl-stage:start:declined:"), "wl-stage:start:declined:"},
  };
  for (const auto& c : cases) {
    auto e = host_wl::map_capture_error(c.error);
    EXPECT_EQ(e.text, c.mapped) << c.error.text;
    EXPECT_EQ(e.kind, vexo_common::ErrorKind::Other);
  }
}

// The centre pixel of a frame as 0xRRGGBB.
uint32_t centre(const scrap::PixelBuffer& b) {
  const uint8_t* p = b.data + (b.height / 2) * b.strides[0] + (b.width / 2) * 4;
  if (b.pixfmt == scrap::Pixfmt::RGBA) return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

class WaylandCaptureTable : public cfgtest::ConfigTest {
 protected:
  // A host's DRM verdict on this system (no producer here: the table captures).
  const std::shared_ptr<server::drm_capturer::Availability> drm_ = server::drm_capturer::make_host_drm().availability;
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(scrap::wayland::portal::init_media_framework().ok());
    // As in a host server process: a ScreenCast-only session.
    scrap::wayland::SERVER_PROCESS_PROBE() = 1;
    scrap::wayland::portal::STREAM_POSITIONS_SEEN() = false;
    scrap::set_display_server_hook([] { return std::string("wayland"); });
    // One 320x240 monitor, as the platform layer would report it.
    scrap::wayland::display::PlatformHooks h;
    h.run_wayland_display_probe = [](bool) -> vexo_common::Result<std::vector<scrap::wayland::display::WaylandDisplayInfo>> {
      return std::vector<scrap::wayland::display::WaylandDisplayInfo>{{"HEADLESS-1", 0, 0, 320, 240, std::nullopt, 60000, 0}};
    };
    scrap::wayland::display::set_platform_hooks(h);
    scrap::wayland::display::clear_display_info_cache();
  }
  void TearDown() override {
    host_wl::clear_capturers();
    scrap::wayland::reset_portal_session();
    scrap::wayland::display::set_platform_hooks({});
    scrap::set_display_server_hook({});
    scrap::wayland::SERVER_PROCESS_PROBE() = 0;
    ConfigTest::TearDown();
    vexo_common::config::reset_local_config_for_tests();
  }
  // The scripted portal hands out one 320x240 stream of `colour`, fed from a
  // real PipeWire stream.
  void start_cast(std::uint32_t colour) {
    feed_ = std::make_unique<testsupport::PipeWireFeed>(
        testsupport::PipeWireFeed::Picture{320, 240, 30, "solid-color", colour, 0});
    ASSERT_TRUE(feed_->ok());
    testsupport::PortalScript script;
    script.streams =
        "[(uint32 " + std::to_string(feed_->node()) + ", {'size': <(320, 240)>, 'source_type': <uint32 1>})]";
    script.pipewire_fd = feed_->connect();
    portal_ = std::make_unique<testsupport::ScriptedPortal>(bus_.address(), script);
    ASSERT_TRUE(portal_->ok());
    feed_->start_linking();
  }
  // A fill of the capture table that lists the stream as the one display.
  static void fill_one_display() {
    auto st = host_wl::update_mouse_resolution();
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(host_wl::pipewire_displays_ready());
    auto info = host_wl::get_capturer_display_info();
    ASSERT_TRUE(info) << info.error();
    ASSERT_EQ(info->displays.size(), 1u);
    EXPECT_EQ(info->displays[0].width(), 320);
    EXPECT_EQ(info->displays[0].height(), 240);
  }

  dbustest::PrivateBus bus_;
  testsupport::ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  testsupport::ScopedEnv forced_{"NORVALIS_FORCED_DISPLAY_SERVER", "wayland"};
  testsupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  testsupport::TempDir runtime_{"nv-glue"};  // no compositor socket in it
  testsupport::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::unique_ptr<testsupport::PipeWireFeed> feed_;
  std::unique_ptr<testsupport::ScriptedPortal> portal_;
};

TEST_F(WaylandCaptureTable, TheHostCastsTheDrawnColourAndAStillScreenGivesNothingNew) {
  ASSERT_FALSE(server::IS_X11());
  ASSERT_NO_FATAL_FAILURE(start_cast(0x1ec81e));
  auto& feed = *feed_;

  ASSERT_TRUE(host_wl::capturer_display_info_is_empty());
  ASSERT_NO_FATAL_FAILURE(fill_one_display());
  host_wl::add_capture_user();

  auto setup = host_wl::create_capturer(0, drm_);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->width, 320u);
  EXPECT_EQ(setup->height, 240u);
  EXPECT_EQ(setup->display_count, 1u);
  EXPECT_EQ(host_wl::create_capturer(1, drm_).error(), "Failed to get capturer display info for display 1");

  auto wait_for_colour = [&](uint32_t rgb) {
    uint32_t last = 0;
    const bool seen = testsupport::wait_until(
        [&] {
          auto f = setup->capturer->frame(200ms);
          if (!f) return false;
          last = centre(*f);
          return last == rgb;
        },
        60s);
    EXPECT_TRUE(seen) << std::hex << "wanted " << rgb << ", last frame " << last;
    return seen;
  };
  ASSERT_TRUE(wait_for_colour(0x1ec81e));
  // The same picture again and again: nothing new.
  for (int i = 0; i < 3; ++i) {
    auto f = setup->capturer->frame(200ms);
    ASSERT_FALSE(f) << "an unchanged screen gives no frame";
    EXPECT_TRUE(f.is(vexo_common::ErrorKind::WouldBlock)) << f.error();
  }
  feed.set_colour(0xdc1e1e);
  EXPECT_TRUE(wait_for_colour(0xdc1e1e));

  // The last user releases the table and its capturers.
  setup->capturer.reset();
  host_wl::release_capturers();
  EXPECT_TRUE(host_wl::capturer_display_info_is_empty());
  EXPECT_FALSE(host_wl::pipewire_displays_ready());
}

// Takes a GStreamer element out of the registry while it lives, as on a
// system without its plugin; puts it back at the end.
class MissingElement {
 public:
  explicit MissingElement(const char* name) : feature_(gst_registry_lookup_feature(gst_registry_get(), name)) {
    if (feature_) gst_registry_remove_feature(gst_registry_get(), feature_);
  }
  ~MissingElement() {
    if (!feature_) return;
    gst_registry_add_feature(gst_registry_get(), feature_);
    gst_object_unref(feature_);
  }
  MissingElement(const MissingElement&) = delete;
  MissingElement& operator=(const MissingElement&) = delete;
  bool ok() const { return feature_ != nullptr; }

 private:
  GstPluginFeature* feature_;
};

// A fill that fails after the displays were listed (here: the capturer of a
// display cannot be made) leaves neither records nor the ready flag: the next
// fill lists the streams again and fills the table, instead of taking the
// flag for a table already filled and reporting an empty one as ready.
TEST_F(WaylandCaptureTable, AFillFailingAtTheCapturersLeavesNothingForTheNextToTakeAsFilled) {
  ASSERT_NO_FATAL_FAILURE(start_cast(0x1e1ec8));

  {
    MissingElement missing("pipewiresrc");
    ASSERT_TRUE(missing.ok());
    auto st = host_wl::update_mouse_resolution();
    ASSERT_FALSE(st) << "a fill without capturers";
    EXPECT_NE(st.error().find("pipewiresrc"), std::string::npos) << st.error();
    EXPECT_FALSE(host_wl::pipewire_displays_ready());
    EXPECT_TRUE(host_wl::capturer_display_info_is_empty());
    EXPECT_FALSE(host_wl::get_capturer_display_info());
  }

  ASSERT_NO_FATAL_FAILURE(fill_one_display());
  auto setup = host_wl::create_capturer(0, drm_);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_TRUE(testsupport::wait_until([&] { return bool(setup->capturer->frame(200ms)); }, 60s))
      << "no frame from the refilled table";
  setup->capturer.reset();
}

}  // namespace
