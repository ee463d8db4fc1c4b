// The connection-manager link against a scripted connection manager on the
// real "_cm" socket of a private IPC directory: what it relays each way, what
// it answers itself, how it ends, how it starts a missing window (on a manual
// clock), and whom it refuses to take as the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "cm_test_util.h"
#include "platform/linux.h"
#include "server/connection/cm_link.h"
#include "server/connection/input_activity.h"
#include "server_test_util.h"
#include "test_support.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
namespace cn = server::connection;
namespace data = ipc::data;
using namespace std::chrono_literals;
using DataQueue = vexo_common::Channel<ipc::Data>;

// One link on a runtime thread of its own, with the connection's two queues.
class LinkRun {
 public:
  explicit LinkRun(cn::CmLinkDeps deps = {}, bool sink_open = true) : work_(asio::make_work_guard(io_)) {
    cn::CmSink sink = [this, sink_open](ipc::Data d) {
      if (!sink_open) return false;
      return from_cm.send(std::move(d)) != vexo_common::SendResult::Closed;
    };
    asio::co_spawn(
        io_,
        [this, sink = std::move(sink), deps = std::move(deps)]() -> vexo_common::Task<void> {
          ended_.set_value(co_await cn::cm_link_task(to_cm, sink, deps));
        },
        asio::detached);
    ended_future_ = ended_.get_future();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LinkRun() {
    to_cm->close();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The error the link ended with; none while it still runs after 10 s.
  std::optional<std::string> ended() {
    if (ended_future_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return ended_future_.get();
  }
  std::optional<ipc::Data> received() { return from_cm.receive_for(*vexo_common::system_clock(), 5s); }

  std::shared_ptr<DataQueue> to_cm = std::make_shared<DataQueue>();
  DataQueue from_cm;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<std::string> ended_;
  std::future<std::string> ended_future_;
  std::thread thread_;
};

class CmLinkTest : public ServerEnvTest {};

TEST_F(CmLinkTest, RelaysBothWaysAndAnswersClickTimeItself) {
  ScriptedCm cm;
  ASSERT_TRUE(cm.listening());
  cn::LAST_CLICK_TIME_MS().store(0);
  LinkRun link;
  // Queued before the link connected: waits and goes out first.
  (void)link.to_cm->send(data::ChatMessage{"queued early"});
  ASSERT_TRUE(cm.accept());
  auto chat = cm.expect<data::ChatMessage>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "queued early");

  // A written block leaves as the message without its bytes, then the bytes.
  (void)link.to_cm->send(data::FS{ipc::fs_request::WriteBlock{.id = 3, .file_num = 4, .data = {1, 2, 3}, .compressed = true}});
  auto frame = cm.next();
  ASSERT_TRUE(frame && *frame);
  auto* fs = std::get_if<data::FS>(&**frame);
  ASSERT_NE(fs, nullptr);
  auto* block = std::get_if<ipc::fs_request::WriteBlock>(&fs->value);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(*block, (ipc::fs_request::WriteBlock{.id = 3, .file_num = 4, .data = {}, .compressed = true}));
  auto raw = cm.next_raw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<std::uint8_t>{1, 2, 3}));

  // The click-time question is answered by the link (0: no input yet) and
  // never reaches the connection; a frame that is no message is skipped; a
  // file block arrives with the bytes of the raw frame behind it.
  ASSERT_TRUE(cm.send(data::ClickTime{77}));
  auto click = cm.expect<data::ClickTime>();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->value, 0);
  ASSERT_TRUE(cm.send_raw({'n', 'o', 't', ' ', 'j', 's', 'o', 'n'}));
  ASSERT_TRUE(cm.send(data::FileBlockFromCM{.id = 5, .file_num = 6, .data = {}, .compressed = false, .conn_id = 9}));
  ASSERT_TRUE(cm.send_raw({9, 8, 7, 6}));
  // So does a peer message sent without its bytes, and one sent with them
  // inside the message is taken as it is.
  ASSERT_TRUE(cm.send(data::RawMessage{{}}));
  ASSERT_TRUE(cm.send_raw({5, 4, 3}));
  ASSERT_TRUE(cm.send(data::RawMessage{{2, 1}}));
  ASSERT_TRUE(cm.send(data::Authorize{}));
  auto first = link.received();
  ASSERT_TRUE(first);
  auto* got = std::get_if<data::FileBlockFromCM>(&*first);
  ASSERT_NE(got, nullptr) << first->name();
  EXPECT_EQ(*got, (data::FileBlockFromCM{.id = 5, .file_num = 6, .data = {9, 8, 7, 6}, .compressed = false, .conn_id = 9}));
  for (const ipc::Bytes& bytes : {ipc::Bytes{5, 4, 3}, ipc::Bytes{2, 1}}) {
    auto peer_message = link.received();
    ASSERT_TRUE(peer_message);
    EXPECT_EQ(*peer_message, ipc::Data(data::RawMessage{bytes})) << peer_message->name();
  }
  auto second = link.received();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<data::Authorize>(*second)) << second->name();

  // The connection's end: what it queued last still goes out, then the link
  // ends with "expected".
  (void)link.to_cm->send(data::Close{});
  link.to_cm->close();
  EXPECT_TRUE(cm.expect<data::Close>());
  EXPECT_EQ(link.ended(), "expected");
  EXPECT_TRUE(logged(std::string(cn::CM_LINK_ENDED_LOG) + "expected"));
}

TEST_F(CmLinkTest, EndsWhenEitherSideGoes) {
  struct Case {
    const char* name;
    bool sink_open;
    bool drop_cm;
    std::string ending;
  };
  const Case cases[] = {
      {"the window closes the channel", true, true, "reset by the peer"},
      {"the connection takes no more items", false, false, "send failed because receiver is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCm cm;
    ASSERT_TRUE(cm.listening());
    LinkRun link({}, c.sink_open);
    ASSERT_TRUE(cm.accept());
    if (c.drop_cm) {
      cm.drop();
    } else {
      ASSERT_TRUE(cm.send(data::ChatMessage{"hello"}));
    }
    auto ended = link.ended();
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->find(c.ending), std::string::npos) << *ended;
    // Later items of the connection are refused, not kept.
    EXPECT_EQ(link.to_cm->send(data::ChatMessage{"late"}), vexo_common::SendResult::Closed);
  }
}

// A connection that ends while its link still waits (for a desktop user,
// for the window to come up) ends the link at once, on a clock that never
// moves on: the link's waits do not outlive the connection.
TEST_F(CmLinkTest, EndsWithTheConnectionWhileItWaitsToConnect) {
  struct Case {
    const char* name;
    bool login_screen;
  };
  for (const Case c : {Case{"a login screen", true}, Case{"a window that never listens", false}}) {
    SCOPED_TRACE(c.name);
    cn::CmLinkDeps deps;
    deps.clock = std::make_shared<vexo_common::ManualClock>();
    std::atomic<int> asked{0};
    deps.nologin_shell = [&, screen = c.login_screen] {
      ++asked;
      return screen;
    };
    // A start that leaves the link waiting: a root host tries again a second
    // later, any other host connects again 0.3 s after a start.
    deps.start_process = []() -> vexo_common::Result<std::optional<pid_t>> {
      if (::geteuid() == 0) return vexo_common::Err("cannot start yet");
      return std::optional<pid_t>{};
    };
    LinkRun link(deps);
    // The link is past its first question, waiting on the still clock.
    ASSERT_TRUE(testsupport::wait_until([&] { return asked.load() > 0; }));
    (void)link.to_cm->send(data::ChatMessage{"for a window that is not there"});
    link.to_cm->close();
    auto ended = link.ended();
    ASSERT_TRUE(ended) << "the link outlived its connection";
    EXPECT_EQ(*ended, cn::CM_LINK_EXPECTED_END);
  }
}

// Nobody serves "_cm": the link starts the window and then gives up, paced
// by a clock that a helper thread moves on.
TEST_F(CmLinkTest, StartsMissingWindowThenGivesUp) {
  struct Case {
    const char* name;
    vexo_common::Result<std::optional<pid_t>> start;
    int starts;  // attempts of a root host
    std::string ending;
  };
  // A start that gives no process is, for a root host, a desktop without a
  // user: nothing can come up, so the link ends at once; for any other host
  // it is a window that never listens.
  const Case cases[] = {
      {"no process started", std::optional<pid_t>{}, 1,
       ::geteuid() == 0 ? cn::CM_NO_DESKTOP_USER : "Failed to connect to connection manager"},
      {"cannot start as the desktop user", vexo_common::Err("no desktop user"),
       ::geteuid() == 0 ? cn::CM_START_TRIES_AS_ROOT : 1, "no desktop user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    auto clock = std::make_shared<vexo_common::ManualClock>();
    std::atomic<bool> stop{false};
    std::thread mover([&] {
      while (!stop) {
        clock->advance(100ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    std::atomic<int> starts{0};
    std::atomic<int> nologin_asked{0};
    cn::CmLinkDeps deps;
    deps.clock = clock;
    deps.nologin_shell = [&] {
      // A login screen at first: the link waits for a user.
      return nologin_asked++ < 2;
    };
    deps.start_process = [&]() -> vexo_common::Result<std::optional<pid_t>> {
      ++starts;
      return c.start;
    };
    {
      LinkRun link(deps);
      auto ended = link.ended();
      stop = true;
      mover.join();
      ASSERT_TRUE(ended);
      EXPECT_EQ(*ended, c.ending);
    }
    EXPECT_EQ(starts.load(), c.starts);
    EXPECT_EQ(nologin_asked.load(), 3);
    EXPECT_EQ(count_logged("Start cm"), c.starts);
    if (!c.start && ::geteuid() == 0) {
      EXPECT_EQ(count_logged("Failed to run cm: "), cn::CM_START_TRIES_AS_ROOT);
    }
    EXPECT_TRUE(logged(std::string(cn::CM_LINK_ENDED_LOG) + c.ending));
  }
}

// The links run beside their connections, on the threads the connections
// share: one whose window is still being started (sudo, loginctl) must not
// hold up another link there.
TEST_F(CmLinkTest, AWindowStartThatTakesLongHoldsUpNoOtherLink) {
  struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread{[this] { io.run(); }};
    vexo_common::Channel<std::monostate> gate;  // closed: the slow start returns
    ~Runtime() {
      gate.close();
      work.reset();
      io.stop();
      thread.join();
    }
  } rt;
  auto spawn = [&](std::shared_ptr<DataQueue> to_cm, cn::CmLinkDeps deps) {
    auto ended = std::make_shared<std::promise<std::string>>();
    auto future = ended->get_future();
    asio::co_spawn(
        rt.io,
        [to_cm, deps = std::move(deps), ended]() -> vexo_common::Task<void> {
          ended->set_value(co_await cn::cm_link_task(to_cm, [](ipc::Data) { return true; }, deps));
        },
        asio::detached);
    return future;
  };
  // Nobody serves "_cm" yet: the first link starts a window, which takes
  // until the gate opens.
  std::atomic<bool> starting{false};
  cn::CmLinkDeps slow;
  slow.nologin_shell = [] { return false; };
  slow.start_process = [&]() -> vexo_common::Result<std::optional<pid_t>> {
    starting = true;
    (void)rt.gate.receive_blocking();
    starting = false;
    return std::optional<pid_t>{};
  };
  auto slow_queue = std::make_shared<DataQueue>();
  auto slow_end = spawn(slow_queue, std::move(slow));
  ASSERT_TRUE(testsupport::wait_until([&] { return starting.load(); }));

  // A window comes up meanwhile; a second link reaches it and relays.
  ScriptedCm cm;
  ASSERT_TRUE(cm.listening());
  auto queue = std::make_shared<DataQueue>();
  cn::CmLinkDeps quick;
  quick.nologin_shell = [] { return false; };
  auto end = spawn(queue, std::move(quick));
  (void)queue->send(data::ChatMessage{"while the other starts its window"});
  ASSERT_TRUE(cm.accept());
  auto chat = cm.expect<data::ChatMessage>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "while the other starts its window");
  EXPECT_TRUE(starting.load());

  rt.gate.close();
  queue->close();
  slow_queue->close();
  EXPECT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow_end.wait_for(10s), std::future_status::ready);
}

// Whoever serves "_cm" may accept sessions without a password: a process of
// another program there is refused, and no window is started in its place.
TEST_F(CmLinkTest, RefusesListenerOfAnotherProgram) {
  const auto helper = testsupport::build_path("tests/ipc/ipc_channel_helper");
  if (!std::filesystem::exists(helper)) GTEST_SKIP() << "the channel test helper is not built";
  testsupport::Child server({helper.string(), "--serve", app_, "_cm"});
  // Wait until the helper answers on "_cm".
  asio::io_context io;
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = vexo_common::async_util::block_on(io, ipc::is_server_alive("_cm"));
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);
  std::atomic<int> starts{0};
  cn::CmLinkDeps deps;
  deps.start_process = [&]() -> vexo_common::Result<std::optional<pid_t>> {
    ++starts;
    return std::optional<pid_t>{};
  };
  LinkRun link(deps);
  data::Login login;
  login.id = 1;
  login.peer_id = "123";
  (void)link.to_cm->send(std::move(login));
  auto ended = link.ended();
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->find("connection manager refused"), std::string::npos) << *ended;
  EXPECT_NE(ended->find("executable"), std::string::npos) << *ended;
  EXPECT_EQ(starts.load(), 0);
}

// The link waits while a login screen's system account is the session
// user. No session user at all (an empty name) is no login screen: the
// passwd lookup of an empty name must not match the system accounts.
TEST_F(CmLinkTest, LoginScreenUserIsOnlyANamedSystemAccount) {
  EXPECT_FALSE(platform::linux::user_has_nologin_shell(""));
  EXPECT_FALSE(platform::linux::user_has_nologin_shell("no-such-user-here"));
  for (const char* shell : {"/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/usr/bin/false", "/usr/bin/nologin"}) {
    EXPECT_TRUE(platform::linux::is_nologin_shell(shell)) << shell;
  }
  for (const char* shell : {"/bin/bash", "", "/usr/sbin/nologin2"}) {
    EXPECT_FALSE(platform::linux::is_nologin_shell(shell)) << shell;
  }
}

}  // namespace
}  // namespace servertest
