// The host connection's video requests over loopback: a desktop login on an
// Xvfb server with two screens, then the peer (this test, speaking the
// protocol) picks displays with capture_displays and switch_display and asks
// about them with message_query.
#include <gtest/gtest.h>

#include <thread>

#include "connection_test_util.h"
#include "scrap/common/vpxcodec.h"
#include "server/backends/display_list.h"
#include "server/services/display_service.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "test_support.h"
#include "video_test_util.h"

namespace servertest {
namespace {

class VideoConnection : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    cn::clear_registries_for_tests();
    xvfb_ = std::make_unique<testsupport::Xvfb>(std::vector<std::string>{"320x240x24", "256x192x24"});
    ASSERT_TRUE(xvfb_->ok());
    display_ = std::make_unique<testsupport::ScopedEnv>("DISPLAY", xvfb_->display());
    ASSERT_TRUE(cfg::Config::set_permanent_password("Secret-1"));
    host_ = std::make_unique<TestHost>();
  }
  void TearDown() override {
    peer_.reset();
    std::vector<std::unique_ptr<server::Service>> services;
    {
      std::unique_lock lk(host_->server->lock);
      for (auto& [name, s] : host_->server->value.services) services.push_back(std::move(s));
      host_->server->value.services.clear();
    }
    for (auto& s : services) s->join();
    services.clear();  // their subscribers' queues wake the host's runtime: gone first
    host_.reset();
    display_.reset();
    xvfb_.reset();
    cn::clear_registries_for_tests();
    ServerEnvTest::TearDown();
  }

  // A logged-in desktop session; returns the host's id of the connection.
  std::int32_t login(const std::function<void(jqb::LoginRequest&)>& fill = {}) {
    peer_ = std::make_unique<TestPeer>();
    EXPECT_TRUE(peer_->connect(host_->port()));
    const jqb::Hash hash = peer_->read_challenge();
    peer_->login(hash, "Secret-1", fill);
    auto res = peer_->login_response();
    EXPECT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
    if (res) {
      EXPECT_EQ(res->peer_info().displays_size(), 2);
    }
    EXPECT_TRUE(peer_->round_trip(1));
    std::shared_lock lk(host_->server->lock);
    return host_->server->value.connections.empty() ? 0 : host_->server->value.connections.begin()->first;
  }
  void misc(const std::function<void(jqb::Misc&)>& fill) {
    jqb::Message m;
    fill(*m.mutable_misc());
    peer_->send(m);
    ASSERT_TRUE(peer_->round_trip(++marks_));
  }
  bool watches(std::int32_t id, const std::string& name) {
    std::shared_lock lk(host_->server->lock);
    auto it = host_->server->value.services.find(name);
    return it != host_->server->value.services.end() && it->second->is_subscribed(id);
  }
  bool has_service(const std::string& name) {
    std::shared_lock lk(host_->server->lock);
    return host_->server->value.services.contains(name);
  }
  std::optional<jqb::Message> frame_of(int display) {
    return peer_->expect(
        [&](const jqb::Message& m) { return m.has_video_frame() && m.video_frame().display() == display; }, 20000);
  }

  std::unique_ptr<testsupport::Xvfb> xvfb_;
  std::unique_ptr<testsupport::ScopedEnv> display_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TestPeer> peer_;
  std::int64_t marks_ = 100;
};

TEST_F(VideoConnection, CaptureDisplaysChoosesWhatThePeerIsSent) {
  const std::int32_t id = login();
  ASSERT_NE(id, 0);
  EXPECT_TRUE(has_service("monitor0")) << "the desktop login makes the current display's service";
  EXPECT_FALSE(watches(id, "monitor0")) << "video is subscribed on request only";

  // add [1, 5]: 5 is past the two displays and is dropped with a warning.
  misc([](jqb::Misc& m) {
    m.mutable_capture_displays()->add_add(1);
    m.mutable_capture_displays()->add_add(5);
  });
  EXPECT_TRUE(logged("Ignore 1 invalid Monitor indices, available source count: 2"));
  EXPECT_TRUE(watches(id, "monitor1"));
  EXPECT_FALSE(watches(id, "monitor0"));
  auto frame = frame_of(1);
  ASSERT_TRUE(frame) << "no frame of display 1";
  EXPECT_TRUE(frame->video_frame().has_vp9s());

  // set [0, 1]: both; then sub [1] stops display 1 and keeps display 0.
  misc([](jqb::Misc& m) {
    m.mutable_capture_displays()->add_set(0);
    m.mutable_capture_displays()->add_set(1);
  });
  EXPECT_TRUE(watches(id, "monitor0"));
  EXPECT_TRUE(watches(id, "monitor1"));
  ASSERT_TRUE(frame_of(0)) << "no frame of display 0";
  misc([](jqb::Misc& m) { m.mutable_capture_displays()->add_sub(1); });
  EXPECT_TRUE(watches(id, "monitor0"));
  EXPECT_FALSE(watches(id, "monitor1"));

  // A list of nothing but invalid indices changes nothing.
  misc([](jqb::Misc& m) { m.mutable_capture_displays()->add_set(7); });
  EXPECT_TRUE(watches(id, "monitor0"));
}

TEST_F(VideoConnection, SwitchDisplayAndMessageQuery) {
  const std::int32_t id = login();
  ASSERT_NE(id, 0);
  misc([](jqb::Misc& m) { m.mutable_switch_display()->set_display(2); });
  EXPECT_TRUE(logged("Ignore switch to invalid Monitor index 2, available source count: 2"));
  EXPECT_FALSE(has_service("monitor2"));

  jqb::Message sw;
  sw.mutable_misc()->mutable_switch_display()->set_display(1);
  peer_->send(sw);
  auto told = peer_->expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_switch_display(); });
  ASSERT_TRUE(told);
  EXPECT_EQ(told->misc().switch_display().display(), 1);
  EXPECT_EQ(told->misc().switch_display().width(), 256);
  EXPECT_EQ(told->misc().switch_display().height(), 192);
  EXPECT_TRUE(watches(id, "monitor1"));
  EXPECT_FALSE(watches(id, "monitor0")) << "this peer never watched display 0";
  ASSERT_TRUE(frame_of(1));

  jqb::Message query;
  query.mutable_misc()->mutable_message_query()->set_switch_display(0);
  peer_->send(query);
  told = peer_->expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_switch_display(); });
  ASSERT_TRUE(told);
  EXPECT_EQ(told->misc().switch_display().display(), 0);
  EXPECT_EQ(told->misc().switch_display().width(), 320);
}

// A switch that names a size asks for the new display at that size: the
// change is recorded against the display's own size before it is tried
// (this screen has no such mode, so only the record shows it); a switch
// without a size, or back to the current display, asks for none.
TEST_F(VideoConnection, ASwitchThatNamesASizeAsksForItOnTheNewDisplay) {
  auto changes = [] {
    auto& changed = server::CHANGED_RESOLUTIONS();
    std::shared_lock lk(changed.lock);
    return changed.value;
  };
  {
    auto& changed = server::CHANGED_RESOLUTIONS();
    std::unique_lock lk(changed.lock);
    changed.value.clear();
  }
  ASSERT_NE(login(), 0);
  const auto displays = server::display_service::current_display_infos();
  ASSERT_EQ(displays.size(), 2u);
  auto switch_to = [&](std::int32_t display, std::int32_t w, std::int32_t h) {
    jqb::Message sw;
    auto* s = sw.mutable_misc()->mutable_switch_display();
    s->set_display(display);
    s->set_width(w);
    s->set_height(h);
    peer_->send(sw);
    return peer_->expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_switch_display(); });
  };
  ASSERT_TRUE(switch_to(1, 0, 0));
  EXPECT_TRUE(changes().empty()) << "a switch without a size changes none";
  ASSERT_TRUE(switch_to(0, 200, 150));
  const auto recorded = changes();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded.begin()->first, displays[0].name());
  EXPECT_EQ(recorded.begin()->second.first, (server::ResolutionSize{320, 240}));
  EXPECT_EQ(recorded.begin()->second.second, (server::ResolutionSize{200, 150}));
  auto& changed = server::CHANGED_RESOLUTIONS();
  std::unique_lock lk(changed.lock);
  changed.value.clear();
}

// The viewer's quality and frame rate, from the login's options and from a
// later option message, reach the quality controller and the running
// encoder.
TEST_F(VideoConnection, ViewerQualityAndFrameRateReachTheEncoder) {
  auto qos = [](auto f) {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    return f(q.value);
  };
  const std::int32_t id = login([](jqb::LoginRequest& lr) {
    lr.mutable_option()->set_custom_image_quality(500 << 8);  // ratio 10
    lr.mutable_option()->set_custom_fps(60);
  });
  ASSERT_NE(id, 0);
  ASSERT_TRUE(qos([&](server::video_qos::VideoQos& q) { return q.user(id) != nullptr; }));
  EXPECT_EQ(qos([&](server::video_qos::VideoQos& q) { return q.user(id)->custom_fps; }), 60u);
  EXPECT_EQ(qos([](server::video_qos::VideoQos& q) { return q.latest_quality().kind; }),
            server::video_qos::QualityKind::Custom);
  EXPECT_FLOAT_EQ(qos([](server::video_qos::VideoQos& q) { return q.ratio(); }), 10.f);

  misc([](jqb::Misc& m) { m.mutable_capture_displays()->add_set(0); });
  ASSERT_TRUE(frame_of(0)) << "no frame of display 0";
  const auto bitrate_at = [](float ratio) { return scrap::vpxcodec::rate_control(ratio, 320, 240).target_bitrate; };
  EXPECT_EQ(qos([](server::video_qos::VideoQos& q) { return q.bitrate(); }), bitrate_at(10.f))
      << "the encoder starts at the viewer's ratio";

  misc([](jqb::Misc& m) {
    m.mutable_option()->set_image_quality(jqb::Best);
    m.mutable_option()->set_custom_fps(120);
  });
  EXPECT_EQ(qos([&](server::video_qos::VideoQos& q) { return q.user(id)->custom_fps; }), 120u);
  EXPECT_FLOAT_EQ(qos([](server::video_qos::VideoQos& q) { return q.ratio(); }), 1.5f);
  // The running encoder takes the new ratio on its next pass.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return qos([](server::video_qos::VideoQos& q) { return q.bitrate(); }) == bitrate_at(1.5f); }, 10s,
      20ms));
}

// A viewer behind a full link: its answers to the host's delay tests come
// back late, as they do when the stream's bytes queue ahead of them. The host
// lowers the running encoder's bitrate within a few reports (the tests come
// about once a second), and raises it again once the answers are prompt. The
// viewer answers each test itself after a hold, which is what a queue adds.
TEST_F(VideoConnection, LateDelayAnswersLowerTheBitrateAndPromptOnesRaiseIt) {
  auto qos = [](auto f) {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    return f(q.value);
  };
  auto bitrate = [&] { return qos([](server::video_qos::VideoQos& q) { return q.bitrate(); }); };
  const std::int32_t id = login();
  ASSERT_NE(id, 0);
  videotest::Painter painter(xvfb_->display());
  misc([](jqb::Misc& m) { m.mutable_capture_displays()->add_set(0); });
  ASSERT_TRUE(frame_of(0)) << "no frame of display 0";

  // The host keeps one test out at a time: the ones the login skipped are
  // answered first, then each as it comes, `hold` after it arrived, until
  // `done` or `limit` answers. Returns the answers it took.
  std::optional<jqb::Message> pending;
  for (const auto& m : peer_->skipped) {
    if (m.has_test_delay() && !m.test_delay().from_client()) pending = m;
  }
  // The host's connection runs on the test's clock: each second of it
  // brings a test, and the hold is added to the clock before the answer, so
  // the host measures it exactly. The controller's own pacing is real time,
  // so the clock moves a second per real second.
  // With `every` 2 only every other answer is held: a link that carries
  // the stream in bursts, each large frame delaying the test behind it.
  auto answer = [&](std::chrono::milliseconds hold, const std::function<bool()>& done, int limit, int every = 1) {
    auto last_tick = std::chrono::steady_clock::now();
    const auto give_up = last_tick + std::chrono::seconds(20 * limit);  // a host that stops testing
    for (int answers = 0; answers < limit && std::chrono::steady_clock::now() < give_up;) {
      auto n = peer_->next(20);
      if (n.ended) return limit + 1;
      if (n.msg && n.msg->has_test_delay() && !n.msg->test_delay().from_client()) pending = std::move(n.msg);
      if (pending) {
        if (answers % every == 0) host_->clock->advance(hold);
        peer_->send(*pending);
        pending.reset();
        ++answers;
        if (done()) return answers;
      } else if (std::chrono::steady_clock::now() - last_tick >= 1s) {
        last_tick = std::chrono::steady_clock::now();
        host_->clock->advance(1s);
      }
    }
    return limit + 1;
  };

  // Prompt answers: the floor delay of this link, and the encoder at the
  // viewer's quality.
  int warm = 0;
  ASSERT_EQ(answer(0ms, [&] { return ++warm == 4; }, 4), 4) << "the host stopped sending delay tests";
  const std::uint32_t full = bitrate();
  ASSERT_GT(full, 0u);

  // 300 ms late: a queue of a third of a second. Five reports are about 5 s;
  // the controller paces itself in real time, so on a loaded machine it may
  // take an answer or two more than it would on an idle one (the old rules
  // never lowered it at all).
  const int lowered = answer(300ms, [&] { return bitrate() < full; }, 7);
  EXPECT_LE(lowered, 7) << "the bitrate stayed at " << bitrate() << " with every delay test 300 ms late";
  const std::uint32_t low = bitrate();

  const int raised = answer(0ms, [&] { return bitrate() > low; }, 7);
  EXPECT_LE(raised, 7) << "the bitrate stayed at " << bitrate() << " once the delay tests were answered at once";

  // Every other test 450 ms late, the one after it prompt: no two late
  // answers in a row, yet the link is full whenever a large frame is on it.
  const std::uint32_t high = bitrate();
  const int bursts = answer(450ms, [&] { return bitrate() < high; }, 8, 2);
  EXPECT_LE(bursts, 8) << "the bitrate stayed at " << bitrate() << " with every other delay test 450 ms late";
  (void)id;
}

// A viewer behind a thin link that it takes the stream through slowly (this
// test reads at 20 kB/s): the host's writes wait for it. The host's clock
// stands, so no delay test comes and none is overdue: the host lowers the
// stream on its own writes alone, its quality or, where a lower quality
// gives no smaller frames, its frame rate. Once the viewer takes everything
// and answers the delay tests at once, the stream comes back up.
TEST_F(VideoConnection, WritesWaitingOnAThinLinkLowerTheStreamAndItComesBack) {
  auto qos = [](auto f) {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    return f(q.value);
  };
  // The stream's rate as the controller sets it: the bitrate and frame rate.
  auto rate = [&] {
    return qos([](server::video_qos::VideoQos& q) { return std::pair{q.bitrate(), q.fps()}; });
  };
  // What the controller and the video run did, for a failure's message:
  // their last lines.
  testsupport::LogCapture logs;
  auto story = [&] {
    std::vector<std::string> kept;
    for (auto& l : logs.lines()) {
      if (l.find("qos_trace") != std::string::npos || l.find("switch") != std::string::npos ||
          l.find("quality") != std::string::npos || l.find("video service") != std::string::npos)
        kept.push_back(std::move(l));
    }
    std::string out = "\n" + std::to_string(kept.size()) + " lines of the controller and the run, the last:\n";
    for (std::size_t i = kept.size() > 60 ? kept.size() - 60 : 0; i < kept.size(); ++i) out += kept[i] + "\n";
    return out;
  };
  // A high custom quality: a stream of some 1 Mbit/s, far more than the
  // link takes.
  const std::int32_t id = login([](jqb::LoginRequest& lr) { lr.mutable_option()->set_custom_image_quality(500 << 8); });
  ASSERT_NE(id, 0);
  peer_->lift_frame_limit();
  videotest::PaintLoop noise(xvfb_->display(), 5ms, [d = xvfb_->display()](xcb_connection_t*, int step) {
    std::vector<std::uint8_t> bgra(320 * 240 * 4);
    std::uint32_t x = 0x9E3779B9u * std::uint32_t(step + 1);
    for (auto& b : bgra) {
      x = x * 1664525u + 1013904223u;
      b = std::uint8_t(x >> 24);
    }
    videotest::put_root_image(d, bgra, 320, 240);
  });
  misc([](jqb::Misc& m) { m.mutable_capture_displays()->add_set(0); });
  ASSERT_TRUE(frame_of(0)) << "no frame of display 0" << story();
  // The common rate is set on the run's first tick.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return qos([](server::video_qos::VideoQos& q) {
          auto it = q.displays().find("monitor0");
          return it != q.displays().end() && it->second.last_tick.has_value();
        });
      },
      20s, 20ms))
      << story();
  const auto [full_bitrate, full_fps] = rate();
  // The host keeps one delay test out at a time: the one out is answered
  // once the viewer takes the stream again, and with it each one after.
  auto is_probe = [](const std::optional<jqb::Message>& m) {
    return m && m->has_test_delay() && !m->test_delay().from_client();
  };
  std::optional<jqb::Message> probe;
  for (const auto& m : peer_->skipped) {
    if (is_probe(m)) probe = m;
  }
  ASSERT_GT(full_bitrate, 0u);
  auto lower = [&] {
    const auto [b, f] = rate();
    return b < full_bitrate || f < full_fps;
  };

  // Reads at `bytes_per_s`, answering no delay test, until `done`.
  auto read_at = [&](double bytes_per_s, const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    double taken = 0;
    while (std::chrono::steady_clock::now() - start < 60s) {
      auto n = peer_->next(1000);
      if (n.ended) return false;
      if (n.msg) taken += double(n.msg->ByteSizeLong());
      if (is_probe(n.msg)) probe = std::move(n.msg);
      if (done()) return true;
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(taken / bytes_per_s)));
    }
    return false;
  };
  ASSERT_TRUE(read_at(20'000, lower)) << "the stream stayed at " << full_bitrate << " kbit/s and " << full_fps
                                      << " fps while the viewer took 20 kB/s" << story();
  EXPECT_TRUE(qos([](server::video_qos::VideoQos& q) { return q.link_full(); })) << story();
  const auto [low_bitrate, low_fps] = rate();

  // Everything taken at once, each delay test answered as it comes, a
  // second of the host's clock per real second. The writes of the link's
  // last moments may still cut the stream once the clock moves (the
  // backlog drains, the samples of the wait come in): it comes back from
  // the lowest it went to.
  auto last_tick = std::chrono::steady_clock::now();
  const auto give_up = last_tick + 60s;
  std::uint32_t lowest_bitrate = low_bitrate, lowest_fps = low_fps;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < give_up) {
    auto n = peer_->next(20);
    ASSERT_FALSE(n.ended) << story();
    if (is_probe(n.msg)) probe = std::move(n.msg);
    if (probe) {
      peer_->send(*probe);
      probe.reset();
    }
    if (std::chrono::steady_clock::now() - last_tick >= 1s) {
      last_tick = std::chrono::steady_clock::now();
      host_->clock->advance(1s);
    }
    const auto [b, f] = rate();
    up = b > lowest_bitrate || f > lowest_fps;
    lowest_bitrate = std::min(lowest_bitrate, b);
    lowest_fps = std::min(lowest_fps, f);
  }
  EXPECT_TRUE(up) << "the stream stayed at " << lowest_bitrate << " kbit/s and " << lowest_fps
                  << " fps on a link that takes it all" << story();
  (void)id;
}

}  // namespace
}  // namespace servertest
