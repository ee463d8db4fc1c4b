// The audio pieces without a sound server: the encoder's zero gate, the
// "_pa" block reader, the voice-call input device, the playback queue's bound
// and the playback thread's handling of bad formats and packets (formats that
// need a playback stream are in audio_pulse_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config_test_fixture.h"
#include "ipc/pa_client.h"
#include "log_capture.h"
#include "server/services/audio_service.h"
#include "media/audio_playback.h"
#include "server/startup/mediator_cycles.h"
#include "vexo_common/config.h"

namespace {

namespace as = server::audio_service;
using media::audio_playback::AudioItem;
using media::audio_playback::push_audio;

std::vector<float> block(float value) { return std::vector<float>(ipc::pa::kBlockSamples, value); }

TEST(ZeroGate, SilenceIsSentFor801BlocksThenHeldUntilSoundReturns) {
  testsupport::LogCapture log;
  auto enc = as::Encoder::create();
  ASSERT_TRUE(enc) << enc.error();
  const auto zeros = block(0.0f);
  for (int i = 0; i < 801; ++i) ASSERT_TRUE((*enc)->encode(zeros)) << "block " << i;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE((*enc)->encode(zeros));
  EXPECT_EQ(log.count_equal("Audio Zero Gate Attack"), 1);
  // -0.0 is silence too: the gate stays shut.
  EXPECT_FALSE((*enc)->encode(block(-0.0f)));
  // One non-zero sample (a NaN counts) reopens it and resets the count.
  for (float sound : {0.25f, std::numeric_limits<float>::quiet_NaN()}) {
    auto b = zeros;
    b[517] = sound;
    EXPECT_TRUE((*enc)->encode(b));
    EXPECT_EQ((*enc)->zero_count(), 0);
  }
  EXPECT_TRUE((*enc)->encode(zeros));
  EXPECT_EQ((*enc)->zero_count(), 1);
}

TEST(PaBlock, OnlyFullBlocksAndEmptyFramesCount) {
  std::vector<float> scratch;
  struct Case {
    std::size_t size;
    ipc::pa::BlockKind kind;
  };
  for (const Case& c : {Case{0, ipc::pa::BlockKind::Silence}, Case{3839, ipc::pa::BlockKind::Dropped},
                        Case{3840, ipc::pa::BlockKind::Sound}, Case{3841, ipc::pa::BlockKind::Dropped},
                        Case{7680, ipc::pa::BlockKind::Dropped}, Case{1, ipc::pa::BlockKind::Dropped}}) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> frame(c.size, 0x11);
    EXPECT_EQ(ipc::pa::parse_block(frame, scratch).kind, c.kind);
  }
  // A misaligned block is copied and reads the same samples.
  std::vector<float> samples(ipc::pa::kBlockSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.001f;
  std::vector<std::uint8_t> storage(ipc::pa::kBlockBytes + 1);
  std::memcpy(storage.data() + 1, samples.data(), ipc::pa::kBlockBytes);
  const std::span<const std::uint8_t> frame(storage.data() + 1, ipc::pa::kBlockBytes);
  auto parsed = ipc::pa::parse_block(frame, scratch);
  ASSERT_EQ(parsed.kind, ipc::pa::BlockKind::Sound);
  ASSERT_EQ(parsed.samples.size(), samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), parsed.samples.begin()));
  // The server's side: an all-zero block travels as an empty frame.
  EXPECT_TRUE(ipc::pa::encode_block(std::vector<std::uint8_t>(3840, 0)).empty());
  EXPECT_EQ(ipc::pa::encode_block(frame).size(), 3840u);
  EXPECT_EQ(parsed.samples.data(), scratch.data());
}

class VoiceCallInput : public cfgtest::ConfigTest {
 protected:
  void TearDown() override {
    as::set_voice_call_input_device(std::nullopt, true);
    server::AUDIO_RESTART_FLAG().store(false);
    cfgtest::ConfigTest::TearDown();
  }
  static bool take_restart() { return server::AUDIO_RESTART_FLAG().exchange(false); }
};

TEST_F(VoiceCallInput, FirstDeviceWinsAndOnlyChangesRestart) {
  vexo_common::config::Config::set_option("audio-input", "Configured Mic");
  as::set_voice_call_input_device(std::nullopt, true);
  take_restart();
  EXPECT_EQ(as::chosen_input(), "Configured Mic");

  as::set_voice_call_input_device("Headset", false);
  EXPECT_TRUE(take_restart());
  EXPECT_EQ(as::chosen_input(), "Headset");
  // Keep-existing mode leaves a stored device alone.
  as::set_voice_call_input_device("Webcam", false);
  EXPECT_FALSE(take_restart());
  EXPECT_EQ(as::get_voice_call_input_device(), "Headset");
  // The same device again changes nothing.
  as::set_voice_call_input_device("Headset", true);
  EXPECT_FALSE(take_restart());
  as::set_voice_call_input_device("Webcam", true);
  EXPECT_TRUE(take_restart());
  as::set_voice_call_input_device(std::nullopt, true);
  EXPECT_TRUE(take_restart());
  EXPECT_EQ(as::chosen_input(), "Configured Mic");
}

jqb::AudioFrame frame_tagged(int n) {
  jqb::AudioFrame f;
  f.set_data("packet" + std::to_string(n));
  return f;
}

TEST(PlaybackQueue, HoldsAboutASecondDroppingTheOldestPacketsNotFormats) {
  testsupport::LogCapture log;
  auto q = media::audio_playback::make_audio_queue();
  jqb::AudioFormat fmt;
  fmt.set_sample_rate(48000);
  fmt.set_channels(2);
  ASSERT_TRUE(push_audio(*q, fmt));
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(push_audio(*q, frame_tagged(i)));
  EXPECT_EQ(q->counted(), media::audio_playback::kQueueFrames);
  EXPECT_EQ(q->dropped(), 50u);
  // The drops are reported, but not once per packet.
  EXPECT_EQ(log.count_starting("Audio playback queue full"), 1);
  auto first = q->receive_blocking();
  ASSERT_TRUE(first && std::holds_alternative<jqb::AudioFormat>(*first));
  auto next = q->receive_blocking();
  ASSERT_TRUE(next && std::holds_alternative<jqb::AudioFrame>(*next));
  EXPECT_EQ(std::get<jqb::AudioFrame>(*next).data(), "packet50");
  q->close();
  EXPECT_FALSE(push_audio(*q, frame_tagged(999)));
  std::size_t rest = 0;
  while (q->receive_blocking()) ++rest;
  EXPECT_EQ(rest, 99u);
}

TEST(PlaybackQueue, LastSenderGoingEndsTheThreadAfterWhatIsQueued) {
  auto queue = media::audio_playback::make_audio_queue();
  {
    media::audio_playback::AudioSender sender(queue);
    auto copy = sender;
    ASSERT_TRUE(copy.send(frame_tagged(1)));
  }
  // Closed, with its packet still there for the thread.
  EXPECT_FALSE(push_audio(*queue, frame_tagged(2)));
  EXPECT_EQ(queue->counted(), 1u);
}

// The thread run on the test's thread over a closed queue: it handles what
// was queued and returns. No sound server is reachable here, so a valid
// format ends in the failed-start branch.
TEST(PlaybackThread, BadFormatsAndPacketsAreLoggedAndDropped) {
  testsupport::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/native");
  auto fmt = [](std::uint32_t rate, std::uint32_t channels) {
    jqb::AudioFormat f;
    f.set_sample_rate(rate);
    f.set_channels(channels);
    return AudioItem(f);
  };
  struct Case {
    const char* name;
    std::vector<AudioItem> items;
    const char* logged;
  };
  jqb::AudioFrame garbage;
  garbage.set_data(std::string("\xff\xff\xff\xff garbage", 13));
  const std::vector<Case> cases = {
      {"packet before any format", {AudioItem(frame_tagged(1))}, "PulseAudio simple binding does not exists"},
      {"three channels", {fmt(48000, 3)}, "Unsupported audio channel count: 3"},
      {"no channels", {fmt(48000, 0)}, "Unsupported audio channel count: 0"},
      {"44.1 kHz", {fmt(44100, 2)}, "Failed to create audio decoder: "},
      {"absurd rate", {fmt(4'000'000'000u, 2)}, "Failed to create audio decoder: "},
      {"no sound server", {fmt(48000, 2), AudioItem(garbage)}, "Failed to start audio playback: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    auto q = media::audio_playback::make_audio_queue();
    for (const auto& item : c.items) push_audio(*q, item);
    q->close();
    media::audio_playback::run_audio_decoder(q);
    EXPECT_EQ(log.count_starting(c.logged), 1);
    EXPECT_EQ(log.count_equal("Audio decoder loop exits"), 1);
  }
}

// A lost packet (empty data) is concealed by 10 ms, not by the decoder's
// whole one-second buffer, which would put a second of latency into the
// playback at once.
TEST(PlaybackThread, LostPacketIsConcealedByTenMilliseconds) {
  jqb::AudioFormat f;
  f.set_sample_rate(48000);
  f.set_channels(2);
  std::string error;
  auto decoder = media::audio_playback::PacketDecoder::create(f, error);
  ASSERT_TRUE(decoder) << error;
  auto enc = as::Encoder::create();
  ASSERT_TRUE(enc);
  auto b = block(0.0f);
  b[10] = 0.5f;
  EXPECT_EQ(decoder->decode(*(*enc)->encode(b)), 480);
  EXPECT_EQ(decoder->decode(""), 480);
  EXPECT_LT(decoder->decode("\xff\xff\xff garbage"), 0);
}

}  // namespace
