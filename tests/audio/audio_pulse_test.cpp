// The desktop's sound against real PulseAudio servers: the "_pa" server
// records a sink's monitor, the audio service encodes it, the playback
// thread plays it on another server, where a recording finds the tone. Each
// side has a PulseAudio of its own (private socket, runtime directory and
// HOME). Nothing here waits on a timed assert: each wait has a generous
// ceiling and ends as soon as its condition holds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "peer_sender_calls.h"
#include "client/features/audio_session.h"
#include "ipc/pa_client.h"
#include "ipc/pa_server.h"
#include "log_capture.h"
#include "platform/linux/audio_sources.h"
#include "pulse_fixture.h"
#include "server/services/audio_service.h"
#include "media/audio_playback.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"

namespace {

using namespace audiotest;
using namespace std::chrono_literals;
namespace as = server::audio_service;
using Messages = vexo_common::Channel<server::SharedMessage>;

// Plays a tone file into a sink of `pulse` in the background. A short
// buffer keeps the tone's onset near the play time; a test of what the sound
// holds rather than when it comes asks a long one, so a starved player (a
// loaded machine) never leaves silence inside the tone.
testsupport::Child play(const PulseServer& pulse, const std::string& sink, const std::filesystem::path& file,
                        int latency_ms = 20) {
  return testsupport::Child({"/usr/bin/pacat", "--server=" + pulse.server(), "--device=" + sink,
                             "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                             "--latency-msec=" + std::to_string(latency_ms), file.string()});
}

server::ConnHandle subscriber(std::int32_t id, std::shared_ptr<Messages> into) {
  const testsupport::PeerCall keep = [into](server::SharedMessage m) { (void)into->send(std::move(m)); };
  return testsupport::conn_handle(id, keep, keep);
}

// What one subscriber received: formats and frames in order.
struct Received {
  std::atomic<int> formats{0};
  std::atomic<int> frames{0};
  std::atomic<bool> frame_before_format{false};
};

// Drains a subscriber's queue on a thread of its own, counting, and hands
// the audio on to `playback` when given.
class Drain {
 public:
  Drain(std::shared_ptr<Messages> q, media::audio_playback::AudioSender playback = {})
      : q_(std::move(q)), playback_(std::move(playback)), t_([this] { run(); }) {}
  ~Drain() {
    q_->close();
    t_.join();
  }
  Received r;

 private:
  void run() {
    while (auto m = q_->receive_blocking()) {
      if ((*m)->has_misc() && (*m)->misc().has_audio_format()) {
        ++r.formats;
        if (playback_) playback_.send((*m)->misc().audio_format());
      } else if ((*m)->has_audio_frame()) {
        if (r.formats == 0) r.frame_before_format = true;
        ++r.frames;
        if (playback_) playback_.send((*m)->audio_frame());
      }
    }
  }
  std::shared_ptr<Messages> q_;
  media::audio_playback::AudioSender playback_;
  std::thread t_;
};

TEST(HostSound, ToneReachesTheClientSinkAndLongSilenceClosesTheGate) {
  PulseServer host({"host_out"});
  PulseServer client({"client_out"});
  ASSERT_TRUE(host.ok() && client.ok());
  // This process plays on the client's server; the "_pa" process records the host's.
  testsupport::ScopedEnv pulse_env("PULSE_SERVER", client.server());
  testsupport::ProcessOptions pa_opts;
  pa_opts.env["PULSE_SERVER"] = host.server();
  testsupport::Child pa_server({testsupport::build_path("tests/audio/audio_pa_server").string(), private_app_name()},
                              pa_opts);
  testsupport::LogCapture log;

  testsupport::TempDir files("nv-audio");
  write_raw(files / "tone1k.raw", tone(1000, 3.0));
  Recorder heard(client, "client_out");

  auto service = as::new_service();
  auto first = std::make_shared<Messages>();
  auto drain = std::make_unique<Drain>(first, media::audio_playback::start_audio_thread());
  service->on_subscribe(subscriber(1, first));

  {
    auto tone_player = play(host, "host_out", files / "tone1k.raw");
    EXPECT_TRUE(hears(heard, 1000)) << "no 1 kHz tone on the client's sink";
    // A subscriber that joins mid-stream gets the format first, once.
    auto second = std::make_shared<Messages>();
    Drain late(second);
    service->on_subscribe(subscriber(2, second));
    ASSERT_TRUE(testsupport::wait_until([&] { return late.r.frames > 10; }, 20000ms));
    EXPECT_EQ(late.r.formats, 1);
    EXPECT_FALSE(late.r.frame_before_format);
    service->on_unsubscribe(2);
    tone_player.wait(20000ms);
  }
  EXPECT_EQ(drain->r.formats, 1);
  EXPECT_FALSE(drain->r.frame_before_format);

  // After the tone, about 8 s of silence closes the gate once; sound opens it.
  ASSERT_TRUE(log.wait_for("Audio Zero Gate Attack", 60000ms));
  EXPECT_EQ(log.count_equal("Audio Zero Gate Attack"), 1);
  const int frames_at_gate = drain->r.frames;
  write_raw(files / "tone660.raw", tone(660, 3.0));
  auto again = play(host, "host_out", files / "tone660.raw");
  EXPECT_TRUE(hears(heard, 660)) << "sound did not reopen the gate";
  EXPECT_GT(drain->r.frames, frames_at_gate);
  service->join();
  drain.reset();
}

// Nobody serves the desktop's sound yet (a root host whose connection
// manager could not start): the service says so once, keeps trying with
// growing pauses instead of failing a run a second, and reaches the sound as
// soon as a server comes.
TEST(HostSound, AMissingSoundServerIsLoggedOnceAndReachedWhenItComes) {
  PulseServer host({"host_out"});
  ASSERT_TRUE(host.ok());
  const std::string app = private_app_name();
  testsupport::LogCapture log;
  auto service = as::new_service();
  auto q = std::make_shared<Messages>();
  auto drain = std::make_unique<Drain>(q);
  service->on_subscribe(subscriber(1, q));

  // Three tries have failed (pauses of 1 s and 2 s between them).
  ASSERT_TRUE(testsupport::wait_until([&] { return log.count_starting(as::kPaUnreachableLog) >= 3; }, 60000ms));
  int warnings = 0;
  for (const auto& r : log.records()) {
    if (r.message.rfind(as::kPaUnreachableLog, 0) == 0 && r.level == vexo_common::log::Level::Warn) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(log.count_starting("Error of audio service"), 0);
  EXPECT_EQ(drain->r.formats, 0);

  testsupport::ProcessOptions pa_opts;
  pa_opts.env["PULSE_SERVER"] = host.server();
  testsupport::Child pa_server({testsupport::build_path("tests/audio/audio_pa_server").string(), app}, pa_opts);
  ASSERT_TRUE(testsupport::wait_until([&] { return drain->r.formats > 0; }, 60000ms));
  EXPECT_TRUE(log.contains("The desktop's sound is reached again"));
  service->join();
  drain.reset();
}

// A backlog in the playback queue (here a second of packets at once, as a
// stall leaves behind) is skipped down to the last few packets, not played
// a second late: the recording holds a short piece of the tone, not all of
// it.
TEST(PlaybackThread, ABacklogIsSkippedNotPlayedLate) {
  PulseServer pulse({"speaker"});
  ASSERT_TRUE(pulse.ok());
  testsupport::ScopedEnv env("PULSE_SERVER", pulse.server());
  Recorder speaker(pulse, "speaker");
  ASSERT_TRUE(testsupport::wait_until([&] { return speaker.read().size() > kRate / 10; }));
  auto sender = media::audio_playback::start_audio_thread();
  jqb::AudioFormat f;
  f.set_sample_rate(48000);
  f.set_channels(2);
  ASSERT_TRUE(sender.send(f));
  auto enc = as::Encoder::create();
  ASSERT_TRUE(enc);
  const auto samples = tone(440, 1.0);
  for (std::size_t at = 0; at + ipc::pa::kBlockSamples <= samples.size(); at += ipc::pa::kBlockSamples) {
    jqb::AudioFrame frame;
    frame.set_data(*(*enc)->encode(std::span<const float>(samples.data() + at, ipc::pa::kBlockSamples)));
    ASSERT_TRUE(sender.send(frame));
  }
  // 10 ms pieces of the recording that hold the tone.
  auto tone_pieces = [&] {
    const auto all = speaker.read();
    const std::size_t win = kRate / 100 * 2;
    int n = 0;
    for (std::size_t at = 0; at + win <= all.size(); at += win) {
      double e = 0;
      for (std::size_t i = at; i < at + win; ++i) e += static_cast<double>(all[i]) * all[i];
      if (e / static_cast<double>(win) > 0.01) ++n;
    }
    return n;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return tone_pieces() > 0 && sender.queue()->counted() == 0; }, 20000ms));
  // Half a second more of the recording: whatever was still to be played has been.
  const std::size_t until = speaker.read().size() + kRate / 2 * 2;
  ASSERT_TRUE(testsupport::wait_until([&] { return speaker.read().size() >= until; }, 20000ms));
  const int played = tone_pieces();
  EXPECT_GT(played, 0);
  EXPECT_LT(played, 30) << "the backlog was played, 10 ms pieces: " << played;
}

// The "_pa" server in this process (one sound server for the whole test).
class PaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    private_app_name();
    pulse_ = std::make_unique<PulseServer>(std::vector<std::string>{"speaker", "mic"});
    ASSERT_TRUE(pulse_->ok());
    env_ = std::make_unique<testsupport::ScopedEnv>("PULSE_SERVER", pulse_->server());
  }
  void start_server() { ipc::spawn_pa_server(); }
  // One client: connects, sends `request` (none: nothing), reads one frame.
  vexo_common::Result<std::vector<std::uint8_t>> one_frame(std::optional<std::string> request) {
    boost::asio::io_context io;
    return vexo_common::async_util::block_on(
        io, [request]() -> vexo_common::Task<vexo_common::Result<std::vector<std::uint8_t>>> {
          vexo_common::Result<ipc::IpcConnection> conn = vexo_common::Err("not tried");
          for (int i = 0; i < 200; ++i) {
            conn = co_await ipc::pa::connect(1000);
            if (conn) break;
            co_await vexo_common::async_util::sleep_ms(50);
          }
          if (!conn) co_return conn.err();
          if (request) (void)co_await conn->send_config("audio-input", *request);
          co_return co_await vexo_common::async_util::run_with_timeout(20000, conn->next_raw());
        }());
  }
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

TEST_F(PaServerTest, RecordsTheNamedSourceOrTheDefaultMonitor) {
  testsupport::LogCapture log;
  start_server();
  struct Case {
    const char* name;
    std::optional<std::string> request;
    const char* device;
  };
  for (const Case& c : {Case{"nothing sent", std::nullopt, "\"speaker.monitor\""},
                        Case{"existing description", "Monitor of mic", "\"mic.monitor\""},
                        Case{"unknown description", "No Such Source", "\"speaker.monitor\""},
                        Case{"empty request", "", "\"speaker.monitor\""}}) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto frame = one_frame(c.request);
    ASSERT_TRUE(frame) << frame.error();
    // Nothing plays: silence travels as empty frames.
    EXPECT_TRUE(frame->empty());
    EXPECT_EQ(log.count_equal(std::string("pa monitor: ") + c.device), 1);
  }
}

// The reader takes the sound server's pieces in batches and cuts them into
// blocks: the blocks of a tone must join without a gap or a repeat. A pure
// sine obeys s[n+1] = 2 cos(w) s[n] - s[n-1] sample by sample; a lost or
// doubled piece anywhere breaks it (1030 Hz: no block or piece holds whole
// periods, so no loss can hide).
TEST_F(PaServerTest, BlocksOfATonePickUpWhereTheLastEnded) {
  start_server();
  testsupport::TempDir files("nv-pa-blocks");
  write_raw(files / "tone.raw", tone(1030, 30.0));
  auto player = play(*pulse_, "speaker", files / "tone.raw", 1000);
  boost::asio::io_context io;
  auto runs = vexo_common::async_util::block_on(
      io, []() -> vexo_common::Task<vexo_common::Result<std::vector<std::vector<float>>>> {
        vexo_common::Result<ipc::IpcConnection> conn = vexo_common::Err("not tried");
        for (int i = 0; i < 200 && !conn; ++i) {
          conn = co_await ipc::pa::connect(1000);
          if (!conn) co_await vexo_common::async_util::sleep_ms(50);
        }
        if (!conn) co_return conn.err();
        (void)co_await conn->send_config("audio-input", "");
        // Runs of sound blocks in a row, until one holds two seconds.
        std::vector<std::vector<float>> out(1);
        std::vector<float> scratch;
        while (out.back().size() < 2 * 2 * kRate && out.size() < 1000) {
          auto frame = co_await vexo_common::async_util::run_with_timeout(20000, conn->next_raw());
          if (!frame) co_return frame.err();
          const auto block = ipc::pa::parse_block(*frame, scratch);
          if (block.kind == ipc::pa::BlockKind::Sound) {
            out.back().insert(out.back().end(), block.samples.begin(), block.samples.end());
          } else if (!out.back().empty()) {
            out.emplace_back();
          }
        }
        co_return out;
      }());
  ASSERT_TRUE(runs) << runs.error();
  const std::vector<float>& run = runs->back();
  ASSERT_GE(run.size(), 2u * 2 * kRate) << "no two seconds of the tone in a row";
  const double c = 2.0 * std::cos(2.0 * std::numbers::pi * 1030 / kRate);
  double worst = 0;
  std::size_t worst_at = 0;
  // The left channel; the first block of the run may hold the tone's start.
  for (std::size_t n = ipc::pa::kBlockSamples / 2 + 1; n + 1 < run.size() / 2; ++n) {
    const double r = std::abs(run[2 * (n + 1)] - c * run[2 * n] + run[2 * (n - 1)]);
    if (r > worst) {
      worst = r;
      worst_at = n;
    }
  }
  EXPECT_LT(worst, 1e-3) << "break at frame " << worst_at << " (block " << worst_at / 480 << ")";
}

TEST(PaServerWithoutPulse, ClosesEveryClientAndWarnsOnce) {
  private_app_name();
  testsupport::TempDir dir("nv-nopulse");
  testsupport::ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "none").string());
  testsupport::LogCapture log;
  ipc::spawn_pa_server();
  for (int i = 0; i < 3; ++i) {
    boost::asio::io_context io;
    auto frame = vexo_common::async_util::block_on(
        io, []() -> vexo_common::Task<vexo_common::Result<std::vector<std::uint8_t>>> {
          vexo_common::Result<ipc::IpcConnection> conn = vexo_common::Err("not tried");
          for (int i = 0; i < 200 && !conn; ++i) {
            conn = co_await ipc::pa::connect(1000);
            if (!conn) co_await vexo_common::async_util::sleep_ms(50);
          }
          if (!conn) co_return conn.err();
          (void)co_await conn->send_config("audio-input", "");
          co_return co_await vexo_common::async_util::run_with_timeout(20000, conn->next_raw());
        }());
    EXPECT_TRUE(frame.is(vexo_common::ErrorKind::Closed)) << frame.error();
  }
  EXPECT_EQ(log.count_starting("Failed to create SinkController: "), 1);
}

// The controlling side's microphone during a call: the session's capture
// subscribes to this process's audio service, which records the default
// source; what it forwards to the session's command channel decodes to the
// microphone's tone.
TEST_F(PaServerTest, VoiceCaptureForwardsTheMicrophoneToTheSession) {
  ASSERT_TRUE(pulse_->ctl({"set-default-source", "mic.monitor"}));
  testsupport::LogCapture log;
  start_server();
  testsupport::TempDir files("nv-audio");
  write_raw(files / "tone440.raw", tone(440, 30.0));
  auto mic = play(*pulse_, "mic", files / "tone440.raw");

  client::audio::SessionAudio audio;
  auto commands = std::make_shared<client::CommandChannel>();
  for (auto kind : {client::FILE_TRANSFER, client::PORT_FORWARD, client::RDP, client::TERMINAL}) {
    EXPECT_FALSE(audio.start_voice_call(kind, commands));
  }
  EXPECT_FALSE(audio.capturing());
  ASSERT_TRUE(audio.start_voice_call(client::DEFAULT_CONN, commands));
  EXPECT_EQ(as::get_voice_call_input_device(), "Monitor of mic");

  std::unique_ptr<media::audio_playback::PacketDecoder> decoder;
  std::vector<float> decoded;
  bool frame_before_format = false;
  const bool found = testsupport::wait_until(
      [&] {
        while (auto c = commands->try_receive()) {
          auto* sm = std::get_if<client::cmd::SendMessage>(&*c);
          if (!sm) continue;
          if (sm->message.has_misc() && sm->message.misc().has_audio_format()) {
            std::string error;
            decoder = media::audio_playback::PacketDecoder::create(sm->message.misc().audio_format(), error);
          } else if (sm->message.has_audio_frame()) {
            if (!decoder) {
              frame_before_format = true;
              continue;
            }
            const int n = decoder->decode(sm->message.audio_frame().data());
            if (n > 0) decoded.insert(decoded.end(), decoder->samples(), decoder->samples() + n * 2);
          }
        }
        if (decoded.size() < kRate / 10 * 2) return false;
        std::vector<float> last(decoded.end() - kRate / 10 * 2, decoded.end());
        auto f = dominant_hz(last);
        return f && std::abs(*f - 440) <= 440 * 0.02;
      },
      30000ms, 20ms);
  EXPECT_TRUE(found) << "no 440 Hz in what the capture forwarded";
  EXPECT_FALSE(frame_before_format);
  EXPECT_EQ(log.count_equal("pa monitor: \"mic.monitor\""), 1);

  audio.stop_voice_call();
  EXPECT_FALSE(audio.capturing());
  EXPECT_TRUE(log.wait_for("Exit voice call audio service of client", 10000ms));
  EXPECT_TRUE(testsupport::wait_until([] { return !as::get_voice_call_input_device(); }, 10000ms));
}

// The voice-call input is process-wide: once a call chooses the microphone,
// the audio service records it for every subscriber, not only the caller's
// connection; the desktop's sound returns when the call ends.
TEST_F(PaServerTest, CallInputReachesEverySubscriberUntilTheCallEnds) {
  start_server();
  testsupport::TempDir files("nv-audio");
  write_raw(files / "desk.raw", tone(660, 60.0));
  write_raw(files / "mic.raw", tone(440, 60.0));
  auto desk = play(*pulse_, "speaker", files / "desk.raw");
  auto mic = play(*pulse_, "mic", files / "mic.raw");
  as::set_voice_call_input_device(std::nullopt, true);

  auto service = as::new_service();
  auto q = std::make_shared<Messages>();
  service->on_subscribe(subscriber(7, q));
  std::unique_ptr<media::audio_playback::PacketDecoder> decoder;
  std::vector<float> decoded;
  auto hears_in_service = [&](double hz) {
    decoded.clear();
    return testsupport::wait_until(
        [&] {
          while (auto m = q->try_receive()) {
            if ((*m)->has_misc() && (*m)->misc().has_audio_format()) {
              std::string error;
              decoder = media::audio_playback::PacketDecoder::create((*m)->misc().audio_format(), error);
            } else if ((*m)->has_audio_frame() && decoder) {
              const int n = decoder->decode((*m)->audio_frame().data());
              if (n > 0) decoded.insert(decoded.end(), decoder->samples(), decoder->samples() + n * 2);
            }
          }
          if (decoded.size() < kRate / 10 * 2) return false;
          std::vector<float> last(decoded.end() - kRate / 10 * 2, decoded.end());
          auto f = dominant_hz(last);
          return f && std::abs(*f - hz) <= hz * 0.02;
        },
        30000ms, 20ms);
  };
  EXPECT_TRUE(hears_in_service(660)) << "the desktop's sound before the call";
  as::set_voice_call_input_device("Monitor of mic", false);
  EXPECT_TRUE(hears_in_service(440)) << "the call's input, heard by a subscriber that is not in the call";
  as::set_voice_call_input_device(std::nullopt, true);
  EXPECT_TRUE(hears_in_service(660)) << "the desktop's sound after the call";
  service->join();
}

// The capture sources and the default one's description, from a private
// server; without any server both are empty and each says so once.
TEST(PulseSources, TheServersSourcesAndItsDefaultOnesDescription) {
  namespace pl = platform::linux;
  {
    testsupport::TempDir nowhere("nv-nopulse");
    testsupport::ScopedEnv none("PULSE_SERVER", "unix:" + (nowhere.path() / "native").string());
    testsupport::LogCapture log;
    EXPECT_TRUE(pl::get_pa_sources().empty());
    EXPECT_EQ(pl::get_pa_source(), std::nullopt);
    EXPECT_EQ(log.count_starting("Failed to get_pa_sources: "), 1);
    EXPECT_EQ(log.count_starting("Failed to get_pa_source: "), 1);
  }
  PulseServer pulse({"alpha", "beta"});
  ASSERT_TRUE(pulse.ok());
  testsupport::ScopedEnv server("PULSE_SERVER", pulse.server());
  const auto sources = pl::get_pa_sources();
  for (const auto& want : {std::pair<std::string, std::string>{"alpha.monitor", "Monitor of alpha"},
                           {"beta.monitor", "Monitor of beta"}})
    EXPECT_NE(std::find(sources.begin(), sources.end(), want), sources.end()) << want.first;
  ASSERT_TRUE(pulse.ctl({"set-default-source", "beta.monitor"}));
  EXPECT_EQ(pl::get_pa_source(), std::optional<std::string>("Monitor of beta")) << "the description, not the name";
}

}  // namespace
