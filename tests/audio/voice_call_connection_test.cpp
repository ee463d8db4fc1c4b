// The host's side of a voice call over a whole connection on loopback: the
// peer asks, a scripted connection manager on the real "_cm" socket answers
// as the owner, and the caller's voice plays on the host's own PulseAudio
// server only while the accepted call runs.
#include <gtest/gtest.h>

#include "cm_test_util.h"
#include "ipc/pa_client.h"
#include "connection_test_util.h"
#include "pulse_fixture.h"
#include "server/services/audio_service.h"

namespace servertest {
namespace {

namespace data = ipc::data;
using namespace audiotest;

jqb::Message voice_request(bool connect, std::int64_t ts) {
  jqb::Message m;
  m.mutable_voice_call_request()->set_is_connect(connect);
  m.mutable_voice_call_request()->set_req_timestamp(ts);
  return m;
}

jqb::Message format_message() {
  jqb::Message m;
  m.mutable_misc()->mutable_audio_format()->set_sample_rate(48000);
  m.mutable_misc()->mutable_audio_format()->set_channels(2);
  return m;
}

// The caller's microphone: 10 ms Opus packets of a tone.
class Mic {
 public:
  explicit Mic(double hz) : samples_(tone(hz, 1.0)) {
    auto enc = server::audio_service::Encoder::create();
    EXPECT_TRUE(enc) << enc.error();
    if (enc) enc_ = std::move(*enc);
  }
  jqb::Message next() {
    const std::size_t n = ipc::pa::kBlockSamples;
    if (at_ + n > samples_.size()) at_ = 0;
    jqb::Message m;
    m.mutable_audio_frame()->set_data(*enc_->encode(std::span<const float>(samples_.data() + at_, n)));
    at_ += n;
    return m;
  }

 private:
  std::vector<float> samples_;
  std::unique_ptr<server::audio_service::Encoder> enc_;
  std::size_t at_ = 0;
};

std::optional<jqb::VoiceCallResponse> response(TestPeer& peer) {
  auto m = peer.expect([](const jqb::Message& r) { return r.has_voice_call_response(); });
  if (!m) return std::nullopt;
  return m->voice_call_response();
}

class VoiceCallHost : public ConnectionHostTest {
 protected:
  // A peer logged in with the password, and the owner's window told of it.
  void log_in(TestPeer& peer, ScriptedCm& cm) {
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info());
    ASSERT_TRUE(cm.accept());
    ASSERT_TRUE(cm.expect<data::Login>());
  }
  void TearDown() override {
    server::audio_service::set_voice_call_input_device(std::nullopt, true);
    ConnectionHostTest::TearDown();
  }
};

TEST_F(VoiceCallHost, CallerIsHeardOnlyDuringAnAcceptedCall) {
  PulseServer pulse({"speaker"});
  ASSERT_TRUE(pulse.ok());
  testsupport::ScopedEnv pulse_env("PULSE_SERVER", pulse.server());
  ScriptedCm cm;
  ASSERT_TRUE(cm.listening());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer, cm));
  Mic mic(440);

  // Sound without a call is not played.
  peer.send(format_message());
  peer.send(mic.next());
  ASSERT_TRUE(peer.round_trip(1));
  EXPECT_EQ(count_logged("Processing audio frame without the voice call audio sender."), 1);

  // An answer when nobody asked sends nothing.
  ASSERT_TRUE(cm.send(data::VoiceCallResponse{true}));
  ASSERT_TRUE(log_->wait_for("Possible a voice call attack."));

  peer.send(voice_request(true, 123456));
  ASSERT_TRUE(cm.expect<data::VoiceCallIncoming>());
  ASSERT_TRUE(cm.send(data::VoiceCallResponse{true}));
  auto accepted = response(peer);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->accepted());
  EXPECT_EQ(accepted->req_timestamp(), 123456);
  EXPECT_EQ(accepted->ack_timestamp(), host().clock->unix_ms());
  ASSERT_TRUE(cm.expect<data::StartVoiceCall>());
  // The host's input for the call is its default source.
  EXPECT_EQ(server::audio_service::get_voice_call_input_device(), "Monitor of speaker");
  // A second answer to the same request is refused.
  ASSERT_TRUE(cm.send(data::VoiceCallResponse{true}));
  ASSERT_TRUE(testsupport::wait_until([&] { return count_logged("Possible a voice call attack.") == 2; }));

  // The caller's voice on the host's sink. The peer sends faster than real
  // time; the playback queue drops what does not fit, the tone stays.
  Recorder speaker(pulse, "speaker");
  peer.send(format_message());
  bool heard = false;
  for (int i = 0; i < 6000 && !heard; ++i) {
    peer.send(mic.next());
    if (i % 10 == 9) heard = hears(speaker, 440, std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(heard) << "the caller's 440 Hz was not played on the host";

  // The peer hangs up: playback stops, the owner's window is told, the
  // input device is released.
  peer.send(voice_request(false, 0));
  ASSERT_TRUE(cm.expect<data::CloseVoiceCall>());
  log_->clear();
  peer.send(mic.next());
  ASSERT_TRUE(peer.round_trip(2));
  EXPECT_EQ(count_logged("Processing audio frame without the voice call audio sender."), 1);
  EXPECT_FALSE(server::audio_service::get_voice_call_input_device());

  // A refused call.
  peer.send(voice_request(true, 777));
  ASSERT_TRUE(cm.expect<data::VoiceCallIncoming>());
  ASSERT_TRUE(cm.send(data::VoiceCallResponse{false}));
  auto refused = response(peer);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted());
  EXPECT_EQ(refused->req_timestamp(), 777);
  ASSERT_TRUE(cm.expect<data::CloseVoiceCall>());

  // The owner ends a running call: the peer is told to hang up.
  peer.send(voice_request(true, 888));
  ASSERT_TRUE(cm.expect<data::VoiceCallIncoming>());
  ASSERT_TRUE(cm.send(data::VoiceCallResponse{true}));
  ASSERT_TRUE(response(peer));
  ASSERT_TRUE(cm.send(data::CloseVoiceCall{""}));
  auto hangup = peer.expect([](const jqb::Message& m) { return m.has_voice_call_request(); });
  ASSERT_TRUE(hangup);
  EXPECT_FALSE(hangup->voice_call_request().is_connect());
  EXPECT_FALSE(server::audio_service::get_voice_call_input_device());

  // A peer that vanishes during a call does not leave the host recording
  // its call input for everyone else.
  peer.send(voice_request(true, 999));
  ASSERT_TRUE(cm.expect<data::VoiceCallIncoming>());
  ASSERT_TRUE(cm.send(data::VoiceCallResponse{true}));
  ASSERT_TRUE(response(peer));
  ASSERT_TRUE(testsupport::wait_until([] { return server::audio_service::get_voice_call_input_device().has_value(); }));
  peer.kill();
  EXPECT_TRUE(cm.expect<data::CloseVoiceCall>());
  EXPECT_TRUE(testsupport::wait_until([] { return !server::audio_service::get_voice_call_input_device(); }));
}

// A logged-in peer sending frames without a call in a loop: each is dropped,
// and the log says so a few times, not once a frame.
TEST_F(VoiceCallHost, AFloodOfFramesWithoutACallWritesAFewLines) {
  ScriptedCm cm;
  ASSERT_TRUE(cm.listening());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer, cm));
  jqb::Message frame;
  frame.mutable_audio_frame()->set_data("12345");
  for (int i = 0; i < 300000; ++i) peer.send(frame);
  ASSERT_TRUE(peer.round_trip(1));
  // Whether the session takes sound or not, the frames are dropped with a
  // line that says why: a few of them.
  int lines = 0;
  for (const auto& r : log_->records())
    lines += r.message.find("Processing audio frame without the voice call audio sender.") != std::string::npos ||
             r.message.find("out-of-scope message in") != std::string::npos;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 20) << "one line a frame fills the log";
}

}  // namespace
}  // namespace servertest
