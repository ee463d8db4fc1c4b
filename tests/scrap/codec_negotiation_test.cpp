// Codec negotiation across peers, the hardware codec record and the codec
// thread count.
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "scrap/common/codec.h"
#include "scrap/common/free_cores.h"
#include "scrap/common/codec_speed.h"
#include "scrap/common/hwcodec.h"
#include "test_support.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace {

using namespace scrap::codec;
using scrap::hwcodec::CodecInfo;
using scrap::hwcodec::HwCodecConfig;
using scrap::hwcodec::HwCodecFormat;
using scrap::hwcodec::HwDeviceType;

constexpr uint64_t GiB = uint64_t(1) << 30;

// Points the negotiation at a meminfo file and an option table of the test.
class Negotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mem_total(16 * GiB);
    HostProbe p;
    p.meminfo = dir_ / "meminfo";
    p.option = [this](const std::string& key) {
      std::lock_guard g(lock_);
      auto it = options_.find(key);
      return it == options_.end() ? std::string() : it->second;
    };
    p.store = [this](const std::string& key, const std::string& value) { set_option(key, value); };
    set_host_probe(p);
  }
  void TearDown() override {
    clear_encode_speeds();
    set_asked_frame_rate(30);
    set_link_full(false);
    for (int id : ids_) Encoder::update(EncodingUpdate::remove(id));
    scrap::hwcodec::set_hwcodec_config("{}");
    set_host_probe(HostProbe{});
  }
  void set_mem_total(uint64_t bytes) {
    testsupport::write_file(dir_ / "meminfo", "MemTotal:       " + std::to_string(bytes / 1024) +
                                                  " kB\nMemFree:         1000 kB\nMemAvailable:    1000 kB\n");
  }
  void set_option(const std::string& k, const std::string& v) {
    std::lock_guard g(lock_);
    options_[k] = v;
  }
  void peer(int id, const std::string& abilities, jqb::SupportedDecoding::PreferCodec prefer) {
    jqb::SupportedDecoding d;
    d.set_ability_vp9(1);
    d.set_ability_vp8(abilities.find("vp8") != std::string::npos);
    d.set_ability_av1(abilities.find("av1") != std::string::npos);
    d.set_ability_h264(abilities.find("h264") != std::string::npos);
    d.set_ability_h265(abilities.find("h265") != std::string::npos);
    d.set_prefer(prefer);
    ids_.push_back(id);
    Encoder::update(EncodingUpdate::update(id, d));
  }

  testsupport::TempDir dir_;
  std::mutex lock_;
  std::map<std::string, std::string> options_;
  std::vector<int> ids_;
};

using P = jqb::SupportedDecoding;

struct VoteCase {
  const char* name;
  std::vector<std::pair<std::string, P::PreferCodec>> peers;  // abilities, vote; ids 1, 2, ...
  CodecFormat expect;
};

TEST_F(Negotiation, VotesOfSeveralPeers) {
  const std::vector<VoteCase> cases = {
      {"no peers", {}, CodecFormat::VP9},
      {"one peer, no vote", {{"vp8 av1", P::Auto}}, CodecFormat::AV1},
      {"AV1 for all, AV1 votes", {{"vp8 av1", P::AV1}, {"av1", P::AV1}}, CodecFormat::AV1},
      {"a peer without AV1 voids the AV1 votes", {{"av1", P::AV1}, {"av1", P::AV1}, {"vp8", P::Auto}},
       CodecFormat::VP9},
      {"VP8 vote counts only when all decode VP8", {{"vp8", P::VP8}, {"", P::Auto}}, CodecFormat::VP9},
      {"majority wins", {{"vp8", P::VP8}, {"vp8", P::VP9}, {"vp8", P::VP8}}, CodecFormat::VP8},
      {"tie goes to the first in table order", {{"vp8", P::VP8}, {"vp8", P::VP9}}, CodecFormat::VP8},
      {"tie, other order", {{"vp8", P::VP9}, {"vp8", P::VP8}}, CodecFormat::VP9},
      {"H264 vote without a hardware encoder does not count", {{"h264", P::H264}}, CodecFormat::VP9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int id = 1;
    for (const auto& [ab, vote] : c.peers) peer(id++, ab, vote);
    EXPECT_EQ(Encoder::negotiated_format(), c.expect);
    for (int i = 1; i < id; ++i) Encoder::update(EncodingUpdate::remove(i));
    EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9) << "an empty table goes back to VP9";
  }
}

TEST_F(Negotiation, UsableEncodingAndNewOnlyVp9) {
  peer(1, "vp8 av1", P::AV1);
  auto usable = Encoder::usable_encoding();
  ASSERT_TRUE(usable);
  EXPECT_TRUE(usable->vp8());
  EXPECT_TRUE(usable->av1());
  EXPECT_FALSE(usable->has_i444());
  ids_.push_back(2);
  Encoder::update(EncodingUpdate::new_only_vp9(2));
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  usable = Encoder::usable_encoding();
  EXPECT_FALSE(usable->vp8());
  EXPECT_FALSE(usable->av1());
}

TEST_F(Negotiation, Av1TestOptionAffectsOnlyTheDefault) {
  set_option("av1-test", "N");
  peer(1, "av1", P::Auto);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  peer(2, "av1", P::AV1);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::AV1);
}

// The AV1 verdict, timed at 1920x1080, stands for no larger display while
// its speeds are timed: there VP9 serves until they are known; a vote for
// AV1 still counts.
TEST_F(Negotiation, Av1VerdictStandsOnlyForSizesItWasTimedAt) {
  set_option("av1-test", "Y");
  note_speed_test_size(1280, 720);
  note_speed_test_size(1920, 1080);
  peer(1, "vp8 av1", P::Auto);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::AV1);
  note_speed_test_size(3840, 2160);
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  note_speed_test_size(1920, 1080);
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9) << "a smaller size noted later";
  set_encode_speed(CodecFormat::AV1, {3840, 2160, 60, 10});
  set_encode_speed(CodecFormat::VP9, {3840, 2160, 60, 10});
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::AV1) << "measured speeds decide";
  clear_encode_speeds();
  peer(2, "av1", P::AV1);
  note_speed_test_size(3840, 2160);
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::AV1) << "the peers' votes";
}

// Once measured, what this machine encodes in time at the frame rate asked
// decides the default: the first of AV1, VP9, VP8 (those every peer decodes)
// unless a later one is clearly better (keeps the rate where the earlier one
// misses it by more than a tenth, or is a tenth faster); a peer's vote
// still wins.
TEST_F(Negotiation, DefaultKeepsTheFrameRateAskedByEncodeSpeed) {
  struct Times {
    double key, non_key;
  };
  struct Case {
    const char* name;
    Times av1, vp9, vp8;
    uint32_t fps;
    const char* abilities;
    P::PreferCodec vote;
    CodecFormat expect;
  };
  const Times fast{20, 8}, at30{60, 25}, slow{300, 55};
  const std::vector<Case> cases = {
      {"AV1 keeps 30 fps", fast, fast, fast, 30, "vp8 av1", P::Auto, CodecFormat::AV1},
      {"AV1 too slow for 30 fps: VP9", slow, fast, fast, 30, "vp8 av1", P::Auto, CodecFormat::VP9},
      // Six cores, as timed on starts: AV1 within the period but not a tenth
      // under it, then over it, its key frames over the bound; VP9 each time
      // (VP8 as quick as VP9).
      {"AV1 without a tenth of the period over: VP9", Times{80, 32.1}, Times{71.4, 12.3}, Times{71.4, 12.3}, 30,
       "vp8 av1", P::Auto, CodecFormat::VP9},
      {"AV1 just over the period: VP9", Times{80, 35.9}, Times{72.3, 12.9}, Times{72.3, 12.9}, 30, "vp8 av1",
       P::Auto, CodecFormat::VP9},
      {"AV1 with a tenth over keeps it", Times{80, 29.5}, Times{71.4, 22}, Times{71.4, 22}, 30, "vp8 av1", P::Auto,
       CodecFormat::AV1},
      {"AV1's slow key frame loses it", Times{203, 29.5}, Times{67, 10.9}, fast, 30, "vp8 av1", P::Auto,
       CodecFormat::VP9},
      {"AV1 keeps 30 but not 60 fps", at30, fast, fast, 60, "vp8 av1", P::Auto, CodecFormat::VP9},
      {"only VP8 keeps 60 fps", slow, at30, fast, 60, "vp8 av1", P::Auto, CodecFormat::VP8},
      {"none keeps it: the fastest", Times{150, 35}, Times{200, 60}, Times{150, 40}, 60, "vp8 av1", P::Auto,
       CodecFormat::AV1},
      {"VP9's key frame over three periods alone does not lose it", slow, Times{120, 8}, fast, 30, "vp8 av1",
       P::Auto, CodecFormat::VP9},
      // Two loaded cores, as timed on two starts: VP9 and VP8 about as fast.
      {"VP9 missing by its key frame alone stays", slow, Times{103.6, 32.3}, Times{77.9, 32.7}, 30, "vp8 av1",
       P::Auto, CodecFormat::VP9},
      {"VP9 as slow as VP8 stays", slow, Times{106.2, 37.3}, Times{82.4, 34.3}, 30, "vp8 av1", P::Auto,
       CodecFormat::VP9},
      {"a VP8 clearly faster is taken", slow, Times{100, 40}, Times{60, 25}, 30, "vp8 av1", P::Auto,
       CodecFormat::VP8},
      {"VP8 only when every peer decodes it", slow, at30, fast, 60, "av1", P::Auto, CodecFormat::VP9},
      {"a vote wins over the speed", slow, fast, fast, 30, "vp8 av1", P::AV1, CodecFormat::AV1},
      // A hidden viewer asks 1 fps: the codec of 30 fps stays.
      {"1 fps asked chooses as 30 fps", slow, fast, fast, 1, "vp8 av1", P::Auto, CodecFormat::VP9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_encode_speed(CodecFormat::AV1, {1920, 1080, c.av1.key, c.av1.non_key});
    set_encode_speed(CodecFormat::VP9, {1920, 1080, c.vp9.key, c.vp9.non_key});
    set_encode_speed(CodecFormat::VP8, {1920, 1080, c.vp8.key, c.vp8.non_key});
    set_asked_frame_rate(c.fps);
    // Before any viewer: the codec one that decodes all and prefers none
    // is to get, though the negotiated one without viewers is VP9.
    if (std::string_view(c.abilities) == "vp8 av1" && c.vote == P::Auto) {
      Encoder::update(EncodingUpdate::check());
      EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
      EXPECT_EQ(Encoder::auto_format(), c.expect);
    }
    peer(1, c.abilities, c.vote);
    EXPECT_EQ(Encoder::negotiated_format(), c.expect);
    Encoder::update(EncodingUpdate::remove(1));
  }
  // A new frame rate asked negotiates again by itself (a VP9 whose key
  // frame is slower than AV1's is not the quicker at 30 fps).
  set_encode_speed(CodecFormat::AV1, {1920, 1080, at30.key, at30.non_key});
  set_encode_speed(CodecFormat::VP9, {1920, 1080, 100, fast.non_key});
  set_asked_frame_rate(30);
  peer(1, "av1", P::Auto);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::AV1);
  set_asked_frame_rate(60);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  // Measured speeds overrule a failed AV1 speed test; without them it holds.
  set_option("av1-test", "N");
  set_asked_frame_rate(30);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::AV1);
  clear_encode_speeds();
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
}

// One codec timed on its own.
std::optional<EncodeSpeed> measured_alone(CodecFormat codec, uint32_t width, uint32_t height) {
  const CodecFormat one[] = {codec};
  auto speeds = measure_encode_speeds(one, width, height);
  if (auto it = speeds.find(codec); it != speeds.end()) return it->second;
  return std::nullopt;
}

// The measurement itself: real encoders at a small size give a key frame
// and the frames after it, each codec with its live settings.
TEST(EncodeSpeed, MeasuresEverySoftwareCodec) {
  for (const CodecFormat c : {CodecFormat::VP8, CodecFormat::VP9, CodecFormat::AV1}) {
    SCOPED_TRACE(codec_format_name(c));
    const auto s = measured_alone(c, 320, 180);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 320u);
    EXPECT_GT(s->key_ms, 0.0);
    EXPECT_GT(s->non_key_ms, 0.0);
    EXPECT_GT(s->bytes, 0.0) << "the frames' size goes with their time";
  }
  EXPECT_FALSE(measured_alone(CodecFormat::H264, 320, 180)) << "no software encoder";
  EXPECT_FALSE(measured_alone(CodecFormat::VP9, 0, 0));
}

// Timed in one test, one after the other, each codec encodes the same
// picture: its frames are those it makes alone (a picture or noise shared
// between them would change what the later ones are given), and a codec
// that cannot be made is left out without the others. VP9 comes last and is the one
// compared byte for byte: its threads are the usable cores, while VP8's and
// AV1's follow the moment's load, and their frames with them.
TEST(EncodeSpeed, CodecsTimedTogetherEachEncodeTheirOwnPicture) {
  const CodecFormat all[] = {CodecFormat::VP8, CodecFormat::H264, CodecFormat::AV1, CodecFormat::VP9};
  const auto together = measure_encode_speeds(all, 320, 180);
  EXPECT_EQ(together.size(), 3u);
  EXPECT_FALSE(together.contains(CodecFormat::H264));
  for (const CodecFormat c : {CodecFormat::VP8, CodecFormat::VP9, CodecFormat::AV1}) {
    SCOPED_TRACE(codec_format_name(c));
    ASSERT_TRUE(together.contains(c));
    EXPECT_GT(together.at(c).bytes, 0.0);
    EXPECT_GT(together.at(c).non_key_ms, 0.0);
  }
  const auto alone = measured_alone(CodecFormat::VP9, 320, 180);
  ASSERT_TRUE(alone);
  EXPECT_EQ(together.at(CodecFormat::VP9).bytes, alone->bytes);
  EXPECT_TRUE(measure_encode_speeds(all, 1, 180).empty());
}

// The verdict of a series of frame times around the 33.3 ms of 30 fps does
// not turn on a few frames slowed (or sped) by what else the machine does,
// nor on where in the series they fall.
TEST(EncodeSpeed, VerdictOfATimingSeriesHoldsAroundTheBudget) {
  struct Case {
    const char* name;
    std::vector<double> ms;  // the key frame's first
    bool keeps;
    CodecFormat pick;  // against a VP8 about as fast that keeps it: a near miss keeps VP9
  };
  const std::vector<Case> cases = {
      {"steady just under", {40, 31, 32, 31, 30, 32, 31, 32, 31, 30}, true, CodecFormat::VP9},
      {"two frames slowed at start-up", {40, 25, 26, 70, 25, 24, 80, 26, 25, 25}, true, CodecFormat::VP9},
      {"four frames slowed", {40, 30, 60, 31, 55, 30, 58, 29, 62, 30}, true, CodecFormat::VP9},
      {"steady just over", {40, 35, 36, 35, 34, 36, 35, 36, 35, 34}, false, CodecFormat::VP9},
      {"steady a tenth over", {40, 37, 38, 37, 37, 38, 37, 38, 37, 37}, false, CodecFormat::VP8},
      {"three quick frames do not make it fast", {40, 38, 12, 39, 38, 12, 40, 38, 12, 38}, false, CodecFormat::VP8},
      {"a key frame over three periods", {101, 10, 10, 10, 10, 10, 10, 10, 10, 10}, false, CodecFormat::VP9},
      {"a key frame a tenth over three periods", {111, 10, 10, 10, 10, 10, 10, 10, 10, 10}, false, CodecFormat::VP9},
      {"a key frame of 90 ms", {90, 20, 20, 20, 20, 20, 20, 20, 20, 20}, true, CodecFormat::VP9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms = c.ms;
    for (size_t turn = 0; turn + 1 < ms.size(); ++turn) {
      const EncodeSpeed s = speed_of_frames(ms, 1920, 1080);
      EXPECT_EQ(keeps_frame_rate(s, 30), c.keeps) << "non-key " << s.non_key_ms << " after " << turn << " turns";
      // The choice between VP9 of this series and a VP8 that keeps the rate
      // at about the same speed.
      const auto pick = pick_by_speed({CodecFormat::VP9, CodecFormat::VP8}, 30, [&](CodecFormat f) {
        return f == CodecFormat::VP9 ? s : EncodeSpeed{1920, 1080, 20, 32};
      });
      EXPECT_EQ(pick, c.pick);
      std::rotate(ms.begin() + 1, ms.begin() + 2, ms.end());
    }
  }
  EXPECT_EQ(speed_of_frames(std::vector<double>{5}, 2, 2).non_key_ms, 0.0);
  EXPECT_EQ(speed_of_frames(std::vector<double>{5, 1, 4, 2, 3}, 2, 2).non_key_ms, 2.5);
}

// A codec whose frames are many times the bytes of the one before it wins
// only by the frames after the key frame, and never once a viewer's link
// was found full; the negotiation follows a link found full by itself.
TEST_F(Negotiation, AHungryCodecNeedsMoreThanASlowKeyFrame) {
  struct Case {
    const char* name;
    EncodeSpeed vp9, vp8;
    bool link_full;
    CodecFormat expect;
  };
  const EncodeSpeed vp9_slow_key{1920, 1080, 130, 25, 20000}, vp9_slow{1920, 1080, 188, 53, 20000};
  // A VP8 about as quick as VP9 after the key frame (not a third quicker),
  // its key frame far quicker.
  const EncodeSpeed vp8{1920, 1080, 60, 20, 100000}, vp8_lean{1920, 1080, 60, 20, 30000};
  const EncodeSpeed vp8_unsized{1920, 1080, 60, 20, 0};
  const std::vector<Case> cases = {
      {"VP9 keeps 30 fps after its slow key frame", vp9_slow_key, vp8, false, CodecFormat::VP9},
      {"nor does a VP8 of frames about as large", vp9_slow_key, vp8_lean, false, CodecFormat::VP9},
      {"nor one of sizes not known", vp9_slow_key, vp8_unsized, false, CodecFormat::VP9},
      {"a hungry VP8 not on its speed alone", EncodeSpeed{1920, 1080, 60, 36, 20000}, vp8, false,
       CodecFormat::VP9},
      {"a lean one on its speed", EncodeSpeed{1920, 1080, 60, 36, 20000}, vp8_lean, false, CodecFormat::VP8},
      // AV1 and VP9 as this machine's speed test timed them: AV1 nearly
      // keeps 30 fps, VP9's frames are 2.3 times AV1's and three times as fast.
      {"frames a little over twice as large on their speed", EncodeSpeed{1920, 1080, 243, 35, 30397},
       EncodeSpeed{1920, 1080, 69, 11, 70889}, false, CodecFormat::VP8},
      {"VP9 misses 30 fps after the key frame too", vp9_slow, vp8, false, CodecFormat::VP8},
      {"on a full link VP9 all the same", vp9_slow, vp8, true, CodecFormat::VP9},
      {"a full link does not stop a lean VP8", vp9_slow, vp8_lean, true, CodecFormat::VP8},
      {"a hungry VP8 three times as fast where VP9 falls far behind", EncodeSpeed{1920, 1080, 200, 150, 20000},
       EncodeSpeed{1920, 1080, 120, 50, 100000}, false, CodecFormat::VP8},
      {"but not on a full link", EncodeSpeed{1920, 1080, 200, 150, 20000}, EncodeSpeed{1920, 1080, 120, 50, 100000},
       true, CodecFormat::VP9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pick = pick_by_speed({CodecFormat::VP9, CodecFormat::VP8}, 30, [&](CodecFormat f) {
      return f == CodecFormat::VP9 ? c.vp9 : c.vp8;
    }, c.link_full);
    EXPECT_EQ(pick, c.expect);
  }

  set_encode_speed(CodecFormat::VP9, vp9_slow);
  set_encode_speed(CodecFormat::VP8, vp8);
  set_asked_frame_rate(30);
  peer(1, "vp8", P::Auto);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP8);
  set_link_full(true);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9) << "the link found full negotiates again";
  set_link_full(false);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP8);
  Encoder::update(EncodingUpdate::remove(1));
}

// Where the first codec keeps the rate, a later one that keeps it too wins
// by the delay it shows, its frames after the key frame clearly quicker and
// its key frame no slower; frames many times larger hold it back only on a
// link found full. The figures of AV1, VP9 and VP8 are those host starts
// timed on six cores.
TEST_F(Negotiation, TheDelayDecidesWhereTheLinkCarriesEither) {
  struct Case {
    const char* name;
    std::optional<EncodeSpeed> av1, vp9, vp8;
    bool link_full;
    CodecFormat expect;
  };
  // 1280x720: AV1 keeping 30 fps with its key frame just within the bound
  // (as in the start that took it), and over it (the next start).
  const EncodeSpeed av1_720{1280, 720, 86.8, 12.8, 6551}, av1_720_slow_key{1280, 720, 122, 21.5, 6551};
  const EncodeSpeed vp9_720{1280, 720, 50, 5.5, 33426}, vp8_720{1280, 720, 30, 10.2, 30214};
  const EncodeSpeed av1_1080{1920, 1080, 268, 41, 30397}, vp9_1080{1920, 1080, 81, 15.8, 70889},
      vp8_1080{1920, 1080, 65, 24.4, 71700};
  const std::vector<Case> cases = {
      {"1280x720: VP9 over an AV1 that keeps 30 fps", av1_720, vp9_720, vp8_720, false, CodecFormat::VP9},
      {"and over one whose key frame misses the bound", av1_720_slow_key, vp9_720, vp8_720, false,
       CodecFormat::VP9},
      {"a full link weighs VP9's five-fold bytes", av1_720, vp9_720, vp8_720, true, CodecFormat::AV1},
      {"as it does for an AV1 missing by its key frame", av1_720_slow_key, vp9_720, vp8_720, true,
       CodecFormat::AV1},
      {"1920x1080: VP9 on any link", av1_1080, vp9_1080, vp8_1080, false, CodecFormat::VP9},
      {"1920x1080 on a full link", av1_1080, vp9_1080, vp8_1080, true, CodecFormat::VP9},
      {"VP8 no quicker than a VP9 that keeps the rate", std::nullopt, vp9_720, vp8_720, false, CodecFormat::VP9},
      {"a VP8 twice as quick", std::nullopt, EncodeSpeed{1280, 720, 50, 20, 33426}, vp8_720, false,
       CodecFormat::VP8},
      {"with five-fold frames on a link that carries them", std::nullopt, EncodeSpeed{1280, 720, 50, 20, 33426},
       EncodeSpeed{1280, 720, 30, 10.2, 170000}, false, CodecFormat::VP8},
      {"but not on a full link", std::nullopt, EncodeSpeed{1280, 720, 50, 20, 33426},
       EncodeSpeed{1280, 720, 30, 10.2, 170000}, true, CodecFormat::VP9},
      {"a third quicker is about as quick: the order", EncodeSpeed{1280, 720, 60, 10, 6551},
       EncodeSpeed{1280, 720, 60, 7, 33426}, std::nullopt, false, CodecFormat::AV1},
      {"a quicker codec with a slower key frame", EncodeSpeed{1280, 720, 40, 12, 6551},
       EncodeSpeed{1280, 720, 80, 5.5, 33426}, std::nullopt, false, CodecFormat::AV1},
      {"its key frame within a tenth", EncodeSpeed{1280, 720, 40, 12, 6551}, EncodeSpeed{1280, 720, 44, 5.5, 33426},
       std::nullopt, false, CodecFormat::VP9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pick = pick_by_speed({CodecFormat::AV1, CodecFormat::VP9, CodecFormat::VP8}, 30,
                                    [&](CodecFormat f) {
                                      return f == CodecFormat::AV1 ? c.av1 : f == CodecFormat::VP9 ? c.vp9 : c.vp8;
                                    },
                                    c.link_full);
    EXPECT_EQ(pick, c.expect);
  }
  // The negotiation follows the link: a link found full takes AV1's small
  // frames, and VP9 again once it carries them.
  set_encode_speed(CodecFormat::AV1, av1_720);
  set_encode_speed(CodecFormat::VP9, vp9_720);
  set_encode_speed(CodecFormat::VP8, vp8_720);
  peer(1, "vp8 av1", P::Auto);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  set_link_full(true);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::AV1);
  set_link_full(false);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
}

// The kept speeds read back as written; a damaged option gives no record
// rather than a wrong one.
TEST(EncodeSpeed, KeptSpeedsReadBack) {
  KeptSpeeds k{1920, 1080, 6, {}};
  k.speeds[CodecFormat::VP9] = {1920, 1080, 61.25, 30.5};
  k.speeds[CodecFormat::VP8] = {1920, 1080, 40, 18.125};
  const auto back = parse_kept_speeds(format_kept_speeds({k, KeptSpeeds{640, 360, 6, {{CodecFormat::AV1, {640, 360, 9, 3}}}}}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].width, 1920u);
  EXPECT_EQ(back[0].cores, 6u);
  EXPECT_EQ(back[0].speeds.at(CodecFormat::VP9).non_key_ms, 30.5);
  EXPECT_EQ(back[0].speeds.at(CodecFormat::VP8).key_ms, 40.0);
  EXPECT_EQ(back[0].speeds.at(CodecFormat::VP8).height, 1080u);
  EXPECT_EQ(back[1].speeds.at(CodecFormat::AV1).width, 640u);
  k.speeds[CodecFormat::VP9].bytes = 21034;
  EXPECT_EQ(parse_kept_speeds(format_kept_speeds({k}))[0].speeds.at(CodecFormat::VP9).bytes, 21034.0);
  const auto earlier = parse_kept_speeds("1920x1080 6 VP9 1 2 VP8 3 4");
  ASSERT_EQ(earlier.size(), 1u) << "a record without frame bytes";
  EXPECT_EQ(earlier[0].speeds.at(CodecFormat::VP8).non_key_ms, 4.0);
  EXPECT_EQ(earlier[0].speeds.at(CodecFormat::VP8).bytes, 0.0);

  struct Case {
    const char* text;
    size_t records;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"1920x1080 6", 0},
      {"1920x 6 VP9 1 2", 0},
      {"1920x1080x4 6 VP9 1 2", 0},
      {"1x1080 6 VP9 1 2", 0},
      {"1920x1080 0 VP9 1 2", 0},
      {"1920x1080 6 H264 1 2", 0},
      {"1920x1080 6 VP9 1", 0},
      {"1920x1080 6 VP9 nan 2", 0},
      {"1920x1080 6 VP9 1 -2", 0},
      {"1920x1080 6 VP9 1 2 VP8 x 3", 0},
      {"1920x1080 6 VP9 1 2 -5", 0},
      {"1920x1080 6 VP9 1 2 300 VP8 3 4 inf", 0},
      {"garbage;1920x1080 6 VP9 1 2", 1},
      {"8x8 1 VP9 1 2;9x9 1 VP9 1 2;10x10 1 VP9 1 2;11x11 1 VP9 1 2;12x12 1 VP9 1 2", kMaxKeptSizes},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kept_speeds(c.text).size(), c.records) << c.text;
  EXPECT_TRUE(parse_kept_speeds(std::string(2000, ' ') + "1920x1080 6 VP9 1 2").empty()) << "an oversized option";
}

// The real speed test, run as each host start runs it: measured once per
// machine and display size, then taken back, so the default codec of every
// later start is the one of the first.
TEST_F(Negotiation, EncodeSpeedsAreKeptAcrossHostStarts) {
  constexpr uint32_t w = 320, h = 180;
  ASSERT_TRUE(settle_encode_speeds(w, h)) << "a first start measures";
  const auto first = encode_speed(CodecFormat::VP9);
  ASSERT_TRUE(first);
  peer(1, "vp8 av1", P::Auto);
  const CodecFormat chosen = Encoder::negotiated_format();
  Encoder::update(EncodingUpdate::remove(1));
  for (int start = 2; start <= 4; ++start) {
    SCOPED_TRACE(start);
    clear_encode_speeds();
    EXPECT_FALSE(settle_encode_speeds(w, h)) << "a later start takes the kept speeds";
    const auto again = encode_speed(CodecFormat::VP9);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->non_key_ms, first->non_key_ms);
    EXPECT_EQ(again->key_ms, first->key_ms);
    peer(1, "vp8 av1", P::Auto);
    EXPECT_EQ(Encoder::negotiated_format(), chosen);
    Encoder::update(EncodingUpdate::remove(1));
  }
  // Another size is measured and kept beside the first.
  EXPECT_TRUE(settle_encode_speeds(256, 144));
  EXPECT_FALSE(settle_encode_speeds(w, h));
  EXPECT_EQ(parse_kept_speeds(host_option("encode-speed")).size(), 2u);
  // Speeds of the size on a machine with other cores are measured again.
  auto kept = parse_kept_speeds(host_option("encode-speed"));
  for (auto& k : kept) k.cores += 1;
  set_option("encode-speed", format_kept_speeds(kept));
  EXPECT_TRUE(settle_encode_speeds(w, h));
}

// No encoder of the speed test is timed while a session encodes: a session
// that comes after the first codec has that codec's speed to choose by, the
// next ones wait for it to end, and a test stopped meanwhile keeps nothing
// for later starts. A session there from the start leaves nothing timed.
TEST_F(Negotiation, TheSpeedTestWaitsWhileASessionEncodes) {
  std::optional<SessionEncoding> session;
  std::atomic<bool> first_timed{false};
  std::map<CodecFormat, EncodeSpeed> measured;
  const CodecFormat codecs[] = {CodecFormat::VP9, CodecFormat::VP8};
  vexo_common::Thread test("speed-test", [&](const vexo_common::StopToken& stop) {
    measured = measure_encode_speeds(codecs, 320, 180, &stop, [&](CodecFormat c, const EncodeSpeed&) {
      if (c == CodecFormat::VP9) session.emplace();
      first_timed = true;
    });
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return first_timed.load(); }, std::chrono::seconds(120)));
  EXPECT_EQ(sessions_encoding(), 1);
  test.request_stop();
  test.join();
  EXPECT_EQ(measured.size(), 1u);
  EXPECT_TRUE(measured.contains(CodecFormat::VP9));
  session.reset();

  session.emplace();
  vexo_common::Thread settle("speed-test",
                            [](const vexo_common::StopToken& stop) { settle_encode_speeds(320, 180, &stop); });
  settle.request_stop();
  settle.join();
  EXPECT_FALSE(encode_speed(CodecFormat::VP9));
  EXPECT_EQ(host_option("encode-speed"), "");
  session.reset();
  EXPECT_TRUE(settle_encode_speeds(320, 180));
  EXPECT_EQ(parse_kept_speeds(host_option("encode-speed")).size(), 1u);
}

// A display above the test's picture is timed on its shape scaled down, in
// even sizes; one within it at its own size.
TEST(EncodeSpeed, LargeDisplaysAreTimedOnAScaledPicture) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  for (const Case& c : std::vector<Case>{
           {1920, 1080, 1920, 1080},
           {1280, 720, 1280, 720},
           {1080, 1920, 1080, 1920},  // a portrait screen
           {3840, 2160, 1920, 1080},
           {2560, 1440, 1920, 1080},
           {5120, 1440, 2714, 762},  // an ultrawide one keeps its shape
           {7680, 4320, 1920, 1080},
           {3841, 2161, 1918, 1080},
       }) {
    const PictureSize p = speed_test_size(c.w, c.h);
    EXPECT_EQ(p.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.th) << c.w << "x" << c.h;
    EXPECT_LE(uint64_t(p.width) * p.height, kSpeedTestPixels);
  }
}

// The speeds are kept by the cores the host may use, not the machine's: a
// host pinned to fewer cores encodes slower and times again.
TEST_F(Negotiation, EncodeSpeedsAreKeptByTheCoresTheHostMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one usable core: nothing to pin to fewer";
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The speed test runs where it is called: on this thread, pinned to one core.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(usable_cores(), 1u);
  const bool measured = settle_encode_speeds(160, 96);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  ASSERT_TRUE(measured);
  const auto kept = parse_kept_speeds(host_option("encode-speed"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].cores, 1u);
  EXPECT_TRUE(settle_encode_speeds(160, 96)) << "all the cores again: timed again";
  const auto both = parse_kept_speeds(host_option("encode-speed"));
  ASSERT_EQ(both.size(), 2u) << "the record of one core stays beside the new one";
  EXPECT_EQ(both[0].cores, uint32_t(CPU_COUNT(&all)));
  EXPECT_EQ(both[1].cores, 1u);
  // Pinned again: the one-core speeds are taken back, not timed a third time.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const bool again = settle_encode_speeds(160, 96);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_FALSE(again);
}

// The encoder threads of libvpx: VP9 by the cores this process may use, VP8
// by the free ones among them (the machine's load is spread over all its
// processors).
TEST(VpxEncoderThreads, ByTheFreeCores) {
  struct FreeCase {
    uint32_t cpus, online;
    double load;
    uint32_t free;
  };
  for (const auto& c : std::vector<FreeCase>{
           {6, 15, 0, 6},     // idle
           {6, 15, 7.5, 3},   // half the machine busy: half of ours
           {6, 15, 33, 0},    // more load than processors
           {6, 6, 1.5, 4},    // all the machine's cores ours
           {2, 15, 3, 1},     // 0.4 of our two cores busy
           {2, 2, 2.5, 0},
       }) {
    EXPECT_EQ(uint32_t(std::floor(free_cores_by_load(c.cpus, c.online, c.load))), c.free)
        << c.cpus << "/" << c.online << " load " << c.load;
  }
  struct ThreadCase {
    bool vp9;
    uint32_t cpus, free, codec_threads, tiles, expect;
  };
  for (const auto& c : std::vector<ThreadCase>{
           {true, 6, 6, 2, 8, 6},    // VP9 takes every usable core
           {true, 6, 0, 2, 8, 6},    // whatever the load
           {true, 2, 1, 2, 4, 2},
           {true, 6, 6, 2, 4, 4},    // no more than its tile columns (1080p)
           {true, 6, 6, 2, 1, 1},
           {true, 15, 3, 4, 16, 8},  // at most kVp9Threads
           {false, 6, 6, 2, 1, 2},   // VP8 at most the codec count
           {false, 6, 1, 2, 4, 1},   // and no thread without a free core
           {false, 2, 0, 2, 4, 1},   // at least one
       }) {
    EXPECT_EQ(vpx_encoder_threads_for(c.vp9, c.cpus, c.free, c.codec_threads, c.tiles), c.expect)
        << (c.vp9 ? "VP9 " : "VP8 ") << c.cpus << " cores, " << c.free << " free, " << c.tiles << " tile columns";
  }
}

TEST_F(Negotiation, MemoryRule) {
  struct Case {
    uint64_t mem;
    const char* abilities;
    P::PreferCodec vote;
    CodecFormat expect;
  };
  const std::vector<Case> cases = {
      {4 * GiB, "vp8", P::Auto, CodecFormat::VP8},             // exactly 4 GiB counts as low
      {4 * GiB + 1024, "vp8", P::Auto, CodecFormat::VP9},      // one kB more does not
      {2 * GiB, "vp8 av1", P::Auto, CodecFormat::VP8},         // also over an AV1 default
      {2 * GiB, "", P::Auto, CodecFormat::VP9},                // needs VP8 for all
      {2 * GiB, "vp8", P::VP9, CodecFormat::VP9},              // a vote still wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mem) + " " + c.abilities);
    set_mem_total(c.mem);
    peer(1, c.abilities, c.vote);
    EXPECT_EQ(Encoder::negotiated_format(), c.expect);
    Encoder::update(EncodingUpdate::remove(1));
  }
}

TEST_F(Negotiation, HardwareEncodersFromTheStoredRecord) {
  HwCodecConfig cfg;
  cfg.ram_encode = {{"h264_vaapi", std::nullopt, HwCodecFormat::H264, 0, HwDeviceType::NONE},
                    {"hevc_vaapi", std::nullopt, HwCodecFormat::H265, 0, HwDeviceType::NONE}};
  scrap::hwcodec::set_hwcodec_config(cfg.to_json());
  auto enc = Encoder::supported_encoding();
  EXPECT_TRUE(enc.h264());
  EXPECT_TRUE(enc.h265());
  EXPECT_TRUE(enc.i444().vp9());
  EXPECT_FALSE(enc.i444().h264());

  peer(1, "h264", P::Auto);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::H264);
  peer(2, "h264 h265", P::Auto);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::H264) << "H265 needs every peer";
  Encoder::update(EncodingUpdate::remove(1));
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::H265);

  set_option("enable-hwcodec", "N");
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  EXPECT_FALSE(Encoder::supported_encoding().h264());
  set_option("enable-hwcodec", "");

  // A hardware encoder that cannot be opened clears the encoder list and
  // falls back to VP9; the decoder list stays.
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::H265);
  HwRamEncoderConfig hw{"hevc_vaapi", std::nullopt, 1920, 1080, 1.0f, std::nullopt};
  auto created = Encoder::create(hw, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  EXPECT_TRUE(HwCodecConfig::get().ram_encode.empty());
  EXPECT_TRUE(scrap::hwcodec::hwcodec_config_is_set());
  Encoder::update(EncodingUpdate::check());
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
}

// A hardware encoder that fails while encoding is disabled: the record
// forgets the encoders and the choice is made again without them.
TEST_F(Negotiation, ADisabledHardwareEncoderIsNegotiatedAway) {
  HwCodecConfig cfg;  // FFmpeg's software H.264 encoder stands in for a hardware one
  cfg.ram_encode = {{"libx264", std::nullopt, HwCodecFormat::H264, 0, HwDeviceType::NONE}};
  cfg.ram_decode = {{"h264", std::nullopt, HwCodecFormat::H264, 0, HwDeviceType::NONE}};
  scrap::hwcodec::set_hwcodec_config(cfg.to_json());
  peer(1, "h264", P::Auto);
  ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::H264);
  auto made = Encoder::create(HwRamEncoderConfig{"libx264", std::nullopt, 320, 240, 1.0f, std::nullopt}, false);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->is_hardware());
  made->disable();
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  EXPECT_TRUE(HwCodecConfig::get().ram_encode.empty());
  EXPECT_EQ(HwCodecConfig::get().ram_decode.size(), 1u);
}

TEST_F(Negotiation, FallbackAndI444) {
  std::vector<std::string> logs;
  std::mutex log_lock;
  vexo_common::log::set_capture_hook([&](auto, std::string_view target, std::string_view msg) {
    std::lock_guard g(log_lock);
    if (target == "scrap::common::codec") logs.emplace_back(msg);
  });
  VpxEncoderConfig vp9{1920, 1080, 1.0f, VpxCodec::VP9, std::nullopt};
  VpxEncoderConfig vp8 = vp9;
  vp8.codec = VpxCodec::VP8;
  Encoder::set_fallback(vp9);  // already VP9: nothing logged
  Encoder::set_fallback(vp8);
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP8);
  Encoder::set_fallback(HwRamEncoderConfig{"H264_NVENC", std::nullopt, 1, 1, 1.0f, std::nullopt});
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::H264);
  Encoder::set_fallback(vp9);
  vexo_common::log::set_capture_hook({});
  std::vector<std::string> fallback;
  for (auto& l : logs)
    if (l.rfind("codec fallback: ", 0) == 0) fallback.push_back(l);
  EXPECT_EQ(fallback, (std::vector<std::string>{"codec fallback: VP9 -> VP8", "codec fallback: VP8 -> H264",
                                                "codec fallback: H264 -> VP9"}));

  EXPECT_FALSE(Encoder::use_i444(vp9)) << "empty table";
  jqb::SupportedDecoding d;
  d.set_ability_vp9(1);
  d.set_prefer_chroma(jqb::I444);
  d.mutable_i444()->set_vp9(true);
  ids_.push_back(1);
  Encoder::update(EncodingUpdate::update(1, d));
  EXPECT_TRUE(Encoder::use_i444(vp9));
  EXPECT_FALSE(Encoder::use_i444(vp8));
  EXPECT_FALSE(Encoder::use_i444(AomEncoderConfig{1, 1, 1.0f, std::nullopt})) << "no AV1 4:4:4 flag";
  ids_.push_back(2);
  Encoder::update(EncodingUpdate::new_only_vp9(2));
  EXPECT_FALSE(Encoder::use_i444(vp9)) << "every peer must ask for 4:4:4";
}

TEST(CodecThreadNum, Examples) {
  struct Case {
    uint32_t cpus;
    double load;
    uint64_t mem;
    uint32_t limit;
    uint32_t expect;
  };
  const std::vector<Case> cases = {
      {1, 0, 16 * GiB, 64, 1},    // one CPU: one thread
      {2, 0, 16 * GiB, 64, 2},    // both cores of a small machine
      {2, 5.0, 16 * GiB, 64, 2},  // ... whatever the load
      {2, 0, 1 * GiB, 64, 1},     // under 2 GiB free: one
      {8, 0, 16 * GiB, 64, 4},
      {8, 0, 16 * GiB, 2, 2},     // the caller's limit
      {8, 7.5, 16 * GiB, 64, 2},  // round(0.25) is 0: a quarter of the cores
      {32, 0, 5 * GiB, 64, 2},    // memory caps at 2
      {4, 9.0, 16 * GiB, 64, 1},  // load above the CPU count: a quarter of 4
      {15, 14.6, 16 * GiB, 64, 4},  // a loaded 15-core host: ceil(15 / 4), not one
      {15, 0, 16 * GiB, 64, 4},   // half of 15 is 7: a power of two
      {12, 0, 64 * GiB, 64, 4},   // 6 rounds down to a power of two
      {256, 0, 1024 * GiB, 64, 64},
      {256, 0, 1024 * GiB, 16, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec_thread_num_for(c.cpus, c.load, c.mem, c.limit), c.expect)
        << c.cpus << " cpus, load " << c.load << ", " << (c.mem >> 30) << " GiB, limit " << c.limit;
  }
  EXPECT_GE(codec_thread_num(64), 1u);
}

TEST(CodecThreadNum, LogLineAtMostEveryTwoSeconds) {
  int lines = 0;
  std::mutex m;
  vexo_common::log::set_capture_hook([&](auto, std::string_view, std::string_view msg) {
    std::lock_guard g(m);
    if (msg.rfind("cpu num: ", 0) == 0) ++lines;
  });
  (void)codec_thread_num(64);
  (void)codec_thread_num(64);
  vexo_common::log::set_capture_hook({});
  EXPECT_LE(lines, 1);
}

TEST(HwCodecRecord, JsonFormAndReadingRules) {
  HwCodecConfig c;
  c.signature = 18446744073709551615ull;
  c.ram_encode = {{"h264_\"x\"", std::nullopt, HwCodecFormat::H264, -3, HwDeviceType::NONE}};
  c.ram_decode = {{"hevc", std::nullopt, HwCodecFormat::H265, 2, HwDeviceType::VAAPI}};
  const std::string text = c.to_json();
  EXPECT_EQ(text,
            R"({"signature":18446744073709551615,"ram_encode":[{"name":"h264_\"x\"","format":"H264","priority":-3,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}],"ram_decode":[{"name":"hevc","format":"H265","priority":2,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}]})");
  EXPECT_EQ(HwCodecConfig::from_json(text), c);

  const std::string entry = R"({"name":"h264","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"ram_decode":[)" + entry + R"(],"extra":{"a":[1]}})", true},
      {R"([5,[["h264",{"H264":null},0,"AV_HWDEVICE_TYPE_CUDA"]]])", true},
      {R"({"ram_encode":[{"name":"h264","format":"h264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false},
      {R"({"ram_encode":[{"name":"h264","format":"H264","hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false},
      {R"({"signature":1,"signature":2})", false},
      {R"({"ram_encode":[{"name":"a","name":"b","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       false},
      {R"({"signature":-1})", false},
      {R"({"signature":1.5})", false},
      {R"({"ram_encode":[{"name":"h264","format":"H264","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       false},
      {"{} x", false},
      {"", false},
  };
  for (const auto& cs : cases) EXPECT_EQ(HwCodecConfig::from_json(cs.text).has_value(), cs.reads) << cs.text;
}

TEST(HwCodecRecord, StoreClearAndPick) {
  scrap::hwcodec::set_hwcodec_config("not json");
  ASSERT_TRUE(scrap::hwcodec::hwcodec_config_if_set());
  EXPECT_EQ(*scrap::hwcodec::hwcodec_config_if_set(), HwCodecConfig{});

  HwCodecConfig c;
  c.ram_encode = {{"h264_nvenc", std::nullopt, HwCodecFormat::H264, 1, HwDeviceType::NONE},
                  {"h264_vaapi", std::nullopt, HwCodecFormat::H264, 0, HwDeviceType::NONE},
                  {"h264_qsv", std::nullopt, HwCodecFormat::H264, 0, HwDeviceType::NONE}};
  c.ram_decode = {{"h264", std::nullopt, HwCodecFormat::H264, 0, HwDeviceType::NONE}};
  scrap::hwcodec::set_hwcodec_config(c.to_json());
  auto p = scrap::hwcodec::pick_preferred_codecs(c.ram_encode);
  ASSERT_TRUE(p.h264);
  EXPECT_EQ(p.h264->name, "h264_vaapi") << "lowest priority wins, the first of equals stays";
  EXPECT_FALSE(p.h265 || p.vp8 || p.vp9 || p.av1);
  EXPECT_EQ(scrap::hwcodec::HwRamEncoder::try_get(CodecFormat::H264)->name, "h264_vaapi");
  EXPECT_FALSE(scrap::hwcodec::HwRamEncoder::try_get(CodecFormat::VP9));

  HwCodecConfig::clear(true);
  EXPECT_TRUE(HwCodecConfig::get().ram_encode.empty());
  EXPECT_EQ(HwCodecConfig::get().ram_decode.size(), 1u);
  EXPECT_TRUE(scrap::hwcodec::hwcodec_config_is_set());
}

}  // namespace
