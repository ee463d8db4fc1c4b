// Keys a client holds down on the host's X server when the client's process
// is killed: a real host server lets them go, at the latest when it ends (Ctrl-C) or
// crashes. The client is this test program run again as a second process
// that only runs the helper below, so that it can be killed outright.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "message.pb.h"
#include "real_host.h"
#include "test_support.h"

// Last: Xlib's macros would rename the names of the headers above.
#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool

namespace {

constexpr const char* kPassword = "Held-Keys-Pass-3";
// X11 key codes of what the client holds: the left Shift, sent as a raw key
// code, and the left Control, sent by name.
constexpr int kShiftL = 50, kControlL = 37;

std::set<int> keys_down(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {-1};
  char map[32];
  XQueryKeymap(d, map);
  XCloseDisplay(d);
  std::set<int> down;
  for (int code = 0; code < 256; ++code)
    if (map[code / 8] & (1 << (code % 8))) down.insert(code);
  return down;
}

// What a failure shows of the host's log: the lines of its keys and of its
// end, and its last lines, so that a long log cut short still holds them.
std::string ending_lines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < log.size();) {
    const auto e = std::min(log.find('\n', p), log.size());
    lines.emplace_back(log.substr(p, e - p));
    p = e + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    const bool keys = l.find("Fixed") != std::string::npos || l.find("fix_key") != std::string::npos ||
                      l.find("release") != std::string::npos || l.find("signal") != std::string::npos;
    if (keys || i + 25 >= lines.size()) out += l.substr(0, 300) + "\n";
  }
  return out;
}

std::string show(const std::set<int>& codes) {
  std::string s;
  for (int c : codes) s += std::to_string(c) + " ";
  return s.empty() ? "none" : s;
}

// Connects to the host, holds the keys and waits to be killed; the test
// below runs it by its name in a process of its own.
void hold_keys_until_killed(const std::string& address, const std::string& password) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool logged_in = false;
  };
  auto seen = std::make_shared<Seen>();
  client::SessionHandler h;
  h.event_stream = [seen](const client::EventToUI& e) {
    if (e.kind != client::EventToUI::Kind::Event) return;
    if (nlohmann::json::parse(e.event).value("name", "") != "peer_info") return;
    std::lock_guard lk(seen->mu);
    seen->logged_in = true;
    seen->cv.notify_all();
  };
  auto s = client::Session::add(client::make_client_context(), {address, client::DEFAULT_CONN, password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, h);
  s.start();
  {
    std::unique_lock lk(seen->mu);
    if (!seen->cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen->logged_in; })) std::_Exit(3);
  }
  // Control first: a legacy key-down lets go of modifiers the client does
  // not list, and the raw Shift is not among them.
  jqb::KeyEvent control;
  control.set_mode(jqb::Legacy);
  control.set_control_key(jqb::Control);
  control.set_down(true);
  s.send_key_event(control);
  jqb::KeyEvent shift;
  shift.set_mode(jqb::Map);
  shift.set_chr(kShiftL);
  shift.set_down(true);
  s.send_key_event(shift);
  // The parent kills this process once it sees the keys down.
  std::this_thread::sleep_for(std::chrono::seconds(120));
  std::_Exit(4);
}

}  // namespace

TEST(HeldKeysClient, DISABLED_HoldKeysUntilKilled) {
  const char* address = std::getenv("NV_HELD_KEYS_ADDRESS");
  if (!address) GTEST_SKIP() << "runs only as the client process of HeldKeys";
  hold_keys_until_killed(address, kPassword);
}

TEST(HeldKeys, ReleasedWhenTheHostEndsAfterItsClientWasKilled) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  const struct {
    const char* how;
    int signal;
  } ends[] = {{"Ctrl-C", SIGINT}, {"crash", SIGSEGV}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.how);
    e2etest::RealHost host("640x480x24");
    ASSERT_TRUE(host.x_ok());
    auto st = host.start(kPassword);
    ASSERT_TRUE(st) << st.error();

    testsupport::TempDir client_home("nv-e2e-held-keys");
    testsupport::ProcessOptions o;
    o.env["HOME"] = client_home.path().string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["NV_HELD_KEYS_ADDRESS"] = host.address();
    testsupport::Child client({std::filesystem::read_symlink("/proc/self/exe").string(),
                               "--gtest_also_run_disabled_tests",
                               "--gtest_filter=HeldKeysClient.DISABLED_HoldKeysUntilKilled"},
                              o);
    const bool held = testsupport::wait_until(
        [&] {
          auto down = keys_down(host.display());
          return (down.contains(kShiftL) && down.contains(kControlL)) || !client.running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    ASSERT_TRUE(held && client.running()) << "keys down: " << show(keys_down(host.display())) << "\n"
                                          << client.wait(std::chrono::seconds(1)).out << host.logs();
    client.signal(SIGKILL);
    client.wait();
    // The host lets them go when its last viewer is gone (the cursor
    // service's reset, within one of its ticks) or, at the latest, when it
    // ends; which of the two comes first is a race, so only the end state is
    // checked.

    auto ended = host.stop(end.signal);
    EXPECT_FALSE(ended.timed_out);
    const auto after = keys_down(host.display());
    EXPECT_FALSE(after.contains(kShiftL) || after.contains(kControlL))
        << "keys down: " << show(after) << ", host ended " << ended.exit_code << "/" << ended.signal << "\n"
        << ending_lines(host.logs());
  }
}
