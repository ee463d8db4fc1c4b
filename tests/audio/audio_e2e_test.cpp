// The host's sound and a voice call through the real programs, host and
// client as two users of one machine:
//
// - the host: `norvalis --server` as root with a PulseAudio of its own, and
//   its connection manager (the installed program with the test's connection
//   manager preloaded, tests/e2e/cm_preload.cpp), whose "_pa" server records
//   the host's sound and whose owner answers the call;
// - the client: the core's client session in a program of its own
//   (audio_e2e_client) run as uid 65534 with its own HOME, runtime
//   directory, "_pa" server and PulseAudio. "_pa" serves one consumer per
//   user at a time, so a client of the host's user would wait behind the
//   host's audio service for its microphone.
//
// Each side's microphone is the monitor of a second null sink, its default
// source; the test plays a tone into it and records the other side's sink.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pulse_fixture.h"
#include "real_host.h"
#include "scripted_program.h"
#include "test_support.h"

namespace {

using namespace audiotest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kClientUid = 65534;
constexpr const char* kPassword = "Audio-Pass-7";

using e2etest::ScriptedProgram;

testsupport::Child play(const PulseServer& pulse, const std::string& sink, const fs::path& file) {
  return testsupport::Child({"/usr/bin/pacat", "--server=" + pulse.server(), "--device=" + sink, "--format=float32le",
                             "--rate=48000", "--channels=2", "--raw", file.string()});
}

// Waits until the recording's last 100 ms are silent.
bool falls_silent(Recorder& rec) {
  return testsupport::wait_until(
      [&] {
        std::vector<float> all = rec.read();
        const std::size_t window = kRate / 10 * 2;
        if (all.size() < window) return false;
        return !dominant_hz(std::vector<float>(all.end() - static_cast<std::ptrdiff_t>(window), all.end()));
      },
      30000ms, 50ms);
}

bool hands_over(const fs::path& p, mode_t mode) {
  return ::chown(p.c_str(), kClientUid, kClientUid) == 0 && ::chmod(p.c_str(), mode) == 0;
}

bool incoming_call(const nlohmann::json& e) {
  auto c = nlohmann::json::parse(e.value("client", ""), nullptr, false);
  return c.is_object() && c.value("incoming_voice_call", false);
}

TEST(AudioEndToEnd, HostSoundAndAVoiceCallBothWaysBetweenTwoUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "the host server's settings and a second user need root";
  PulseServer host_pulse({"host_out", "host_mic"});
  ASSERT_TRUE(host_pulse.ok());
  ASSERT_TRUE(host_pulse.ctl({"set-default-source", "host_mic.monitor"}));
  PulseServer client_pulse({"client_out", "client_mic"}, kClientUid);
  ASSERT_TRUE(client_pulse.ok());
  ASSERT_TRUE(client_pulse.ctl({"set-default-source", "client_mic.monitor"}));
  testsupport::TempDir files("nv-audio-e2e");
  write_raw(files / "desktop.raw", tone(1000, 120.0));
  write_raw(files / "client_voice.raw", tone(440, 120.0));
  write_raw(files / "host_voice.raw", tone(660, 120.0));

  // The host server, its connection manager and "_pa" on the host's sound.
  testsupport::ScopedEnv host_sound("PULSE_SERVER", host_pulse.server());
  e2etest::RealHost host("320x240x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start(kPassword);
  ASSERT_TRUE(st) << st.error();
  e2etest::CmProcess cm(host);
  ASSERT_TRUE(cm.ready()) << cm.output();

  // The client as uid 65534, on its own sound server.
  testsupport::TempDir client_home("nv-audio-e2e-home");
  testsupport::TempDir client_run("nv-audio-e2e-run");
  const fs::path client_fifo = client_run / "control";
  ASSERT_EQ(::mkfifo(client_fifo.c_str(), 0600), 0);
  ASSERT_TRUE(hands_over(client_home.path(), 0700) && hands_over(client_run.path(), 0700) &&
              hands_over(client_fifo, 0600));
  testsupport::ProgramForUser client_program(testsupport::build_path("tests/audio/audio_e2e_client"), kClientUid);
  ASSERT_TRUE(client_program.ok()) << client_program.error();
  testsupport::ProcessOptions client_opts;
  client_opts.env["HOME"] = client_home.path().string();
  client_opts.env["XDG_RUNTIME_DIR"] = client_run.path().string();
  client_opts.env["PULSE_SERVER"] = client_pulse.server();
  for (const char* unset : {"XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
    client_opts.env[unset] = std::nullopt;
  client_opts.cwd = client_home.path();
  const std::string uid = std::to_string(kClientUid);
  ScriptedProgram client({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                          client_program.path().string(), host.address(), kPassword, client_fifo.string()},
                         client_opts, client_fifo, "STARTED");
  ASSERT_TRUE(client.ready()) << client.output();
  ASSERT_TRUE(client.wait("peer_info")) << client.output() << host.logs();
  auto added = cm.wait("add_connection");
  ASSERT_TRUE(added) << cm.output();
  const auto login = nlohmann::json::parse(added->value("client", ""), nullptr, false);
  ASSERT_TRUE(login.is_object() && login.contains("id")) << *added;
  const std::int32_t id = login["id"].get<std::int32_t>();
  auto answer = [&](bool accept) {
    return cm.send(nlohmann::json{{"op", "voice_call"}, {"id", id}, {"accept", accept}}.dump(), "voice_call");
  };
  auto start_call = [&] {
    const std::size_t cm_from = cm.size();
    if (!client.send("call", "call")) return false;
    return cm.wait("update_voice_call_state", cm_from, incoming_call).has_value();
  };

  // The host's desktop sound reaches the client's speaker.
  Recorder client_speaker(client_pulse, "client_out");
  Recorder host_speaker(host_pulse, "host_out");
  {
    auto desktop = play(host_pulse, "host_out", files / "desktop.raw");
    EXPECT_TRUE(hears(client_speaker, 1000, 30000ms))
        << "the host's 1 kHz did not reach the client\n" << host.logs() << "\nconnection manager:\n" << cm.output();
  }
  ASSERT_TRUE(falls_silent(host_speaker));
  ASSERT_TRUE(falls_silent(client_speaker));

  // Both microphones speak from now on; nobody hears them before a call.
  auto client_voice = play(client_pulse, "client_mic", files / "client_voice.raw");
  auto host_voice = play(host_pulse, "host_mic", files / "host_voice.raw");

  // A refused call: nothing plays, and a second answer to the request
  // already answered is an attack the host logs.
  std::size_t from = client.size();
  ASSERT_TRUE(start_call()) << cm.output();
  ASSERT_TRUE(answer(false));
  EXPECT_TRUE(client.wait("on_voice_call_closed", from)) << client.output();
  ASSERT_TRUE(answer(true));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host.logs().find("Possible a voice call attack.") != std::string::npos; }, 20000ms));
  const auto after_refusal = client.events();
  for (std::size_t i = from; i < after_refusal.size(); ++i)
    EXPECT_FALSE(after_refusal[i].is_object() && after_refusal[i].value("name", "") == "on_voice_call_started")
        << "a refused call started";
  EXPECT_TRUE(falls_silent(host_speaker));

  // An accepted call: 440 Hz from the client's microphone on the host's
  // speaker and 660 Hz from the host's on the client's.
  from = client.size();
  ASSERT_TRUE(start_call()) << cm.output();
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(client.wait("on_voice_call_started", from)) << client.output();
  EXPECT_TRUE(hears(host_speaker, 440, 30000ms)) << "the client's voice was not played on the host\n" << host.logs();
  EXPECT_TRUE(hears(client_speaker, 660, 30000ms)) << "the host's voice was not played on the client\n"
                                                   << client.output();

  // The client hangs up: both speakers fall silent.
  from = client.size();
  ASSERT_TRUE(client.send("hangup", "hangup"));
  EXPECT_TRUE(client.wait("on_voice_call_closed", from));
  EXPECT_TRUE(falls_silent(host_speaker)) << "the host played on after the call";
  EXPECT_TRUE(falls_silent(client_speaker)) << "the client played on after the call";

  // The owner ends a second call: the same.
  from = client.size();
  ASSERT_TRUE(start_call()) << cm.output();
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(client.wait("on_voice_call_started", from)) << client.output();
  EXPECT_TRUE(hears(host_speaker, 440, 30000ms));
  EXPECT_TRUE(hears(client_speaker, 660, 30000ms));
  from = client.size();
  ASSERT_TRUE(cm.send(nlohmann::json{{"op", "close_voice_call"}, {"id", id}}.dump(), "close_voice_call"));
  EXPECT_TRUE(client.wait("on_voice_call_closed", from));
  EXPECT_TRUE(falls_silent(host_speaker)) << "the host played on after the owner ended the call";
  EXPECT_TRUE(falls_silent(client_speaker)) << "the client played on after the owner ended the call";
}

}  // namespace
