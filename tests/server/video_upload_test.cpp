// The host's recording of what it sends, mirrored to the account's API
// server: a real video service on Xvfb records its frames (VP9 into WebM)
// with the upload started, and the stand-in server's copy of the recording,
// rebuilt from the parts, is the file byte for byte, its tail the file's
// first 1024 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "config_test_fixture.h"
#include "scrap/common/capture.h"
#include "server/services/display_service.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "server_api/record_upload.h"
#include "test_api_server.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/tls.h"
#include "video_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ru = server_api::record_upload;
using testsupport::TestApiServer;

class VideoUploadTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(api_.error(), "");
    trust_.emplace("SSL_CERT_FILE", api_.cert_file());
    vexo_common::tls::reset_tls_cache();
    vexo_common::config::Config::set_option("api-server", api_.url());
    server::video_service::set_recording_directory_source([d = videos_.path().string()] { return d; });
    ru::RECORDING_UPLOAD_ENABLED().set(true);
  }
  void TearDown() override {
    ru::RECORDING_UPLOAD_ENABLED().set(false);
    server::video_service::set_recording_directory_source(nullptr);
    trust_.reset();
    ConfigTest::TearDown();
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(videos_.path())) out.push_back(e.path());
    return out;
  }

  TestApiServer api_{TestApiServer::Scheme::Https};
  std::optional<testsupport::ScopedEnv> trust_;
  testsupport::TempDir videos_{"nv-video-upload"};
};

TEST_F(VideoUploadTest, RecordingReachesTheServerByteForByte) {
  constexpr int W = 640, H = 480;
  testsupport::Xvfb x({"640x480x24"});
  ASSERT_TRUE(x.ok());
  testsupport::ScopedEnv display("DISPLAY", x.display());
  auto all = scrap::CaptureDisplay::all();
  ASSERT_TRUE(all);
  server::display_service::check_update_displays(*all);

  // The highest custom quality: the recording grows fast.
  constexpr std::int32_t kPeer = 41;
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_open(kPeer);
    jqb::OptionMessage wishes;
    wishes.set_custom_image_quality(2000 << 8);
    server::video_qos::apply_user_options(q.value, kPeer, wishes);
  }
  auto clock = vexo_common::system_clock();
  videotest::Viewer viewer(kPeer, clock);
  auto service = server::video_service::new_video_service(
      false, 0,
      {clock, [](const std::string& key) { return key == "allow-auto-record-incoming" ? std::string("Y") : std::string(); }});
  {
    // Noise all over the screen, so that the recording grows by parts of
    // 1 MiB while it is written.
    std::mt19937 rng(5);
    std::vector<std::uint8_t> noise(std::size_t(W) * H * 4);
    videotest::PaintLoop paint(x.display(), 30ms, [&](xcb_connection_t*, int) {
      for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
      videotest::put_root_image(x.display(), noise, W, H);
    });
    service->on_subscribe(viewer.handle());
    ASSERT_TRUE(viewer.wait_frames(1, 60s));
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          const auto types = api_.record_types();
          return std::count(types.begin(), types.end(), "part") >= 1;
        },
        120s))
        << testing::PrintToString(api_.record_types());
  }
  // The run ends, and with it the recorder: the rest and the tail follow.
  service->join();
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_close(kPeer);
  }
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto types = api_.record_types();
        return !types.empty() && types.back() == "tail";
      },
      60s))
      << testing::PrintToString(api_.record_types());

  const auto files = recordings();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("incoming_") && name.ends_with("_vp9.webm")) << name;
  const std::string bytes = testsupport::read_file(files[0]);
  ASSERT_GT(bytes.size(), ru::kPartBytes);
  EXPECT_TRUE(api_.recorded_file(name) == bytes) << "the server's copy differs from the recording";
  EXPECT_TRUE(api_.recorded_tail(name) == bytes.substr(0, ru::kTailBytes));
  EXPECT_EQ(api_.record_types().front(), "new");
  EXPECT_EQ(count_logs("upload success, file: " + name), 1);
}

}  // namespace
