// A whole controlling session's audio against a scripted host on loopback:
// the host's tone plays on this side's PulseAudio, and once the host accepts
// a voice call, this side's microphone (a sink's monitor as the default
// source, recorded through this process's "_pa" server and audio service)
// reaches the host; the host's hang-up ends the capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/core/client_context.h"
#include "client/features/audio_session.h"
#include "client/io_loop/io_loop.h"
#include "client/io_loop/session_runner.h"
#include "client_fixture.h"
#include "ipc/pa_client.h"
#include "ipc/pa_server.h"
#include "log_capture.h"
#include "pulse_fixture.h"
#include "server/services/audio_service.h"
#include "media/audio_capture.h"
#include "media/audio_playback.h"
#include "vexo_common/async_util.h"

namespace {

using namespace audiotest;
using namespace std::chrono_literals;
using vexo_common::Task;
using vexo_common::stream::Stream;
namespace as = server::audio_service;

std::optional<jqb::Message> decode(const std::optional<vexo_common::Result<std::optional<client::Bytes>>>& f) {
  if (!f || !*f || !**f) return std::nullopt;
  const auto& b = ***f;
  auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!m) return jqb::Message{};
  return *m;
}

// A Linux host of version 1.5.3 with one small display.
clienttest::HostOptions linux_host() {
  clienttest::HostOptions o;
  o.peer_info.set_username("alice");
  o.peer_info.set_platform("Linux");
  o.peer_info.set_version("1.5.3");
  auto* d = o.peer_info.add_displays();
  d->set_width(64);
  d->set_height(48);
  return o;
}

// The host's yes to this side's call request.
jqb::Message call_accepted(const jqb::Message& request) {
  jqb::Message resp;
  resp.mutable_voice_call_response()->set_accepted(true);
  resp.mutable_voice_call_response()->set_req_timestamp(request.voice_call_request().req_timestamp());
  return resp;
}

struct Script {
  std::atomic<bool> stop_tone{false};
  std::atomic<bool> heard_mic{false};
  std::atomic<bool> frame_before_format{false};
};

class SessionAudioTest : public clienttest::ClientTest {};

// A session to `host`, its window `w` added, started.
client::Session started_session(const clienttest::TestHost& host, const clienttest::HostOptions& o,
                                clienttest::Window& w) {
  client::Session s = client::Session::add(client::make_client_context(),
                                           {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler());
  s.start();
  return s;
}

// This side's sound: a PulseAudio server with a speaker and a microphone
// (its monitor the default source), and this process's "_pa" server on it,
// with no voice-call input chosen.
struct LocalSound {
  PulseServer pulse{{"speaker", "mic"}};
  std::optional<testsupport::ScopedEnv> env;
  bool start() {
    if (!pulse.ok() || !pulse.ctl({"set-default-source", "mic.monitor"})) return false;
    env.emplace("PULSE_SERVER", pulse.server());
    ipc::spawn_pa_server();
    as::set_voice_call_input_device(std::nullopt, true);
    return true;
  }
};

TEST_F(SessionAudioTest, HostSoundPlaysHereAndTheMicrophoneReachesTheHostDuringACall) {
  private_app_name();
  LocalSound sound;
  ASSERT_TRUE(sound.start());
  PulseServer& pulse = sound.pulse;
  testsupport::LogCapture log;
  testsupport::TempDir files("nv-audio");
  write_raw(files / "mic.raw", tone(440, 60.0));
  testsupport::Child mic({"/usr/bin/pacat", "--server=" + pulse.server(), "--device=mic", "--format=float32le",
                          "--rate=48000", "--channels=2", "--raw", (files / "mic.raw").string()});

  auto script = std::make_shared<Script>();
  clienttest::HostOptions o = linux_host();
  o.after_login = [script](Stream& s) -> Task<void> {
    // The host's desktop sound: a 1 kHz tone until this side has heard it.
    jqb::Message fmt;
    fmt.mutable_misc()->mutable_audio_format()->set_sample_rate(48000);
    fmt.mutable_misc()->mutable_audio_format()->set_channels(2);
    (void)co_await vexo_common::stream::send(s, fmt);
    auto enc = as::Encoder::create();
    const auto samples = tone(1000, 1.0);
    for (std::size_t at = 0; !script->stop_tone; at = (at + ipc::pa::kBlockSamples) % samples.size()) {
      jqb::Message f;
      f.mutable_audio_frame()->set_data(
          *(*enc)->encode(std::span<const float>(samples.data() + at, ipc::pa::kBlockSamples)));
      if (!co_await vexo_common::stream::send(s, f)) co_return;
    }
    // The call this side asks for is accepted; its microphone is decoded
    // here until the tone is found, then the host hangs up.
    std::unique_ptr<media::audio_playback::PacketDecoder> decoder;
    std::vector<float> decoded;
    for (;;) {
      auto m = decode(co_await s.next());
      if (!m) co_return;
      if (m->has_voice_call_request() && m->voice_call_request().is_connect()) {
        (void)co_await vexo_common::stream::send(s, call_accepted(*m));
      } else if (m->has_misc() && m->misc().has_audio_format()) {
        std::string error;
        decoder = media::audio_playback::PacketDecoder::create(m->misc().audio_format(), error);
      } else if (m->has_audio_frame()) {
        if (!decoder) {
          script->frame_before_format = true;
          continue;
        }
        const int n = decoder->decode(m->audio_frame().data());
        if (n > 0) decoded.insert(decoded.end(), decoder->samples(), decoder->samples() + n * 2);
        if (decoded.size() >= kRate / 10 * 2) {
          std::vector<float> last(decoded.end() - kRate / 10 * 2, decoded.end());
          auto f = dominant_hz(last);
          if (f && std::abs(*f - 440) <= 440 * 0.02) break;
        }
      }
    }
    script->heard_mic = true;
    jqb::Message end;
    end.mutable_voice_call_request()->set_is_connect(false);
    (void)co_await vexo_common::stream::send(s, end);
    // The session goes on until the test closes it.
    while (decode(co_await s.next())) {
    }
  };
  clienttest::TestHost host(o);
  clienttest::Window w;
  Recorder speaker(pulse, "speaker");
  client::Session s = started_session(host, o, w);

  EXPECT_TRUE(hears(speaker, 1000, 30000ms)) << "the host's tone was not played here";
  script->stop_tone = true;
  s.send(client::cmd::NewVoiceCall{});
  EXPECT_TRUE(w.wait_event("on_voice_call_started", 30000ms));
  EXPECT_TRUE(testsupport::wait_until([&] { return script->heard_mic.load(); }, 30000ms))
      << "the microphone's 440 Hz did not reach the host";
  EXPECT_FALSE(script->frame_before_format);
  EXPECT_TRUE(w.wait_event("on_voice_call_closed", 30000ms));
  EXPECT_TRUE(log.wait_for("Exit voice call audio service of client", 30000ms));
  EXPECT_TRUE(testsupport::wait_until([] { return !as::get_voice_call_input_device(); }, 10000ms));
  s.close_and_join();
}

// Hanging up when no call runs still tells the host, with the time of the
// request as every request carries it, and the windows that the call closed.
TEST_F(SessionAudioTest, HangingUpWithoutACallStillTellsTheHostAndTheWindows) {
  clienttest::HostOptions o = linux_host();
  clienttest::TestHost host(o);
  clienttest::Window w;
  client::Session s = started_session(host, o, w);
  ASSERT_TRUE(w.wait_event("peer_info", 30000ms));
  s.send(client::cmd::CloseVoiceCall{});
  ASSERT_TRUE(w.wait_event("on_voice_call_closed", 30000ms));
  EXPECT_EQ(w.last("on_voice_call_closed")->at("reason"), "Closed manually by the peer");
  auto hang_up = [&]() -> std::optional<jqb::VoiceCallRequest> {
    for (const auto& m : host.received())
      if (m.has_voice_call_request()) return m.voice_call_request();
    return std::nullopt;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return hang_up().has_value(); }, 30000ms));
  EXPECT_FALSE(hang_up()->is_connect());
  EXPECT_GT(hang_up()->req_timestamp(), 0);
  s.close_and_join();
}

// Sound the user muted is not played, even when the host still sends some:
// no packet reaches a playback thread while "disable-audio" is on.
TEST_F(SessionAudioTest, MutedSessionPlaysNoPacket) {
  client::Session s = client::Session::add(client::make_client_context(),
                                           {"10.0.0.7", client::DEFAULT_CONN, "", false, {}, {}, ""});
  const auto& lc = s.login_context();
  lc->write([](client::LoginContext& c) { c.config.disable_audio = true; });
  jqb::AudioFrame frame;
  frame.set_data("opus");
  client::audio::SessionAudio audio;
  audio.on_frame(frame, lc);
  EXPECT_FALSE(audio.playing());
  lc->write([](client::LoginContext& c) { c.config.disable_audio = false; });
  audio.on_frame(frame, lc);
  EXPECT_TRUE(audio.playing());
}

// The names of this process's running threads.
std::multiset<std::string> running_thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// A session closed in the middle of a voice call: once close_and_join
// returns, none of its threads runs (the session thread, the display's
// decoder, the call's capture) and the call has left the shared capture.
TEST_F(SessionAudioTest, ASessionsEndLeavesNoneOfItsThreadsRunning) {
  private_app_name();
  LocalSound sound;
  ASSERT_TRUE(sound.start());
  testsupport::LogCapture log;
  // The process's shared capture lives on: made here, its worker does not
  // take the name of the session thread that would otherwise make it.
  (void)media::audio_capture::SharedCapture::instance();

  clienttest::HostOptions o = linux_host();
  o.after_login = [](Stream& s) -> Task<void> {
    // Every call is accepted, and the host never hangs up.
    for (;;) {
      auto m = decode(co_await s.next());
      if (!m) co_return;
      if (m->has_voice_call_request() && m->voice_call_request().is_connect()) {
        (void)co_await vexo_common::stream::send(s, call_accepted(*m));
      }
    }
  };
  clienttest::TestHost host(o);
  clienttest::Window w;
  client::Session s = started_session(host, o, w);
  ASSERT_TRUE(w.wait_event("peer_info", 30000ms));
  s.send(client::cmd::NewVoiceCall{});
  ASSERT_TRUE(w.wait_event("on_voice_call_started", 30000ms));
  const std::vector<std::string> session_threads = {"client-session", "video-decode", "voice-capture"};
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto names = running_thread_names();
        return std::all_of(session_threads.begin(), session_threads.end(),
                           [&](const std::string& n) { return names.count(n) > 0; });
      },
      30000ms))
      << "the session's threads were not seen running";

  s.close_and_join();
  const auto left = running_thread_names();
  for (const auto& name : session_threads) EXPECT_EQ(left.count(name), 0u) << name << " still runs";
  EXPECT_TRUE(log.contains("Exit voice call audio service of client")) << "the call had not ended";
  EXPECT_FALSE(as::get_voice_call_input_device()) << "the call's input device was left set";
}

}  // namespace
