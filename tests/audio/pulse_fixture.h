// A private PulseAudio server for one test: its own runtime directory and
// HOME, the native protocol on a socket of its own, and null sinks whose
// monitors the test records. Root works (PulseAudio warns about it); root
// may also run it as another user, whose directory it then is.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <mutex>

#include "test_support.h"
#include "vexo_common/config.h"

namespace audiotest {

inline constexpr int kRate = 48000;

// An application name of this test process alone, so that its "_pa" socket
// is its own while other tests run beside it.
inline std::string private_app_name() {
  const std::string name = "NvAudioT" + std::to_string(::getpid());
  auto& a = vexo_common::config::APP_NAME();
  std::unique_lock lk(a.lock);
  a.value = name;
  return name;
}

class PulseServer {
 public:
  // Null sinks named `<name>` described as `<name>` (the monitor's
  // description is "Monitor of <name>"); the first is the default sink.
  explicit PulseServer(const std::vector<std::string>& sinks, std::optional<uid_t> uid = std::nullopt)
      : dir_("nv-pulse") {
    std::vector<std::string> argv;
    if (uid) {
      if (::chown(dir_.path().c_str(), *uid, *uid) != 0) return;
      const std::string id = std::to_string(*uid);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    argv.insert(argv.end(), {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket()});
    for (const auto& s : sinks) {
      argv.push_back("--load=module-null-sink sink_name=" + s + " rate=48000 sink_properties=device.description=" + s);
    }
    testsupport::ProcessOptions opts;
    opts.env["HOME"] = dir_.path().string();
    opts.env["XDG_RUNTIME_DIR"] = dir_.path().string();
    opts.env["PULSE_SERVER"] = std::nullopt;
    child_.emplace(argv, opts);
    ok_ = testsupport::wait_until([&] { return ctl({"info"}); }, std::chrono::milliseconds(20000));
  }
  bool ok() const { return ok_; }
  std::string socket() const { return (dir_.path() / "native").string(); }
  std::string server() const { return "unix:" + socket(); }
  // pactl against this server; true when it succeeded.
  bool ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/pactl", "--server=" + server()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_process(argv).exit_code == 0;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The sound server's process (setpriv's, which becomes it, for another uid).
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  testsupport::TempDir dir_;
  std::optional<testsupport::Child> child_;
  bool ok_ = false;
};

// `seconds` of a stereo float tone at `hz`, as raw bytes.
inline std::vector<float> tone(double hz, double seconds, float amplitude = 0.5f) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

inline void write_raw(const std::filesystem::path& p, const std::vector<float>& samples) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// Power of `hz` in mono samples (Goertzel).
inline double goertzel(const std::vector<float>& mono, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / kRate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : mono) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between 100 Hz and 3 kHz (5 Hz steps) of
// interleaved stereo samples; none when the block is (nearly) silent.
inline std::optional<double> dominant_hz(const std::vector<float>& stereo) {
  std::vector<float> mono(stereo.size() / 2);
  double energy = 0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    mono[i] = stereo[2 * i];
    energy += static_cast<double>(mono[i]) * mono[i];
  }
  if (mono.empty() || energy / static_cast<double>(mono.size()) < 1e-4) return std::nullopt;
  double best = 0, best_hz = 0;
  for (double hz = 100; hz <= 3000; hz += 5) {
    const double p = goertzel(mono, hz);
    if (p > best) {
      best = p;
      best_hz = hz;
    }
  }
  return best_hz;
}

// Records a sink's monitor of `pulse` as 48 kHz stereo floats with parec,
// in the background; read() gives what came so far.
class Recorder {
 public:
  Recorder(const PulseServer& pulse, const std::string& sink)
      : child_({"/usr/bin/parec", "--server=" + pulse.server(), "--device=" + sink + ".monitor",
                "--format=float32le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=20"}) {}
  // Everything recorded so far, as samples (a partial sample stays behind).
  std::vector<float> read() {
    const std::string all = child_.stdout_so_far();
    std::vector<float> out(all.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), all.data(), out.size() * sizeof(float));
    return out;
  }

 private:
  testsupport::Child child_;
};

// Waits until the recording's last 100 ms hold a tone of `hz` ±2%.
inline bool hears(Recorder& rec, double hz, std::chrono::milliseconds ceiling = std::chrono::milliseconds(20000)) {
  return testsupport::wait_until(
      [&] {
        std::vector<float> all = rec.read();
        const std::size_t window = kRate / 10 * 2;
        if (all.size() < window) return false;
        std::vector<float> last(all.end() - static_cast<std::ptrdiff_t>(window), all.end());
        auto f = dominant_hz(last);
        return f && std::abs(*f - hz) <= hz * 0.02;
      },
      ceiling, std::chrono::milliseconds(50));
}

}  // namespace audiotest
