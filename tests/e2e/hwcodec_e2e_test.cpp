// H.264 end to end: the host server's own hardware codec probe and its
// record, and a record naming FFmpeg's software H.264 encoder (no GPU here)
// that a client preferring H.264 then gets its pictures in.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "client/core/session.h"
#include "host_session_test.h"
#include "ipc/channel.h"
#include "log_capture.h"
#include "session_window.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config/peer_config.h"
#include "x11_picture.h"

namespace {

namespace cfg = vexo_common::config;
using ipc::Data;
namespace d = ipc::data;
using Window = e2etest::SessionWindow;

constexpr std::uint32_t kHwcodecE2eWidth = 640, kHwcodecE2eHeight = 480;
constexpr std::uint32_t kHwcodecE2eColours[4] = {0xDC1E1E, 0x1EC81E, 0x1E1ED2, 0xC8C8C8};
constexpr const char* kHwcodecE2ePassword = "Hwcodec-Pass-3";

// What the probe finds on a machine without GPU drivers: no hardware
// encoder, no hardware decoder, FFmpeg's two software decoders.
constexpr const char* kProbeRecord =
    R"({"signature":0,"ram_encode":[],"ram_decode":[{"name":"h264","format":"H264","priority":3,)"
    R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"},{"name":"hevc","format":"H265","priority":3,)"
    R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})";

class HwcodecEndToEnd : public e2etest::HostSessionTest {
 protected:
  HwcodecEndToEnd() : HostSessionTest("640x480x24") {}

  std::optional<std::string> host_record() {
    boost::asio::io_context io;
    auto answer = vexo_common::async_util::block_on(
        io, []() -> vexo_common::Task<vexo_common::Result<std::optional<Data>>> {
          auto conn = co_await ipc::connect(1000, "");
          if (!conn) co_return conn.err();
          const Data request = d::HwCodecConfig{};
          if (auto sent = co_await conn->send(request); !sent) co_return sent.err();
          co_return co_await conn->next_timeout(5000);
        }());
    if (!answer || !*answer) return std::nullopt;
    auto* h = std::get_if<d::HwCodecConfig>(&**answer);
    return h ? h->value : std::nullopt;
  }

  void send_record(const std::string& json) {
    boost::asio::io_context io;
    auto sent = vexo_common::async_util::block_on(io, [](std::string json) -> vexo_common::Task<vexo_common::Status> {
      auto conn = co_await ipc::connect(1000, "");
      if (!conn) co_return conn.err();
      const Data record = d::HwCodecConfig{std::move(json)};
      co_return co_await conn->send(record);
    }(json));
    ASSERT_TRUE(sent) << sent.error();
  }

  // A session preferring H.264 until its first picture; the picture's
  // quadrants are checked, and the decoder format the client made is given.
  std::string picture_and_decoder() {
    auto peer = cfg::PeerConfig::load(host_.address());
    peer.options["codec-preference"] = "h264";
    peer.store(host_.address());
    testsupport::LogCapture log;
    Window w;
    client::Session s =
        open_session({host_.address(), client::DEFAULT_CONN, kHwcodecE2ePassword, false, {}, {}, ""}, w.handler());
    EXPECT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); })) << w.dump();
    EXPECT_TRUE(e2etest::ask_until_picture(s, w, 20)) << host_.logs();
    std::optional<client::RgbaSlot> pic;
    s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) { pic = slot; });
    std::string format;
    for (const char* f : {"H264", "VP9", "VP8", "AV1", "H265"})
      if (log.contains(std::string("create ") + f + " decoder success")) format = f;
    s.close_and_join();
    if (!pic || pic->width != kHwcodecE2eWidth || pic->height != kHwcodecE2eHeight) {
      ADD_FAILURE() << "no picture of the right size";
      return format;
    }
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t x = (q % 2) * kHwcodecE2eWidth / 2 + kHwcodecE2eWidth / 4, y = (q / 2) * kHwcodecE2eHeight / 2 + kHwcodecE2eHeight / 4;
      const std::uint8_t* p = &pic->data[(static_cast<std::size_t>(y) * kHwcodecE2eWidth + x) * 4];
      const std::uint32_t c = kHwcodecE2eColours[q];
      EXPECT_NEAR(p[0], (c >> 16) & 0xFF, 24) << "quadrant " << q << " " << format;
      EXPECT_NEAR(p[1], (c >> 8) & 0xFF, 24) << "quadrant " << q << " " << format;
      EXPECT_NEAR(p[2], c & 0xFF, 24) << "quadrant " << q << " " << format;
    }
    return format;
  }
};

TEST_F(HwcodecEndToEnd, ProbeRecordThenASoftwareH264Encoder) {
  if (!start_host(kHwcodecE2ePassword, e2etest::with_av1_verdict({}))) return;
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kHwcodecE2eWidth, kHwcodecE2eHeight, kHwcodecE2eColours));

  // The host server's probe process hands its record over the main channel.
  std::optional<std::string> record;
  ASSERT_TRUE(testsupport::wait_until([&] { return (record = host_record()).has_value(); }, std::chrono::seconds(60)))
      << host_.logs();
  EXPECT_EQ(*record, kProbeRecord);
  const std::string logs = host_.logs();
  EXPECT_NE(logs.find("GPU support detected - NV: false, AMF: false, Intel: true"), std::string::npos);
  // VA-API is tried where a GPU device node is there, and only there.
  if (std::filesystem::exists("/dev/dri"))
    EXPECT_NE(logs.find("Testing encoder: h264_vaapi"), std::string::npos);
  else
    EXPECT_NE(logs.find("No GPU device node: VA-API codecs are not tried"), std::string::npos);
  // The supervisor notices the probe's exit at its next poll.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("Check hwcodec config, exit with: exit status: 0") != std::string::npos; },
      std::chrono::seconds(40)))
      << host_.logs();

  // No hardware encoder: the client's wish for H.264 is not granted; the
  // host's own default (VP9, or what its encode speed picks) is used.
  const std::string without = picture_and_decoder();
  EXPECT_NE(without, "H264");
  EXPECT_FALSE(without.empty());

  // An H.264 encoder in the record (FFmpeg's libx264 standing in): H.264
  // frames, decoded with FFmpeg's "h264".
  send_record(R"({"signature":0,"ram_encode":[{"name":"libx264","format":"H264","priority":0,)"
              R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}],"ram_decode":[]})");
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto r = host_record();
    return r && r->find("libx264") != std::string::npos;
  }));
  EXPECT_EQ(picture_and_decoder(), "H264") << host_.logs();
}

}  // namespace
