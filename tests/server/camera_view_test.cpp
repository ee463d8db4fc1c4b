// A camera viewer's login against the FAKE camera of tests/support/fake_v4l2
// (no camera device exists on the test machines): the program runs itself
// again with the fake preloaded, which makes /dev/video0 a scripted camera.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cm_test_util.h"
#include "connection_test_util.h"
#include "fake_v4l2/under_fake.h"

namespace servertest {
namespace {

const bool kUnderFake = fake_v4l2::run_under_fake(FAKE_V4L2_LIBRARY);

class CameraView : public ConnectionHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUnderFake);
    ConnectionHostTest::SetUp();
    cfg::Config::set_option("enable-camera", "Y");
  }
  void TearDown() override {
    ConnectionHostTest::TearDown();
    unsetenv("NORVALIS_FAKE_V4L2");
  }
  // Plugs a camera in at /dev/video0, or takes it away.
  void camera(bool present) {
    const auto script = dir_.path() / "script";
    std::ofstream out(script);
    if (present) out << "/dev/video0 YUYV 64 48 still Fake Camera\n";
    setenv("NORVALIS_FAKE_V4L2", script.c_str(), 1);
  }
  static void view_camera(jqb::LoginRequest& lr) { lr.mutable_view_camera(); }
  // Logs a camera viewer in; its connection id.
  std::int32_t log_in(TestPeer& peer) {
    EXPECT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1", view_camera);
    auto res = peer.login_response();
    EXPECT_TRUE(res && res->has_peer_info());
    EXPECT_TRUE(peer.round_trip(1));
    std::shared_lock lk(host().server->lock);
    std::int32_t newest = 0;
    for (const auto& [id, _] : host().server->value.connections) newest = std::max(newest, id);
    return newest;
  }
  bool camera_watched_by(std::int32_t id) {
    std::shared_lock lk(host().server->lock);
    auto& services = host().server->value.services;
    auto it = services.find("camera0");
    return it != services.end() && it->second->is_subscribed(id);
  }
  testsupport::TempDir dir_;
};

// The viewer gets the first camera from its login on, without asking for a
// display; a second viewer joins the one service the first one started.
TEST_F(CameraView, ViewersOfTheCameraWatchItFromTheirLoginOn) {
  camera(true);
  TestPeer first, second;
  const std::int32_t a = log_in(first);
  EXPECT_TRUE(camera_watched_by(a));
  const server::Service* service = nullptr;
  {
    std::shared_lock lk(host().server->lock);
    service = host().server->value.services.at("camera0").get();
  }
  const std::int32_t b = log_in(second);
  ASSERT_NE(a, b);
  EXPECT_TRUE(camera_watched_by(b));
  EXPECT_TRUE(camera_watched_by(a));
  std::shared_lock lk(host().server->lock);
  EXPECT_EQ(host().server->value.services.at("camera0").get(), service) << "the second viewer made the service again";
}

// Without a camera nothing is made or watched, and the viewer still counts
// among the server's connections.
TEST_F(CameraView, WithoutACameraTheViewerIsRecordedOnly) {
  camera(false);
  TestPeer peer;
  const std::int32_t id = log_in(peer);
  std::shared_lock lk(host().server->lock);
  EXPECT_TRUE(host().server->value.connections.contains(id));
  EXPECT_FALSE(host().server->value.services.contains("camera0"));
}

// A camera viewer hears the host during a voice call only: the owner
// allowing audio again outside a call subscribes nothing, within one it
// gives the sound back, and the call's end takes it away.
TEST_F(CameraView, AudioAllowedAgainReachesTheViewerOnlyDuringAVoiceCall) {
  camera(false);
  {
    std::unique_lock lk(host().server->lock);
    host().server->value.add_service(server::CoreService::without_worker("audio", false));
  }
  ScriptedCm cm;
  ASSERT_TRUE(cm.listening());
  TestPeer peer;
  const std::int32_t id = log_in(peer);
  ASSERT_TRUE(cm.accept());
  ASSERT_TRUE(cm.expect<ipc::data::Login>());
  // The answer to the peer goes out before the handler subscribes; a round
  // trip after it waits for the handler's end.
  std::int64_t marks = 10;
  auto hears = [&] {
    EXPECT_TRUE(peer.round_trip(++marks));
    std::shared_lock lk(host().server->lock);
    return host().server->value.services.at("audio")->is_subscribed(id);
  };
  auto allow_audio = [&](bool on) {
    ASSERT_TRUE(cm.send(ipc::data::SwitchPermission{"audio", on}));
    ASSERT_TRUE(peer.expect([&](const jqb::Message& m) {
      return m.has_misc() && m.misc().has_permission_info() &&
             m.misc().permission_info().permission() == jqb::PermissionInfo::Audio &&
             m.misc().permission_info().enabled() == on;
    }));
  };
  auto call = [&](bool connect) {
    jqb::Message m;
    m.mutable_voice_call_request()->set_is_connect(connect);
    peer.send(m);
  };

  allow_audio(true);
  EXPECT_FALSE(hears()) << "no call runs";

  call(true);
  ASSERT_TRUE(cm.expect<ipc::data::VoiceCallIncoming>());
  ASSERT_TRUE(cm.send(ipc::data::VoiceCallResponse{true}));
  ASSERT_TRUE(peer.expect([](const jqb::Message& m) { return m.has_voice_call_response(); }));
  EXPECT_TRUE(hears());
  allow_audio(false);
  EXPECT_FALSE(hears());
  allow_audio(true);
  EXPECT_TRUE(hears()) << "audio allowed again during the call";

  call(false);
  EXPECT_FALSE(hears());
}

}  // namespace
}  // namespace servertest
