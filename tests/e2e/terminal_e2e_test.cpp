// Remote terminals end to end: a host server (`norvalis --server`, its
// shells /bin/sh) and the core's client session in this process logged in
// for a terminal: shell output, a resize seen by `stty size`, close and a
// shell's own exit code; a persistent terminal service kept over a second
// login (replay, redraw resizes), a non-persistent one ended with its
// connection, and a peer that stops reading a busy terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "base/protos/messages.h"
#include "ipc/client_requests.h"
#include "peak_memory.h"
#include "peer_exchange.h"
#include "real_host.h"
#include "session_window.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/async_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/password_security.h"

namespace cfg = vexo_common::config;
using client::Session;

namespace {

using Window = e2etest::SessionWindow;

class TerminalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  Session connect(Window& w) {
    Session s = Session::add(client::make_client_context(), {host_.address(), client::ConnType::TERMINAL, kPassword, false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    sessions_.push_back(s);
    s.start();
    return s;
  }
  static void act(Session& s, const std::function<void(jqb::TerminalAction&)>& fill) {
    jqb::Message m;
    fill(*m.mutable_terminal_action());
    s.send(client::cmd::SendMessage{std::move(m)});
  }
  static void open(Session& s, std::int32_t id) {
    act(s, [&](auto& a) {
      a.mutable_open()->set_terminal_id(id);
      a.mutable_open()->set_rows(24);
      a.mutable_open()->set_cols(80);
    });
  }
  static void type(Session& s, std::int32_t id, const std::string& text) {
    act(s, [&](auto& a) {
      a.mutable_data()->set_terminal_id(id);
      a.mutable_data()->set_data(text);
    });
  }
  // The terminal events of `id` so far (hold the window's lock).
  static std::vector<nlohmann::json> events(const Window& w, std::int32_t id) {
    std::vector<nlohmann::json> out;
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "terminal_response" && e.value("terminal_id", -2) == id) out.push_back(e);
    return out;
  }
  static std::string output(const Window& w, std::int32_t id) {
    std::string text;
    for (const auto& e : events(w, id))
      if (e.value("type", "") == "data")
        if (auto raw = vexo_common::password_security::base64_decode(e.value("data", "")))
          text.append(raw->begin(), raw->end());
    return text;
  }
  static std::optional<nlohmann::json> of_type(const Window& w, std::int32_t id, const std::string& type) {
    for (const auto& e : events(w, id))
      if (e.value("type", "") == type) return e;
    return std::nullopt;
  }

  // The shell's pid in the "opened" answer of `id` (hold the window's lock).
  static int pid_of(const Window& w, std::int32_t id) {
    auto e = of_type(w, id, "opened");
    return e ? e->value("pid", 0) : 0;
  }
  // Logs in, opens terminal `id` at 24x80 and waits for its answer.
  Session connect_and_open(Window& w, std::int32_t id) {
    Session s = connect(w);
    EXPECT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); })) << w.dump();
    open(s, id);
    EXPECT_TRUE(w.wait([id](const Window& w) { return of_type(w, id, "opened").has_value(); })) << w.dump()
                                                                                              << host_.logs();
    return s;
  }
  void set_persistent(bool on) {
    auto rec = cfg::PeerConfig::load(host_.address());
    rec.terminal_persistent = on;
    rec.store(host_.address());
  }
  // The host's count of terminal services and unreaped shells, over its IPC.
  static std::optional<std::uint64_t> host_terminal_count() {
    boost::asio::io_context io;
    auto n = vexo_common::async_util::block_on(io, ipc::terminal_session_count());
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  }
  static bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

  static constexpr const char* kPassword = "Terminal-Pass-7";
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
  e2etest::RealHost host_{"320x240x24"};
  testsupport::TempDir client_home_{"nv-e2e-terminal"};
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
  std::vector<Session> sessions_;
};

}  // namespace

TEST_F(TerminalEndToEnd, ShellOutputResizeCloseAndExitCode) {
  Window w;
  Session s = connect(w);
  // The terminal view opens its first terminal once the peer is shown.
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); })) << w.dump()
                                                                                            << host_.logs();
  open(s, 1);
  ASSERT_TRUE(w.wait([](const Window& w) { return of_type(w, 1, "opened") || w.has("msgbox"); })) << w.dump()
                                                                                                  << host_.logs();
  ASSERT_TRUE(w.wait([](const Window& w) { return of_type(w, 1, "opened").has_value(); })) << w.dump();
  type(s, 1, "echo out-$((20+22))\n");
  EXPECT_TRUE(w.wait([](const Window& w) { return output(w, 1).find("out-42") != std::string::npos; })) << w.dump();

  act(s, [](auto& a) {
    a.mutable_resize()->set_terminal_id(1);
    a.mutable_resize()->set_rows(33);
    a.mutable_resize()->set_cols(101);
  });
  type(s, 1, "stty size | tr ' ' x\n");
  EXPECT_TRUE(w.wait([](const Window& w) { return output(w, 1).find("33x101") != std::string::npos; })) << w.dump();

  act(s, [](auto& a) { a.mutable_close()->set_terminal_id(1); });
  ASSERT_TRUE(w.wait([](const Window& w) { return of_type(w, 1, "closed").has_value(); })) << w.dump();
  EXPECT_EQ(w.last("terminal_response")->value("exit_code", 0), -1);

  open(s, 2);
  ASSERT_TRUE(w.wait([](const Window& w) { return of_type(w, 2, "opened").has_value(); })) << w.dump();
  type(s, 2, "exit 7\n");
  ASSERT_TRUE(w.wait([](const Window& w) { return of_type(w, 2, "closed").has_value(); })) << w.dump();
  std::lock_guard lk(w.st->mu);
  EXPECT_EQ(of_type(w, 2, "closed")->value("exit_code", 0), 7);
}

// A host server run from "/" (as the root service starts one): a shell
// opens in the host user's home, as a terminal on the desktop does.
class TerminalFromRootDir : public TerminalEndToEnd {
 protected:
  TerminalFromRootDir() { host_.run_in("/"); }
};

TEST_F(TerminalFromRootDir, TheShellStartsInTheUsersHome) {
  Window w;
  Session s = connect_and_open(w, 1);
  type(s, 1, "echo at-$(pwd)-end\n");
  const std::string expected = "at-" + host_.home().string() + "-end";
  EXPECT_TRUE(w.wait([&](const Window& w) { return output(w, 1).find(expected) != std::string::npos; }))
      << expected << "\n" << w.dump();
}

// The peer option "terminal-persistent" keeps the shell over a second login:
// the open answers with the same shell, replays its earlier output, and the
// host's two redraw resizes reach the program in front (a WINCH trap).
TEST_F(TerminalEndToEnd, PersistentTerminalComesBackOnTheNextLoginWithReplayAndRedraw) {
  set_persistent(true);
  const auto script = client_home_.path() / "winch.sh";
  {
    std::ofstream f(script);
    f << "n=0\n"
         "trap 'n=$((n+1)); echo \"winch-$n-$(stty size | tr \" \" x)\"' WINCH\n"
         "echo before-$((40+2))\n"
         "sleep 300 &\n"
         "while :; do wait $!; done\n";
  }
  int pid = 0;
  std::string service;
  {
    Window w;
    Session s = connect_and_open(w, 1);
    // bash: its `wait` returns for every trapped signal, so each WINCH runs
    // the trap once.
    type(s, 1, "bash " + script.string() + "\n");
    ASSERT_TRUE(w.wait([](const Window& w) { return output(w, 1).find("before-42") != std::string::npos; }))
        << w.dump();
    std::lock_guard lk(w.st->mu);
    pid = pid_of(w, 1);
    service = of_type(w, 1, "opened")->value("service_id", "");
  }
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(service.empty());
  for (const auto& s : sessions_) s.close_and_join();
  sessions_.clear();
  // The login kept the service id for the next one.
  EXPECT_EQ(cfg::PeerConfig::load(host_.address()).options["terminal-service-id"], service);
  // The host keeps the service and its shell while nobody is attached.
  EXPECT_TRUE(testsupport::wait_until([] { return host_terminal_count() == std::optional<std::uint64_t>(1); }));
  EXPECT_FALSE(process_gone(pid));

  Window w;
  Session s = connect_and_open(w, 1);
  {
    std::lock_guard lk(w.st->mu);
    auto opened = of_type(w, 1, "opened");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->value("success", false)) << opened->dump();
    EXPECT_EQ(opened->value("pid", 0), pid);
    EXPECT_EQ(opened->value("service_id", ""), service);
    EXPECT_TRUE(opened->value("replay_terminal_output", false));
  }
  // The replay carries what the shell printed before; the trap saw both
  // resizes (rows down by one, then back), and the size it ends at is the
  // terminal's own.
  EXPECT_TRUE(w.wait([](const Window& w) {
    const std::string out = output(w, 1);
    const auto last = out.rfind("winch-");
    return out.find("before-42") != std::string::npos && out.find("winch-2-") != std::string::npos &&
           out.find("24x80", last) != std::string::npos;
  })) << w.dump()
      << host_.logs();
  type(s, 1, std::string(1, '\x03'));
  type(s, 1, "echo again-$((3*3))\n");
  EXPECT_TRUE(w.wait([](const Window& w) { return output(w, 1).find("again-9") != std::string::npos; }))
      << w.dump();
}

// Without persistence the service ends with its connection: its shells are
// killed and reaped (the host's count drops to 0), and the next login starts
// a fresh shell with nothing replayed.
TEST_F(TerminalEndToEnd, NonPersistentServiceEndsWithItsConnectionAndItsShellsAreReaped) {
  set_persistent(false);
  std::vector<int> pids;
  {
    Window w;
    Session s = connect_and_open(w, 1);
    open(s, 2);
    ASSERT_TRUE(w.wait([](const Window& w) { return of_type(w, 2, "opened").has_value(); })) << w.dump();
    std::lock_guard lk(w.st->mu);
    pids = {pid_of(w, 1), pid_of(w, 2)};
  }
  EXPECT_EQ(host_terminal_count(), std::optional<std::uint64_t>(1));
  for (const auto& s : sessions_) s.close_and_join();
  sessions_.clear();
  EXPECT_TRUE(testsupport::wait_until([] { return host_terminal_count() == std::optional<std::uint64_t>(0); },
                                      std::chrono::seconds(30)))
      << host_.logs();
  for (int pid : pids)
    EXPECT_TRUE(testsupport::wait_until([pid] { return process_gone(pid); }, std::chrono::seconds(30))) << pid;

  Window w;
  connect_and_open(w, 1);
  std::lock_guard lk(w.st->mu);
  auto opened = of_type(w, 1, "opened");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->value("success", false));
  EXPECT_FALSE(opened->value("replay_terminal_output", true));
  EXPECT_NE(opened->value("pid", 0), pids[0]);
}

// A peer that opens a terminal, starts a shell writing as fast as it can and
// then reads nothing more: the host reads the terminal only as fast as the
// connection sends, so the shell is held back and the host's memory stays
// near where it started, and the session's end gives back what it took.
TEST_F(TerminalEndToEnd, AStalledPeerHoldsTheShellBackNotTheHostsMemory) {
  const pid_t server = host_.pid();
  const std::size_t host_start = testsupport::settled_rss(server);
  ASSERT_GT(host_start, 0u);

  boost::asio::io_context io;
  std::optional<vexo_common::stream::Stream> peer;
  std::uint32_t shell = 0;
  auto opened = vexo_common::async_util::block_on(io, [&]() -> vexo_common::Task<vexo_common::Result<bool>> {
    auto c = co_await vexo_common::tcp::connect_direct(host_.address(), std::nullopt, 5000);
    if (!c) co_return c.err();
    auto ex = co_await testsupport::client_exchange(*c, testsupport::ClientPlan{});
    if (!ex) co_return ex.err();
    peer.emplace(std::move(*c));
    auto login = co_await testsupport::password_login(*peer, host_.address(), kPassword,
                                                      [](jqb::LoginRequest& lr) { lr.mutable_terminal(); });
    if (!login) co_return login.err();
    jqb::Message open;
    open.mutable_terminal_action()->mutable_open()->set_terminal_id(1);
    open.mutable_terminal_action()->mutable_open()->set_rows(24);
    open.mutable_terminal_action()->mutable_open()->set_cols(80);
    if (auto st = co_await vexo_common::stream::send(*peer, open); !st) co_return st.err();
    for (int i = 0; i < 200 && shell == 0; ++i) {
      auto f = co_await peer->next_timeout(20000);
      if (!f || !*f) co_return vexo_common::Err("no answer to the open");
      auto m = base::protos::decode_message(std::string((*f)->begin(), (*f)->end()));
      if (m && m->has_terminal_response() && m->terminal_response().has_opened())
        shell = m->terminal_response().opened().pid();
    }
    if (shell == 0) co_return vexo_common::Err("no answer to the open");
    // The shell becomes the writer: text that compresses little, without end.
    jqb::Message run;
    run.mutable_terminal_action()->mutable_data()->set_terminal_id(1);
    run.mutable_terminal_action()->mutable_data()->set_data("exec base64 /dev/urandom\n");
    if (auto st = co_await vexo_common::stream::send(*peer, run); !st) co_return st.err();
    co_return true;
  }());
  ASSERT_TRUE(opened) << opened.error() << host_.logs();

  // From here the peer reads nothing. The writer either stops, held back by
  // the terminal, or gets far past anything the host may hold.
  const std::string io_file = "/proc/" + std::to_string(shell) + "/io";
  auto written = [&]() -> std::uint64_t {
    std::ifstream in(io_file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("wchar:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
  };
  constexpr std::uint64_t kFarPast = 400ull << 20;
  const std::size_t bound = testsupport::with_sanitizer_heap(100);
  std::size_t host_peak = host_start;
  std::uint64_t last = 0;
  int still = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        host_peak = std::max(host_peak, testsupport::rss_mib(server));
        const std::uint64_t now = written();
        still = now > 0 && now == last ? still + 1 : 0;
        last = now;
        return still >= 8 || now >= kFarPast || host_peak > host_start + bound;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(250)))
      << "the writer neither stopped nor ran on: " << last << " bytes";
  EXPECT_LT(last, kFarPast) << "the shell was not held back";
  EXPECT_LE(host_peak, host_start + bound) << "host from " << host_start << " MiB; the shell wrote " << last;

  // The peer leaves: the host's connection ends, and with it the shell and
  // what its output took.
  peer.reset();
  std::size_t host_now = 0;
  const std::size_t back = testsupport::with_sanitizer_heap(30);
  testsupport::wait_until(
      [&] {
        host_now = testsupport::rss_mib(server);
        return process_gone(static_cast<int>(shell)) && host_now <= host_start + back;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(250));
  EXPECT_TRUE(process_gone(static_cast<int>(shell)));
  EXPECT_LE(host_now, host_start + back) << "host from " << host_start << " MiB, peak " << host_peak;
  std::printf("stalled terminal: host %zu -> peak %zu -> %zu MiB, the shell wrote %llu bytes\n", host_start, host_peak,
              host_now, static_cast<unsigned long long>(last));
}
