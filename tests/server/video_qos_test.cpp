// The video quality controller on a manual clock: the common frame rate,
// slow start, braking on overdue delay tests, cuts on bad reports and the
// quality ratio.
#include <gtest/gtest.h>

#include <memory>

#include "message.pb.h"
#include "server/services/video_qos.h"
#include "vexo_common/clock.h"

namespace {

using namespace std::chrono_literals;
using server::video_qos::QualityKind;
using server::video_qos::VideoQos;

class VideoQosTest : public ::testing::Test {
 protected:
  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
  std::string abr = "Y";
  VideoQos qos{clock, [this](const std::string& key) { return key == "enable-abr" ? abr : std::string(); }};

  // Opens a viewer and lets the 1 s start-up cap pass.
  void open(std::int32_t id) {
    qos.on_connection_open(id);
    clock->advance(1100ms);
  }
  std::uint32_t user_fps(std::int32_t id) { return qos.user(id)->fps.value_or(0); }
  // Opens a viewer and takes it through slow start with two reports of
  // `delay` ms; its rate then.
  std::uint32_t open_past_slow_start(std::int32_t id, std::uint32_t delay) {
    open(id);
    qos.user_network_delay(id, delay);
    qos.user_network_delay(id, delay);
    return user_fps(id);
  }
};

TEST_F(VideoQosTest, CommonFrameRateIsTheSlowestViewerAndNewViewersStartAt15) {
  EXPECT_EQ(qos.fps(), 30u);
  qos.update_fps();
  EXPECT_EQ(qos.fps(), 15u) << "no viewer";

  qos.on_connection_open(1);
  qos.user_custom_fps(1, 60);
  for (int i = 0; i < 4; ++i) qos.user_network_delay(1, 20);
  EXPECT_GT(user_fps(1), 15u);
  EXPECT_EQ(qos.fps(), 15u) << "a viewer younger than 1 s caps the rate";
  clock->advance(1s);
  qos.update_fps();
  EXPECT_EQ(qos.fps(), user_fps(1));

  open(2);
  qos.update_fps();
  EXPECT_EQ(qos.fps(), 15u) << "the new viewer has no rate of its own yet: 15";
  qos.on_connection_close(2);
  EXPECT_EQ(qos.fps(), user_fps(1));
}

TEST_F(VideoQosTest, SlowStartGoesFrom15To30OnTheSecondGoodReport) {
  open(1);
  qos.user_network_delay(1, 20);
  EXPECT_EQ(user_fps(1), 16u) << "first report: the normal step";
  EXPECT_EQ(qos.user(1)->slow_start, 1);
  qos.user_network_delay(1, 20);
  EXPECT_EQ(user_fps(1), 30u) << "second report doubles, limited to the target";
  EXPECT_EQ(qos.user(1)->slow_start, 255);
  EXPECT_EQ(qos.fps(), 30u);
}

TEST_F(VideoQosTest, TargetIsTheLowerOfCustomAndAutoAdjustFps) {
  open(1);
  qos.user_custom_fps(1, 60);
  qos.user_auto_adjust_fps(1, 24);
  qos.user_auto_adjust_fps(1, 0);
  qos.user_auto_adjust_fps(1, 121);
  qos.user_custom_fps(1, 500);
  EXPECT_EQ(qos.user(1)->auto_adjust_fps, 24u);
  EXPECT_EQ(qos.user(1)->custom_fps, 60u);
  for (int i = 0; i < 10; ++i) qos.user_network_delay(1, 20);
  EXPECT_EQ(user_fps(1), 24u);
  qos.user_auto_adjust_fps(99, 10);  // unknown viewer: nothing
  EXPECT_EQ(qos.user(99), nullptr);
}

TEST_F(VideoQosTest, OverdueDelayTestHalvesTheRatePerSecond) {
  ASSERT_EQ(open_past_slow_start(1, 20), 30u);

  qos.user_delay_response_elapsed(1, 2000);
  EXPECT_EQ(user_fps(1), 30u) << "2 s is not overdue yet";
  qos.user_delay_response_elapsed(1, 2500);
  EXPECT_EQ(user_fps(1), 15u);
  EXPECT_EQ(qos.user(1)->brake_fps, 30u);
  EXPECT_EQ(qos.user(1)->restore_fps, 30u);
  qos.user_delay_response_elapsed(1, 3000);
  EXPECT_EQ(user_fps(1), 7u);
  qos.user_delay_response_elapsed(1, 4000);
  EXPECT_EQ(user_fps(1), 5u) << "30 >> 3 is below 5: 5";
  qos.user_delay_response_elapsed(1, 7000);
  EXPECT_EQ(user_fps(1), 5u) << "at 1/32 of 30, but not below 5";
  EXPECT_EQ(qos.fps(), 5u);
  EXPECT_EQ(qos.user(1)->timeouts, 4);

  // The answer ends the brake: the report after it is not a slow-start one.
  qos.user_network_delay(1, 20);
  EXPECT_FALSE(qos.user(1)->brake_fps.has_value());
  EXPECT_EQ(qos.user(1)->timeouts, 0);
}

TEST_F(VideoQosTest, OverdueTestNeverRaisesALowTarget) {
  open(1);
  qos.user_custom_fps(1, 3);
  qos.user_delay_response_elapsed(1, 9000);
  EXPECT_EQ(user_fps(1), 3u) << "a target below 5 is kept";
}

TEST_F(VideoQosTest, VeryLateReportCutsTheRateByHalf) {
  ASSERT_EQ(open_past_slow_start(1, 10), 30u);
  qos.user_network_delay(1, 2000);
  EXPECT_EQ(user_fps(1), 15u);
  EXPECT_EQ(qos.user(1)->restore_fps, 30u);
  EXPECT_EQ(qos.user(1)->bad_streak, 1u);
}

TEST_F(VideoQosTest, DelaysBelow10MsCountAs10AndTheExcellentZoneEndsAbove50) {
  open(1);
  qos.user_network_delay(1, 3);
  EXPECT_EQ(qos.user(1)->base_delay, 10u);
  EXPECT_EQ(qos.user(1)->excellent_count, 1u);
  qos.user_network_delay(1, 110);  // average (10 + 110) / 2 - 10 = 50
  EXPECT_EQ(qos.user(1)->excellent_count, 1u) << "exactly 50 keeps the count";

  open(2);
  qos.user_network_delay(2, 10);
  qos.user_network_delay(2, 112);  // average 61 - 10 = 51
  EXPECT_EQ(qos.user(2)->excellent_count, 0u);
}

TEST_F(VideoQosTest, ImageQualitySetsTheRatio) {
  open(1);
  qos.user_image_quality(1, 0, 0x3200);
  EXPECT_EQ(qos.latest_quality().kind, QualityKind::Custom);
  EXPECT_FLOAT_EQ(qos.ratio(), 1.0f);
  clock->advance(10ms);
  qos.user_image_quality(1, 0, 0x0500);
  EXPECT_FLOAT_EQ(qos.ratio(), 0.2f) << "0.1 clamped to 0.2";
  clock->advance(10ms);
  open(2);
  qos.user_image_quality(2, 4, 0);
  EXPECT_EQ(qos.latest_quality().kind, QualityKind::Best) << "the latest change wins";
  EXPECT_FLOAT_EQ(qos.ratio(), 1.5f);
  qos.user_image_quality(77, 2, 0);  // unknown viewer
  EXPECT_FLOAT_EQ(qos.ratio(), 1.5f);
}

// A viewer's option message: which fields reach the controller, and how.
TEST_F(VideoQosTest, OptionMessagesSetQualityAndFrameRate) {
  struct Case {
    const char* what;
    jqb::ImageQuality quality;
    std::int32_t custom;
    std::int32_t fps;
    std::optional<QualityKind> kind;  // none: the viewer's quality stays unset
    float ratio;
    std::optional<std::uint32_t> custom_fps;
  };
  const Case cases[] = {
      {"nothing set", jqb::NotSet, 0, 0, std::nullopt, 0.67f, std::nullopt},
      {"negative custom quality", jqb::NotSet, -5, 0, std::nullopt, 0.67f, std::nullopt},
      {"best", jqb::Best, 0, 0, QualityKind::Best, 1.5f, std::nullopt},
      {"balanced ignores the custom value", jqb::Balanced, 500 << 8, 0, QualityKind::Balanced, 0.67f, std::nullopt},
      {"low", jqb::Low, 0, 0, QualityKind::Low, 0.5f, std::nullopt},
      {"custom 4 names best", jqb::NotSet, 4, 0, QualityKind::Best, 1.5f, std::nullopt},
      {"custom ratio 10", jqb::NotSet, 500 << 8, 0, QualityKind::Custom, 10.f, std::nullopt},
      {"custom ratio clamped to 40", jqb::NotSet, 4095 << 8, 0, QualityKind::Custom, 40.f, std::nullopt},
      {"60 fps", jqb::NotSet, 0, 60, std::nullopt, 0.67f, 60u},
      {"120 fps", jqb::NotSet, 0, 120, std::nullopt, 0.67f, 120u},
      {"121 fps is ignored", jqb::NotSet, 0, 121, std::nullopt, 0.67f, std::nullopt},
  };
  for (const auto& c : cases) {
    VideoQos fresh{clock, [](const std::string&) { return std::string(); }};
    fresh.on_connection_open(1);
    jqb::OptionMessage o;
    o.set_image_quality(c.quality);
    o.set_custom_image_quality(c.custom);
    o.set_custom_fps(c.fps);
    server::video_qos::apply_user_options(fresh, 1, o);
    const auto* u = fresh.user(1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->quality.has_value(), c.kind.has_value()) << c.what;
    if (c.kind && u->quality) {
      EXPECT_EQ(u->quality->first.kind, *c.kind) << c.what;
    }
    EXPECT_FLOAT_EQ(fresh.ratio(), c.ratio) << c.what;
    EXPECT_EQ(u->custom_fps, c.custom_fps) << c.what;
    server::video_qos::apply_user_options(fresh, 2, o);  // not a viewer: nothing
    EXPECT_EQ(fresh.user(2), nullptr);
  }
}

TEST_F(VideoQosTest, ViewerAsking60FpsGetsThereOnGoodReports) {
  open(1);
  jqb::OptionMessage o;
  o.set_custom_fps(60);
  server::video_qos::apply_user_options(qos, 1, o);
  for (int i = 0; i < 8; ++i) {
    qos.user_network_delay(1, 20);
    clock->advance(1s);
  }
  qos.update_fps();
  EXPECT_EQ(qos.fps(), 60u);
  EXPECT_EQ(qos.spf(), std::chrono::nanoseconds(1'000'000'000 / 60));
}

TEST_F(VideoQosTest, ViewerInTroubleLowersTheRatioOnTheTick) {
  qos.new_display("monitor0");
  qos.set_encoder_info("monitor0", true, 1000);
  open(1);
  qos.user_delay_response_elapsed(1, 2500);
  qos.user_delay_response_elapsed(1, 3500);  // two time-outs, average excess 3000
  clock->advance(3s);
  qos.tick("monitor0", 10);
  EXPECT_NEAR(qos.ratio(), 0.67f * 0.8f, 1e-4);
  EXPECT_TRUE(qos.user(1)->bitrate_reduced);
  EXPECT_EQ(qos.user(1)->reduce_wait, 0);
  EXPECT_EQ(qos.displays().at("monitor0").frames, 0u);

  // An encoder that cannot change quality: the ratio follows the quality.
  qos.set_encoder_info("monitor0", false, 1000);
  qos.tick("monitor0", 1);
  EXPECT_FLOAT_EQ(qos.ratio(), 0.67f);
}

// A link that carries the stream in bursts: every other delay test waits
// behind a large frame, the one after it finds the link empty. Two bad
// reports of the last three are trouble: the ratio goes down on the report
// and on the tick, and comes back once the reports are good again.
TEST_F(VideoQosTest, AlternatingLateReportsLowerTheRatio) {
  qos.new_display("monitor0");
  qos.set_encoder_info("monitor0", true, 1389);
  open_past_slow_start(1, 80);
  clock->advance(3s);
  const float start = qos.ratio();
  for (int i = 0; i < 3; ++i) {
    qos.user_network_delay(1, 520);
    qos.user_network_delay(1, 82);
  }
  qos.user_network_delay(1, 520);
  EXPECT_LT(qos.ratio(), start) << "late, prompt, late: a reduction on the report";
  const float lowered = qos.ratio();
  clock->advance(3s);
  qos.tick("monitor0", 30);
  EXPECT_LT(qos.ratio(), lowered) << "still alternating: the tick lowers it again";

  for (int i = 0; i < 3; ++i) qos.user_network_delay(1, 82);
  const float low = qos.ratio();
  clock->advance(3s);
  qos.tick("monitor0", 30);
  EXPECT_GT(qos.ratio(), low) << "prompt reports: the ratio climbs back";
}

// A stream that just fits the link: each delay test finds a queue of 90 ms,
// below the bad mark. Three such reports (their average with the one
// before) lower the quality while it can go
// down, then cost the frame rate a sixth; neither grows while the queue
// stands, and once the queue is gone the rate grows by one with each
// report that finds the link empty.
TEST_F(VideoQosTest, AStandingQueueLowersTheQualityThenTheFrameRate) {
  qos.new_display("monitor0");
  qos.set_encoder_info("monitor0", true, 1389);
  ASSERT_EQ(open_past_slow_start(1, 80), 30u);
  clock->advance(3s);
  const float start = qos.ratio();
  // The first counts half: the average of the last two is what is weighed.
  for (int i = 0; i < 4; ++i) qos.user_network_delay(1, 170);
  EXPECT_LT(qos.ratio(), start) << "the quality can still go down: it does";
  EXPECT_EQ(user_fps(1), 30u);
  EXPECT_TRUE(qos.link_full());

  // An encoder whose quality is fixed: the frame rate gives way instead.
  qos.set_encoder_info("monitor0", false, 1389);
  qos.user_network_delay(1, 170);
  EXPECT_EQ(user_fps(1), 25u) << "the queue has stood three reports: a sixth less";
  for (int i = 0; i < 2; ++i) qos.user_network_delay(1, 170);
  EXPECT_EQ(user_fps(1), 25u);
  qos.user_network_delay(1, 170);
  EXPECT_EQ(user_fps(1), 21u) << "three more: another sixth";
  qos.user_network_delay(1, 82);
  EXPECT_EQ(user_fps(1), 21u) << "the average still shows some queue: no growth";
  qos.user_network_delay(1, 82);
  EXPECT_EQ(user_fps(1), 22u) << "the link is found empty: one more";
  qos.user_network_delay(1, 82);
  EXPECT_EQ(user_fps(1), 23u) << "one a report, not back to where the link filled";
}

// A busy screen at the coarsest quantizer: its frames come to several times
// the encoder's bitrate, so a lower ratio would not shorten the queue. The
// bad reports cut the frame rate, one report sooner than at the ratio's
// floor.
TEST_F(VideoQosTest, FramesFarOverTheBitrateCutTheFrameRateInstead) {
  qos.new_display("monitor0");
  qos.set_encoder_info("monitor0", true, 1389);
  ASSERT_EQ(open_past_slow_start(1, 80), 30u);
  qos.tick("monitor0", 30, 0);
  clock->advance(1100ms);
  qos.tick("monitor0", 30, 1389 * 1000 / 8);  // its bitrate: no overshoot
  EXPECT_FALSE(qos.encoder_overshoots());
  clock->advance(1100ms);
  qos.tick("monitor0", 30, 600'000);  // 4.4 Mbit/s
  EXPECT_TRUE(qos.encoder_overshoots());
  const float ratio = qos.ratio();
  qos.user_network_delay(1, 500);
  EXPECT_EQ(user_fps(1), 30u);
  qos.user_network_delay(1, 500);
  EXPECT_EQ(user_fps(1), 24u) << "two bad reports and no quality to give: a fifth less";
  EXPECT_FLOAT_EQ(qos.ratio(), ratio) << "no reduction on the reports";

}

// The host's own writes to a viewer: waiting most of the time, the link is
// full and the stream is lowered on the measurement itself, the quality
// first, a cut a second at most, then the frame rate once the quality is at
// its floor. While the writes still wait a third of the time neither grows on
// good delay reports; once the measurements stop (a still screen) they do.
TEST_F(VideoQosTest, WritesWaitingForAFullLinkLowerTheStreamAtOnce) {
  qos.new_display("monitor0");
  qos.set_encoder_info("monitor0", true, 1389);
  ASSERT_EQ(open_past_slow_start(1, 80), 30u);
  const float start = qos.ratio();
  qos.user_send_busy(1, 0.1f, 4000);
  EXPECT_FLOAT_EQ(qos.ratio(), start) << "writes with room: nothing changes";
  EXPECT_FALSE(qos.link_full());

  qos.user_send_busy(1, 0.95f, 4000);
  EXPECT_NEAR(qos.ratio(), start * 0.7f, 1e-4) << "a full link: the quality goes down at once";
  EXPECT_TRUE(qos.link_full());
  EXPECT_EQ(user_fps(1), 30u);
  qos.user_send_busy(1, 0.95f, 4000);
  EXPECT_NEAR(qos.ratio(), start * 0.7f, 1e-4) << "the next cut waits for this one to show";

  // Down to the ratio's floor, a second at a time; then the frame rate.
  for (int i = 0; i < 8 && user_fps(1) == 30u; ++i) {
    clock->advance(1s);
    qos.user_send_busy(1, 0.95f, 4000);
  }
  EXPECT_EQ(user_fps(1), 23u) << "the quality at its floor: a quarter fewer frames";
  const float floor = qos.ratio();
  EXPECT_LT(floor, start * 0.7f * 0.7f);

  // Waiting a third of the time: good delay reports and the tick raise
  // nothing.
  qos.user_send_busy(1, 0.3f, 4000);
  for (int i = 0; i < 4; ++i) qos.user_network_delay(1, 82);
  clock->advance(3s);
  qos.user_send_busy(1, 0.3f, 4000);
  qos.tick("monitor0", 30);
  EXPECT_EQ(user_fps(1), 23u);
  EXPECT_FLOAT_EQ(qos.ratio(), floor);

  // No measurement for a while: the delay reports rule again.
  clock->advance(3s);
  for (int i = 0; i < 3; ++i) qos.user_network_delay(1, 82);
  qos.tick("monitor0", 30);
  EXPECT_GT(user_fps(1), 23u);
  EXPECT_GT(qos.ratio(), floor);

  qos.user_send_busy(7, 1.f, 10);  // an unknown viewer: ignored
}

// After a cut the rate goes back at once only once the reports have been
// good for a while; right after the late ones it grows step by step.
TEST_F(VideoQosTest, TheRateComesBackAtOnceOnlyAfterAQuietSpell) {
  ASSERT_EQ(open_past_slow_start(1, 80), 30u);
  qos.user_network_delay(1, 1200);
  ASSERT_EQ(user_fps(1), 15u) << "a very late report halves the rate";
  // The first one's average with the late one still shows a queue; the
  // next two are the good streak that brings the rate back.
  for (int i = 0; i < 3; ++i) qos.user_network_delay(1, 82);
  EXPECT_GT(user_fps(1), 15u);
  EXPECT_LT(user_fps(1), 20u) << "good reports right after a late one: no jump back to 30";
  for (int i = 0; i < 5; ++i) qos.user_network_delay(1, 82);
  EXPECT_EQ(user_fps(1), 30u) << "eight good reports: back to the rate before the cut";
}

TEST_F(VideoQosTest, LastViewerLeavingResetsEverything) {
  abr = "N";
  qos.new_display("monitor0");
  qos.set_encoder_info("monitor0", true, 900);
  open(1);
  EXPECT_FALSE(qos.abr_enabled());
  qos.user_record(1, true);
  EXPECT_TRUE(qos.need_record());
  qos.on_connection_close(1);
  EXPECT_TRUE(qos.displays().empty());
  EXPECT_EQ(qos.fps(), 30u);
  EXPECT_FLOAT_EQ(qos.ratio(), 0.67f);
  EXPECT_EQ(qos.bitrate(), 0u);
  EXPECT_TRUE(qos.abr_enabled());
  EXPECT_FALSE(qos.need_record());
}

TEST_F(VideoQosTest, SecondsPerFrameFollowsTheRate) {
  EXPECT_EQ(qos.spf(), std::chrono::nanoseconds(1'000'000'000 / 30));
  open(1);
  qos.user_custom_fps(1, 10);
  qos.update_fps();
  EXPECT_EQ(qos.spf(), 100ms);
}

}  // namespace
