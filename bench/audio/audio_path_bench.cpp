// The host's sound on the client, measured against the bare PulseAudio path
// on the same machine and in the same run:
//
// - tone onset: a 1 kHz tone started with pacat into the host's sink, until
//   a recording (parec) of the client's sink monitor holds it, against the
//   same tone played into a null sink of the host's server and recorded from
//   its monitor (the bare path); median of several starts each;
// - host CPU per second of audio: the audio service (this process, nothing
//   else running in it meanwhile but a counting subscriber) plus the "_pa"
//   server process, against a bare Opus encode of the same blocks (back to
//   back; paced one block every 10 ms as the sound comes; and paced two
//   blocks every 20 ms as "_pa" hands them over).
//
// Run it as the tests run (a private /run and /tmp); it starts its own
// PulseAudio servers and "_pa" process.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "peer_sender_calls.h"
#include "ipc/pa_client.h"
#include "pulse_fixture.h"
#include "server/services/audio_service.h"
#include "media/audio_playback.h"
#include "vexo_common/channel.h"
#include "vexo_common/read_whole.h"

namespace {

using namespace audiotest;
using namespace std::chrono_literals;
namespace as = server::audio_service;
using Clock = std::chrono::steady_clock;

testsupport::Child play(const PulseServer& pulse, const std::string& sink, const std::filesystem::path& file) {
  return testsupport::Child({"/usr/bin/pacat", "--server=" + pulse.server(), "--device=" + sink,
                             "--format=float32le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=10",
                             file.string()});
}

// Time from starting the player to the first 10 ms of the recording (after
// what it held at the start) with tone-level energy; negative when none
// within 10 s.
double onset_ms(const PulseServer& src, const std::string& sink, const PulseServer& rec_on, const std::string& rec_sink,
                const std::filesystem::path& file) {
  Recorder rec(rec_on, rec_sink);
  testsupport::wait_until([&] { return rec.read().size() > kRate / 5; }, 10000ms, 5ms);
  const std::size_t start = rec.read().size();
  const auto t0 = Clock::now();
  auto player = play(src, sink, file);
  const std::size_t win = kRate / 100 * 2;
  std::size_t scanned = start;
  while (Clock::now() - t0 < 10s) {
    const auto all = rec.read();
    for (; scanned + win <= all.size(); scanned += win) {
      double e = 0;
      for (std::size_t i = scanned; i < scanned + win; ++i) e += static_cast<double>(all[i]) * all[i];
      if (e / static_cast<double>(win) > 0.01) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double self_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Time on a CPU of one thread, from the scheduler's own count (exact, where
// the clock-tick figures of "stat" are rounded to whole ticks).
double task_cpu_s(const std::filesystem::path& task) {
  const std::string text = vexo_common::read_whole_file(task / "schedstat");
  return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr) / 1e9;
}

// The same for a whole process: the sum over its threads.
double proc_cpu_s(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    sum += task_cpu_s(t.path());
  return sum;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  const std::string app = private_app_name();
  PulseServer host({"host_out", "bare"});
  PulseServer client({"client_out"});
  if (!host.ok() || !client.ok()) {
    std::fprintf(stderr, "PulseAudio did not start\n");
    return 1;
  }
  testsupport::ScopedEnv env("PULSE_SERVER", client.server());
  testsupport::ProcessOptions pa_opts;
  pa_opts.env["PULSE_SERVER"] = host.server();
  testsupport::Child pa_server({testsupport::build_path("tests/audio/audio_pa_server").string(), app}, pa_opts);
  testsupport::TempDir files("nv-audio-bench");
  write_raw(files / "tone.raw", tone(1000, 1.0));
  write_raw(files / "long.raw", tone(1000, 12.0));

  // The pipeline: service -> subscriber -> playback on the client's server.
  using Messages = vexo_common::Channel<server::SharedMessage>;
  auto queue = std::make_shared<Messages>();
  std::atomic<bool> forward{true};
  std::atomic<long> frames{0};
  auto playback = media::audio_playback::start_audio_thread();
  std::thread drain([&] {
    while (auto m = queue->receive_blocking()) {
      if ((*m)->has_audio_frame()) ++frames;
      if (!forward) continue;
      if ((*m)->has_misc() && (*m)->misc().has_audio_format()) playback.send((*m)->misc().audio_format());
      if ((*m)->has_audio_frame()) playback.send((*m)->audio_frame());
    }
  });
  auto service = as::new_service();
  const testsupport::PeerCall keep = [queue](server::SharedMessage m) { (void)queue->send(std::move(m)); };
  const server::ConnHandle h = testsupport::conn_handle(1, keep, keep);
  service->on_subscribe(h);
  testsupport::wait_until([&] { return frames > 50; }, 20000ms);

  const int runs = 7;
  std::vector<double> bare, full;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(onset_ms(host, "bare", host, "bare", files / "tone.raw"));
    full.push_back(onset_ms(host, "host_out", client, "client_out", files / "tone.raw"));
    std::this_thread::sleep_for(1500ms);  // let the sinks fall silent again
  }
  std::printf("tone onset, median of %d: bare %.1f ms, through the host and client %.1f ms, added %.1f ms\n", runs,
              median(bare), median(full), median(full) - median(bare));
  std::fflush(stdout);  // a profiler started from outside waits for this line

  // Host CPU over 10 s of tone, the subscriber only counting.
  forward = false;
  auto player = play(host, "host_out", files / "long.raw");
  std::this_thread::sleep_for(1000ms);
  const double self0 = self_cpu_s(), pa0 = proc_cpu_s(pa_server.pid()), sound0 = proc_cpu_s(host.pid());
  std::map<std::filesystem::path, double> threads0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) threads0[t.path()] = task_cpu_s(t.path());
  const long f0 = frames;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double self1 = self_cpu_s(), pa1 = proc_cpu_s(pa_server.pid()), sound1 = proc_cpu_s(host.pid());
  if (std::getenv("BENCH_AUDIO_THREADS")) {
    for (const auto& [task, before] : threads0) {
      std::printf("  thread %s: %.3f s\n", task.filename().c_str(), task_cpu_s(task) - before);
    }
  }
  const long f1 = frames;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double audio_s = static_cast<double>(f1 - f0) / 100.0;
  const double host_per_audio_s = (self1 - self0 + pa1 - pa0) / audio_s;

  // The bare encode of as many blocks of the same tone, back to back; and
  // the same encode paced as the sound comes, one block every 10 ms, which
  // pays for what a core loses between blocks (caches, a wake-up).
  const auto samples = tone(1000, 1.0);
  auto enc = as::Encoder::create();
  const long blocks = std::max<long>(f1 - f0, 100);
  auto encode_block = [&](long b) {
    const std::size_t at = static_cast<std::size_t>(b % 100) * ipc::pa::kBlockSamples;
    (void)(*enc)->encode(std::span<const float>(samples.data() + at, ipc::pa::kBlockSamples));
  };
  const double e0 = thread_cpu_s();
  for (long b = 0; b < blocks; ++b) encode_block(b);
  const double bare_per_audio_s = (thread_cpu_s() - e0) / (static_cast<double>(blocks) / 100.0);
  // Paced: `per_wake` blocks back to back every `per_wake` * 10 ms.
  auto paced_per_audio_s = [&](long per_wake) {
    const long paced_blocks = 300;
    const double p0 = thread_cpu_s();
    for (long b = 0; b < paced_blocks; b += per_wake) {
      for (long k = 0; k < per_wake; ++k) encode_block(b + k);
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * per_wake));
    }
    return (thread_cpu_s() - p0) / (static_cast<double>(paced_blocks) / 100.0);
  };
  const double paced1 = paced_per_audio_s(1);
  const double paced2 = paced_per_audio_s(2);
  std::printf("host CPU per second of audio: service %.2f ms + \"_pa\" %.2f ms = %.2f ms; bare encode %.2f ms, "
              "ratio %.2f; bare encode paced every 10 ms %.2f ms, ratio %.2f; paced two blocks every 20 ms "
              "%.2f ms, ratio %.2f (%.1f s of audio in %.1f s)\n",
              (self1 - self0) / audio_s * 1000, (pa1 - pa0) / audio_s * 1000, host_per_audio_s * 1000,
              bare_per_audio_s * 1000, host_per_audio_s / bare_per_audio_s, paced1 * 1000,
              host_per_audio_s / paced1, paced2 * 1000, host_per_audio_s / paced2, audio_s, secs);
  // Not part of the host's figure, shown so that a change which only moves
  // work into the sound server is seen: the host's PulseAudio meanwhile
  // (mixing the player, the monitor, the recording for "_pa").
  std::printf("host PulseAudio meanwhile: %.2f ms per second of audio\n", (sound1 - sound0) / audio_s * 1000);

  service->join();
  queue->close();
  drain.join();
  return 0;
}
