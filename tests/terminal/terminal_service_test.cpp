// Terminal services on real shells (/bin/sh on real pseudo-terminals): the
// registry, the actions and the output loop's passes.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "server/services/terminal_service.h"
#include "test_support.h"
#include "vexo_common/clock.h"
#include "vexo_common/compress.h"

namespace ts = server::terminal_service;
using namespace std::chrono_literals;

namespace {

jqb::TerminalAction open_action(std::int32_t id, std::uint32_t rows = 24, std::uint32_t cols = 80) {
  jqb::TerminalAction a;
  a.mutable_open()->set_terminal_id(id);
  a.mutable_open()->set_rows(rows);
  a.mutable_open()->set_cols(cols);
  return a;
}
jqb::TerminalAction data_action(std::int32_t id, const std::string& bytes) {
  jqb::TerminalAction a;
  a.mutable_data()->set_terminal_id(id);
  a.mutable_data()->set_data(bytes);
  return a;
}
jqb::TerminalAction close_action(std::int32_t id) {
  jqb::TerminalAction a;
  a.mutable_close()->set_terminal_id(id);
  return a;
}

std::string payload(const jqb::TerminalData& d) {
  if (!d.compressed()) return d.data();
  auto raw = vexo_common::compress::decompress(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d.data().data()), d.data().size()));
  return std::string(raw.begin(), raw.end());
}

// Output of terminal `id` gathered over the loop's passes until it holds
// `needle` (the shell is a real process: this waits for it, at most 10 s).
struct Pumped {
  std::string output;
  std::vector<jqb::TerminalResponse> all;
};
Pumped pump_until(const std::string& service, std::int32_t id, const std::string& needle) {
  Pumped p;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& r : ts::run_pass(service)) {
      if (r.has_data() && r.data().terminal_id() == id) p.output += payload(r.data());
      p.all.push_back(std::move(r));
    }
    if (p.output.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  return p;
}

class TerminalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::set_clock_for_tests(clock_); }
  void TearDown() override {
    for (const auto& id : made_) ts::remove_service(id);
    ts::set_clock_for_tests(nullptr);
  }
  std::shared_ptr<ts::TerminalService> service(const std::string& id, bool persistent = false,
                                               const std::string& peer = "peer-1") {
    auto s = ts::get_or_create_service(id, persistent, peer);
    EXPECT_TRUE(s) << s.error();
    made_.push_back(id);
    return s ? *s : nullptr;
  }
  // Input for a terminal: answered with nothing.
  void type(const std::string& id, std::int32_t terminal, const std::string& text) {
    auto r = ts::handle_action(id, data_action(terminal, text));
    EXPECT_TRUE(r && !*r);
  }
  jqb::TerminalResponse act(const std::string& id, const jqb::TerminalAction& a) {
    auto r = ts::handle_action(id, a);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : jqb::TerminalResponse{};
  }

  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
  std::vector<std::string> made_;
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
};

}  // namespace

TEST_F(TerminalServiceTest, OpenEchoResizeAndClose) {
  service("svc-basic");
  auto opened = act("svc-basic", open_action(1));
  ASSERT_TRUE(opened.has_opened());
  EXPECT_EQ(opened.opened().message(), "Terminal opened");
  EXPECT_GT(opened.opened().pid(), 0u);
  EXPECT_TRUE(opened.opened().persistent_sessions().empty());

  EXPECT_FALSE(*ts::handle_action("svc-basic", data_action(1, "echo mark-$((6*7))\n")));
  EXPECT_NE(pump_until("svc-basic", 1, "mark-42").output.find("mark-42"), std::string::npos);

  // Rows are cut to 16 bits: 70000 rows are 4464.
  jqb::TerminalAction rz;
  rz.mutable_resize()->set_terminal_id(1);
  rz.mutable_resize()->set_rows(70000);
  rz.mutable_resize()->set_cols(100);
  EXPECT_FALSE(*ts::handle_action("svc-basic", rz));
  type("svc-basic", 1, "echo size-$(stty size | tr ' ' x)\n");
  EXPECT_NE(pump_until("svc-basic", 1, "size-4464x100").output.find("size-4464x100"), std::string::npos);

  auto closed = act("svc-basic", close_action(1));
  ASSERT_TRUE(closed.has_closed());
  EXPECT_EQ(closed.closed().exit_code(), -1);
  // The same id again, and actions on unknown terminals: no answer.
  for (const auto& a : {close_action(1), data_action(9, "x"), close_action(5)}) {
    auto r = ts::handle_action("svc-basic", a);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST_F(TerminalServiceTest, ShellExitIsReportedAfterItsLastOutput) {
  service("svc-exit");
  act("svc-exit", open_action(4));
  type("svc-exit", 4, "printf 'last-words\\n'; exit 3\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string output;
  std::optional<jqb::TerminalClosed> closed;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    for (auto& r : ts::run_pass("svc-exit")) {
      if (r.has_data()) output += payload(r.data());
      if (r.has_closed()) closed = r.closed();
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->terminal_id(), 4);
  EXPECT_EQ(closed->exit_code(), 3);
  EXPECT_NE(output.find("last-words"), std::string::npos);
  EXPECT_FALSE(*ts::handle_action("svc-exit", close_action(4)));
}

TEST_F(TerminalServiceTest, ReconnectRemapsReplaysAndRedraws) {
  service("svc-persist", true);
  act("svc-persist", open_action(3));
  act("svc-persist", open_action(7));
  // A foreground script whose WINCH trap reports the size it sees.
  type("svc-persist", 3,
       "sh -c 'trap \"echo winch-\\$(stty size | tr \\\" \\\" x)\" WINCH; echo ready-$((1+2)); "
       "while :; do sleep 0.01; done'\n");
  pump_until("svc-persist", 3, "ready-3");

  // A reconnect: the attach silences the terminals until they are opened.
  auto svc = service("svc-persist", true);
  std::shared_ptr<ts::TerminalSession> three;
  {
    std::lock_guard lk(svc->mu);
    three = svc->sessions.at(3);
  }
  {
    std::lock_guard lk(three->mu);
    three->output_buffer.append("while-away\n");
  }
  EXPECT_TRUE(ts::run_pass("svc-persist").empty());

  auto reopened = act("svc-persist", open_action(1));
  ASSERT_TRUE(reopened.has_opened());
  EXPECT_EQ(reopened.opened().message(), "Reconnected to existing terminal with pending output");
  EXPECT_TRUE(reopened.opened().replay_terminal_output());
  EXPECT_EQ(std::vector<std::int32_t>(reopened.opened().persistent_sessions().begin(),
                                      reopened.opened().persistent_sessions().end()),
            std::vector<std::int32_t>{7});
  // The first pass sends the replay first and makes the temporary resize;
  // the next one restores the size. The script sees both.
  auto first = ts::run_pass("svc-persist");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(first.front().has_data());
  EXPECT_EQ(first.front().data().terminal_id(), 1);
  EXPECT_NE(payload(first.front().data()).find("while-away"), std::string::npos);
  auto read_until = [&](const std::string& needle) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> chunk;
      {
        std::lock_guard lk(three->mu);
        chunk = three->output_rx->try_receive();
      }
      if (chunk) seen += *chunk;
      else std::this_thread::sleep_for(5ms);
    }
    return seen;
  };
  const std::string temp = read_until("winch-23x80");
  EXPECT_NE(temp.find("winch-23x80"), std::string::npos) << temp;
  ts::run_pass("svc-persist");
  const std::string restored = read_until("winch-24x80");
  EXPECT_NE(restored.find("winch-24x80"), std::string::npos) << restored;

  auto second = act("svc-persist", open_action(7));
  EXPECT_EQ(second.opened().message(), second.opened().replay_terminal_output()
                                           ? "Reconnected to existing terminal with pending output"
                                           : "Reconnected to existing terminal");
  EXPECT_TRUE(second.opened().persistent_sessions().empty());
}

TEST_F(TerminalServiceTest, RegistryLimitsOwnershipAndSweep) {
  auto unknown = ts::handle_action("nope", close_action(1));
  ASSERT_TRUE(unknown && *unknown && (*unknown)->has_error());
  EXPECT_EQ((*unknown)->error().terminal_id(), 0);
  EXPECT_EQ((*unknown)->error().message(), "Terminal service nope not found");
  int made = 0;
  vexo_common::Result<std::shared_ptr<ts::TerminalService>> full = nullptr;
  for (; made <= 100; ++made) {
    full = ts::get_or_create_service("svc-fill-" + std::to_string(made), false, "peer-1");
    if (!full) break;
  }
  ASSERT_FALSE(full);
  ASSERT_GT(made, 0);
  EXPECT_EQ(full.error(), "Maximum number of terminal services (100) reached");
  EXPECT_TRUE(ts::get_or_create_service("svc-fill-0", false, "peer-1"));
  // Another peer naming an existing service does not get it.
  auto other = ts::get_or_create_service("svc-fill-0", false, "peer-2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.err().is(vexo_common::ErrorKind::PermissionDenied));
  for (int i = 0; i < made; ++i) ts::remove_service("svc-fill-" + std::to_string(i));

  auto idle = service("svc-idle", false);
  auto kept = service("svc-kept", true);
  auto empty_persistent = service("svc-empty", true);
  act("svc-kept", open_action(1));
  clock_->advance(3601s);
  auto swept = ts::sweep_idle(clock_->now());
  EXPECT_NE(std::find(swept.begin(), swept.end(), "svc-idle"), swept.end());
  EXPECT_EQ(std::find(swept.begin(), swept.end(), "svc-empty"), swept.end());
  clock_->advance(3600s);
  swept = ts::sweep_idle(clock_->now());
  EXPECT_NE(std::find(swept.begin(), swept.end(), "svc-empty"), swept.end());
  EXPECT_TRUE(ts::get_terminal_service("svc-kept"));
  EXPECT_EQ(ts::update_persistent("svc-kept", jqb::OptionMessage::NotSet), std::nullopt);
  EXPECT_TRUE(kept->persistent);
  EXPECT_EQ(ts::update_persistent("svc-kept", jqb::OptionMessage::No), false);
  EXPECT_FALSE(kept->persistent);
}

TEST_F(TerminalServiceTest, ClosingDoesNotWaitForAShellThatStoppedReading) {
  service("svc-stuck");
  act("svc-stuck", open_action(1));
  type("svc-stuck", 1, "stty raw -echo; sleep 1000\n");
  // Far more input than the terminal takes in while nothing reads it.
  for (int i = 0; i < 64; ++i) type("svc-stuck", 1, std::string(4096, 'k'));
  ts::remove_service("svc-stuck");
  EXPECT_FALSE(ts::get_terminal_service("svc-stuck"));
}

TEST(TerminalData, CompressesOnlyWhenItSaves) {
  std::string random(600, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : random) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  struct Case {
    const char* name;
    std::string bytes;
    bool compressed;
  };
  const Case cases[] = {
      {"512 bytes stay raw", std::string(512, 'a'), false},
      {"513 repetitive bytes shrink", std::string(513, 'a'), true},
      {"600 random bytes do not shrink", random, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ts::data_message(5, c.bytes);
    EXPECT_EQ(r.data().terminal_id(), 5);
    EXPECT_EQ(r.data().compressed(), c.compressed);
    EXPECT_EQ(payload(r.data()), c.bytes);
  }
}
