// The outputs of a real compositor: headless sway with three outputs side by
// side, the second scaled by 2 and the third rotated by 90 degrees.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include "platform/linux/wayland_probe.h"
#include "headless_sway.h"

namespace {

namespace wp = platform::linux::wayland_probe;
using scrap::wayland::display::WaylandDisplayInfo;
using namespace std::chrono_literals;

wl_display* connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  return wl_display_connect_to_fd(fd);
}

TEST(SwayOutputs, PositionsModeSizesRotationAndLogicalSizes) {
  testsupport::HeadlessSway sway;
  if (!sway.ok()) GTEST_SKIP() << sway.why();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(sway.swaymsg({"create_output"}).exit_code, 0);
  // sway's transform turns clockwise, wl_output's counter-clockwise: sway's
  // 270 is the protocol's 90.
  auto r = sway.swaymsg({"output HEADLESS-2 resolution 800x600 position 640 0 scale 2, "
                         "output HEADLESS-3 resolution 640x480 position 1040 0 transform 270"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::vector<WaylandDisplayInfo> want = {
      {"HEADLESS-1", 0, 0, 640, 480, std::make_pair(640, 480), 0, 0},
      {"HEADLESS-2", 640, 0, 800, 600, std::make_pair(400, 300), 0, 0},
      {"HEADLESS-3", 1040, 0, 640, 480, std::make_pair(480, 640), 0, 90},
  };
  std::vector<WaylandDisplayInfo> got;
  // sway applies the layout on its own loop: read until it shows.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        wl_display* d = connect_to(sway.wayland_socket());
        if (!d) return false;
        auto list = wp::probe_wayland_outputs(d);
        wl_display_disconnect(d);
        if (!list) return false;
        got = *list;
        for (auto& o : got) o.refresh_rate = 0;  // headless modes carry the default rate
        return got == want;
      },
      30s))
      << [&] {
           std::string s;
           for (const auto& o : got) s += o.debug_string() + "\n";
           return s;
         }();
}

}  // namespace
