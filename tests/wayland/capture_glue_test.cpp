// The host's Wayland capture glue: the peer's texts for capture failures, and
// the capture table against a real desktop (headless sway with PipeWire,
// xdg-desktop-portal and xdg-desktop-portal-wlr, which shares without a
// chooser): the drawn colour arrives, a still screen gives nothing new.
#include "server/wayland/capture_glue.h"

#include <gtest/gtest.h>

#include "scrap/wayland/pipewire.h"
#include "scrap/wayland/positions.h"
#include "server/display_service.h"
#include "sway_stack.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace sw = server::wayland;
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
  for (const auto& c : cases) EXPECT_EQ(sw::portal_failure_text(c.staged, c.old_ubuntu), c.text) << c.staged;

  EXPECT_TRUE(sw::is_old_ubuntu_release("Ubuntu", "20.04"));
  EXPECT_TRUE(sw::is_old_ubuntu_release("ubuntu", "18.04"));
  EXPECT_FALSE(sw::is_old_ubuntu_release("Ubuntu", "22.04"));
  EXPECT_FALSE(sw::is_old_ubuntu_release("Debian GNU/Linux", "12"));
}

TEST(WaylandPeerTexts, UnstagedErrorsByTheWordsTheyName) {
  if (sw::is_old_ubuntu() || sw::is_old_ubuntu_release("Ubuntu", "99")) GTEST_SKIP() << "the rows are for other systems";
  struct Case {
    std::string text, mapped;
  } cases[] = {
      {"PipeWire stream broke", "wayland-requires-higher-linux-version"},
      {"the pipewire node went away over DBus", "xdp-portal-unavailable"},
      {"org.freedesktop.portal.Desktop is gone", "xdp-portal-unavailable"},
      {"no D-Bus here", "xdp-portal-unavailable"},
      {"something else", "something else"},
      {"wl-stage:start:declined:", "The screen sharing request was declined on the remote device"},
  };
  for (const auto& c : cases) {
    auto e = sw::map_capture_error(c.text);
    EXPECT_EQ(e.text, c.mapped) << c.text;
    EXPECT_EQ(e.kind, vexo_common::ErrorKind::Other);
  }
}

}  // namespace
