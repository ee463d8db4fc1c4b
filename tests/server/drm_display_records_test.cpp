// The records peers see for DRM connectors matched to the compositor's
// outputs: names, sizes, layout order, rotation, scale and demoted
// connectors reported offline.
#include "server/backends/drm_capturer/display_records.h"

#include <gtest/gtest.h>

#include "drm_test_hosts.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
namespace drm = server::drm_capturer;
using scrap::wayland::display::WaylandDisplayInfo;

ipc::DrmDisplayInfo connector(std::string name, std::uint32_t w, std::uint32_t h, std::int32_t x = 0,
                              bool transposed = false) {
  ipc::DrmDisplayInfo d;
  d.name = std::move(name);
  d.crtc_id = 51;
  d.x = x;
  d.width = w;
  d.height = h;
  d.active = true;
  d.device = "/dev/dri/card0";
  d.plane_transposed = transposed;
  return d;
}

WaylandDisplayInfo output(std::string name, std::int32_t w, std::int32_t h, std::int32_t x = 0, std::int32_t rot = 0,
                          std::optional<std::pair<std::int32_t, std::int32_t>> logical = std::nullopt) {
  WaylandDisplayInfo o;
  o.name = std::move(name);
  o.x = x;
  o.y = 7;
  o.width = w;
  o.height = h;
  o.transform = rot;
  o.logical_size = logical;
  return o;
}

TEST(DrmDisplayRecords, ConnectorNames) {
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{{"HDMI-A-1", "HDMI-1"},
                                                                          {"DVI-D-2", "DVI-2"},
                                                                          {"DP-3", "DP-3"},
                                                                          {"eDP-1", "eDP-1"},
                                                                          {"HDMI-A-B-1", "HDMI-A-B-1"},
                                                                          {"HDMI-1A-1", "HDMI-1A-1"}})
    EXPECT_EQ(drm::normalize_connector_name(in), out) << in;
}

TEST(DrmDisplayRecords, MatchingByNameUniqueSizeAndLayoutOrder) {
  testsupport::LogCapture logs;
  // By name, across the two spellings and in any order.
  const drm::DisplayList named = {connector("DP-2", 1280, 1024), connector("HDMI-A-1", 1920, 1080)};
  const drm::Outputs named_out = {output("HDMI-1", 1920, 1080), output("DP-2", 1280, 1024)};
  EXPECT_EQ(drm::match_outputs_by_identity(named, named_out), (drm::OutputMapping{1, 0}));

  // A size only one output and one connector have.
  EXPECT_EQ(drm::match_outputs_by_identity({connector("X-1", 2560, 1440)}, {output("Y-1", 2560, 1440)}),
            (drm::OutputMapping{0}));

  // Two connectors of one size and two outputs of it: no identity, layout order with a warning each.
  const drm::DisplayList twins = {connector("HDMI-A-1", 1920, 1080), connector("HDMI-A-2", 1920, 1080)};
  const drm::Outputs twins_out = {output("Left", 1920, 1080, 0), output("Right", 1920, 1080, 1920)};
  EXPECT_EQ(drm::match_outputs_by_identity(twins, twins_out), (drm::OutputMapping{std::nullopt, std::nullopt}));
  EXPECT_EQ(drm::map_outputs(twins, twins_out), (drm::OutputMapping{0, 1}));
  EXPECT_EQ(logs.count_starting("drm: connector HDMI-A-"), 2);
  EXPECT_TRUE(logs.contains("drm: connector HDMI-A-2 matched no compositor output by name or by a unique resolution; "
                            "falling back to layout order and taking Right at (1920, 7)"));

  // The fallback prefers an output of the same size, else the first left; none left: unmapped.
  const drm::DisplayList three = {connector("A-1", 800, 600), connector("B-1", 1024, 768), connector("C-1", 640, 480)};
  const drm::Outputs two_out = {output("O1", 1280, 720), output("O2", 1024, 768)};
  EXPECT_EQ(drm::map_outputs(three, two_out), (drm::OutputMapping{0, 1, std::nullopt}));
}

TEST(DrmDisplayRecords, RotationScaleAndPosition) {
  const auto one = [](const drm::DisplayList& d, const drm::Outputs& o) {
    return drm::to_display_infos(d, o, drm::map_outputs(d, o));
  };
  // Rotated by 90 and matched by name: the size is exchanged, the output's position taken.
  const drm::Outputs rotated = {output("HDMI-1", 1920, 1080, 100, 90), output("DP-1", 800, 600, 3000)};
  auto r = one({connector("HDMI-A-1", 1920, 1080, 5), connector("DP-1", 800, 600)}, rotated);
  EXPECT_EQ(std::pair(r[0].width(), r[0].height()), std::pair(1080, 1920));
  EXPECT_EQ(std::pair(r[0].original_resolution().width(), r[0].original_resolution().height()), std::pair(1080, 1920));
  EXPECT_EQ(std::pair(r[0].x(), r[0].y()), std::pair(100, 7));

  // The same output reached only by the layout-order fallback keeps the connector's size.
  r = one({connector("Z-1", 1280, 720), connector("DP-1", 800, 600)}, rotated);
  EXPECT_EQ(std::pair(r[0].width(), r[0].height()), std::pair(1280, 720));

  // A transposed plane is exchanged already, and is not exchanged again.
  r = one({connector("HDMI-A-1", 1920, 1080, 0, true), connector("DP-1", 800, 600)}, rotated);
  EXPECT_EQ(std::pair(r[0].width(), r[0].height()), std::pair(1080, 1920));

  // A logical size among two outputs gives the scale and the original resolution.
  const drm::Outputs scaled = {output("DP-1", 2560, 1440, 0, 0, std::pair(1280, 720)), output("DP-2", 800, 600, 2560)};
  r = one({connector("DP-1", 2560, 1440), connector("DP-2", 800, 600)}, scaled);
  EXPECT_DOUBLE_EQ(r[0].scale(), 2.0);
  EXPECT_EQ(std::pair(r[0].original_resolution().width(), r[0].original_resolution().height()), std::pair(1280, 720));

  // With one output the scale stays 1 and the resolution follows the connector.
  r = one({connector("DP-1", 2560, 1440)}, {output("DP-1", 2560, 1440, 0, 0, std::pair(1280, 720))});
  EXPECT_DOUBLE_EQ(r[0].scale(), 1.0);
  EXPECT_EQ(r[0].original_resolution().width(), 2560);

  // Two connectors and one output: connector values only.
  r = one({connector("DP-1", 2560, 1440, 40), connector("DP-2", 800, 600)}, {output("DP-1", 2560, 1440, 900)});
  EXPECT_EQ(r[0].x(), 40);
  EXPECT_TRUE(r[0].online());
  EXPECT_FALSE(r[0].cursor_embedded());
}

TEST(DrmDisplayRecords, DemotedConnectorsGoOfflineAndASingleOneOnlyForItsGeometry) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto avail = std::make_shared<drm::Availability>(std::make_shared<drmtest::NoProducer>(), clock);
  EXPECT_FALSE(drm::drm_display_infos(*avail)) << "no list unless the verdict is available";

  const drm::DisplayList pair = {connector("DP-1", 800, 600), connector("DP-2", 800, 600)};
  for (int i = 0; i < 4; ++i) avail->note_no_frame_session(drm::connector_identity(pair[1]), 1);
  scrap::wayland::display::DisplayInfoList outs{{output("DP-1", 800, 600), output("DP-2", 800, 600, 800)}, 1};
  auto [infos, primary] = drm::drm_records(*avail, pair, outs);
  EXPECT_TRUE(infos[0].online());
  EXPECT_FALSE(infos[1].online());
  EXPECT_EQ(primary, 1u);

  const drm::DisplayList single = {pair[1]};
  outs = {{output("DP-2", 800, 600)}, 0};
  EXPECT_TRUE(drm::drm_records(*avail, single, outs).first[0].online()) << "only frameless: still shown";
  avail->with_health([&](drm::HealthRecords& r, auto) { r.at(drm::connector_identity(pair[1])).geometry_demoted = true; });
  EXPECT_FALSE(drm::drm_records(*avail, single, outs).first[0].online());
  clock->advance(30s);
  EXPECT_TRUE(drm::drm_records(*avail, single, outs).first[0].online()) << "the back-off is over";
}

}  // namespace
