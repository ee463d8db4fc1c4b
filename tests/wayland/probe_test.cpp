// The Wayland display probe: its answer line, the socket candidates, and the
// parent against real child programs (small scripts standing in for a binary
// that ignores the switch, a probe that hangs, fails or answers badly).
#include "platform/linux/wayland_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "test_support.h"

namespace {

namespace wp = platform::linux::wayland_probe;
using scrap::wayland::display::WaylandDisplayInfo;
using namespace std::chrono_literals;

TEST(WaylandProbeAnswer, RoundTripsAndFollowsTheReadingRules) {
  const std::vector<WaylandDisplayInfo> list = {{"HDMI-A-1", 0, 0, 1920, 1080, std::nullopt, 60000, 0},
                                                {"eDP-\"1\"", -1280, 40, 2560, 1600, std::make_pair(1280, 800), 59940, 90}};
  const std::string text = wp::write_display_list(list);
  EXPECT_EQ(text.find(' '), std::string::npos) << "one compact line: " << text;
  EXPECT_EQ(text.rfind(R"([{"name":"HDMI-A-1","x":0,"y":0,"width":1920,"height":1080,"logical_size":null,)", 0), 0u)
      << text;
  auto back = wp::read_display_list(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);

  const std::string base = R"("name":"A","x":1,"y":2,"width":3,"height":4)";
  struct Case {
    std::string json;
    bool ok;
    int32_t transform = 0;
    bool logical = false;
  } cases[] = {
      {"[{" + base + ",\"refresh_rate\":60000}]", true},                        // transform 0, no logical size
      {"[{" + base + ",\"refresh_rate\":1,\"scale\":2}]", true},                // unknown key ignored
      {"[{" + base + ",\"refresh_rate\":1,\"logical_size\":null,\"transform\":270}]", true, 270},
      {"[{" + base + ",\"refresh_rate\":1,\"logical_size\":[5,6]}]", true, 0, true},
      {"[{" + base + "}]", false},                                              // no refresh rate
      {"[{" + base + ",\"refresh_rate\":1,\"logical_size\":[1920]}]", false},
      {"[{" + base + ",\"refresh_rate\":1,\"x\":5}]", false},                   // key given twice
      {"[{" + base + ",\"refresh_rate\":2147483648}]", false},                  // beyond 32 bits
      {"[{" + base + ",\"refresh_rate\":1.5}]", false},
      {"[{" + base + ",\"refresh_rate\":1}] x", false},                         // trailing text
      {"[{" + base + ",\"refresh_rate\":1}]  \n", true},                        // trailing white space
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = wp::read_display_list(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json << (r.ok() ? "" : " -> " + r.error());
    if (r && c.ok) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].transform, c.transform) << c.json;
      EXPECT_EQ((*r)[0].logical_size.has_value(), c.logical) << c.json;
    }
  }
}

TEST(WaylandProbeSockets, CandidatesAndTheirOrder) {
  testsupport::TempDir dir("nv-wlprobe");
  auto make_socket = [&](const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir.path() / name).c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << name;
    ::close(fd);
  };
  for (const char* s : {"wayland-1", "wayland-0.lock", "wayland-10", "wayland-x", "wayland-0", "pipewire-0"}) make_socket(s);
  testsupport::write_file(dir.path() / "wayland-2", "a regular file");
  std::filesystem::create_symlink(dir.path() / "wayland-0", dir.path() / "wayland-3");
  std::vector<std::filesystem::path> candidates;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (wp::is_wayland_socket_candidate(e)) candidates.push_back(e.path().filename());
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return wp::wayland_socket_number(a) < wp::wayland_socket_number(b); });
  EXPECT_EQ(candidates, (std::vector<std::filesystem::path>{"wayland-0", "wayland-1", "wayland-10", "wayland-x"}));
  EXPECT_EQ(wp::wayland_socket_number("wayland-4294967295"), 4294967295u);
  EXPECT_EQ(wp::wayland_socket_number("wayland-4294967296"), 4294967295u);
  EXPECT_EQ(wp::wayland_socket_number("wayland-7"), 7u);
}

class WaylandProbeParent : public ::testing::Test {
 protected:
  void SetUp() override { wp::reset_probe_disabled_for_tests(); }
  void TearDown() override { wp::reset_probe_disabled_for_tests(); }
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto p = dir_.path() / name;
    testsupport::write_file(p, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms(0755));
    return p;
  }
  testsupport::TempDir dir_{"nv-wlprobe-parent"};
};

TEST_F(WaylandProbeParent, ChildOutcomesGiveTheirTexts) {
  const std::string hs = "echo wayland-display-probe-v1";
  const std::string line = R"([{"name":"HEADLESS-1","x":0,"y":0,"width":640,"height":480,"logical_size":[640,480],"refresh_rate":60000,"transform":0}])";
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // expected text (prefix); empty: success
  } cases[] = {
      {"exit 1 with a reason", hs + "\necho 'no active seat0 session to take a runtime directory from' >&2\nexit 1",
       "wayland socket probe failed (exit status: 1): no active seat0 session to take a runtime directory from"},
      {"exit 1 silently", hs + "\nexit 1", "wayland socket probe failed: exit status: 1"},
      {"killed by a signal", hs + "\nkill -9 $$", "wayland socket probe failed: signal: 9 (SIGKILL)"},
      {"handshake only", hs, "wayland socket probe answered a malformed list: "},
      {"malformed line", hs + "\necho '[{\"name\":\"A\"}]'", "wayland socket probe answered a malformed list: "},
      {"empty list", hs + "\necho '[]'", "wayland socket probe returned no outputs"},
      {"answer", hs + "\necho '" + line + "'\necho ignored", ""},
      {"answer after CRLF", "printf 'wayland-display-probe-v1\\r\\n'\necho '" + line + "'", ""},
  };
  for (const auto& c : cases) {
    auto r = wp::run_probe_executable(script("probe", c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      ASSERT_EQ(r->size(), 1u) << c.what;
      EXPECT_EQ((*r)[0].name, "HEADLESS-1");
      EXPECT_EQ((*r)[0].logical_size, std::make_pair(640, 480));
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    }
    EXPECT_FALSE(wp::probe_disabled()) << c.what << ": a probe that shook hands keeps the probe on";
  }
}

TEST_F(WaylandProbeParent, ABinaryIgnoringTheSwitchTurnsTheProbeOff) {
  // Exits at once without the handshake.
  auto r = wp::run_probe_executable(script("quick", "echo usage: norvalis [options]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this binary does not dispatch --wayland-display-probe; probe disabled");
  EXPECT_TRUE(wp::probe_disabled());
  const auto marker = dir_.path() / "ran";
  r = wp::run_probe_executable(script("later", "touch " + marker.string() + "\n" + "echo wayland-display-probe-v1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this binary does not dispatch --wayland-display-probe");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing is started once the probe is off";

  // Keeps running without the handshake: killed with its group at the time-out.
  wp::reset_probe_disabled_for_tests();
  const auto pidfile = dir_.path() / "grandchild";
  r = wp::run_probe_executable(script("hang", "sleep 60 &\necho $! > " + pidfile.string() + "\nexec sleep 60"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the wayland socket probe timed out without the handshake; probe disabled");
  EXPECT_TRUE(wp::probe_disabled());
  const pid_t grandchild = std::stoi(testsupport::read_file(pidfile));
  EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(grandchild, 0) != 0; }, 10s))
      << "the child's process group is killed too";

  EXPECT_EQ(wp::run_wayland_display_probe(true).error(), "an explicit wayland endpoint is set and did not connect");
}

TEST_F(WaylandProbeParent, AHangingProbeIsKilledAndOverlappingCallsFailAtOnce) {
  const auto marker = dir_.path() / "started";
  const auto hang = script("hang", "echo wayland-display-probe-v1\ntouch " + marker.string() + "\nexec sleep 60");
  std::optional<vexo_common::Result<std::vector<WaylandDisplayInfo>>> first;
  std::thread t([&] { first.emplace(wp::run_probe_executable(hang)); });
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(marker); }, 30s));
  auto second = wp::run_probe_executable(script("other", "echo wayland-display-probe-v1"));
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "an earlier probe has not returned");
  ASSERT_TRUE(first && !first->ok());
  EXPECT_EQ(first->error(), "the wayland socket probe did not answer and was killed");
  EXPECT_FALSE(wp::probe_disabled());
  // Once the first returned, a new call runs.
  auto third = wp::run_probe_executable(script("again", "echo wayland-display-probe-v1\nexit 1"));
  EXPECT_EQ(third.error(), "wayland socket probe failed: exit status: 1");
}

}  // namespace
