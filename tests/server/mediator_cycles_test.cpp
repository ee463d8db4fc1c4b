// Mediator cycles (with test mediators in place of the rendezvous link),
// their pauses, the stop-service message and the child-process reaper.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <thread>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "server/startup/mediator_cycles.h"
#include "server/services/registry.h"
#include "server_test_util.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
using server::CyclePause;

TEST(MediatorPause, FromElapsedTimeAndRestartRequests) {
  using K = CyclePause::Kind;
  struct Row {
    bool restart;
    std::uint64_t elapsed, timeout;
    CyclePause want;
  };
  const std::vector<Row> rows = {
      {false, 0, 18000, {K::Wait, std::chrono::seconds(18)}},
      {false, 5, 18000, {K::Wait, std::chrono::seconds(17)}},
      {false, 5, 3000, {K::Wait, std::chrono::seconds(2)}},
      {false, 2500, 3000, {K::Wait, std::chrono::seconds(0)}},
      {false, 18000, 18000, {K::Immediate, std::chrono::seconds(0)}},
      {false, 20000, 18000, {K::Immediate, std::chrono::seconds(0)}},
      {true, 5, 18000, {K::Restart, std::chrono::seconds(0)}},
  };
  for (const auto& r : rows) EXPECT_EQ(server::pause_after_cycle(r.restart, r.elapsed, r.timeout), r.want);
}

class MediatorCycleTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    registry_ = server::Server::create_empty(1000);
    const server::ConnHandle conn = testsupport::conn_handle(1001, [this](server::SharedMessage m) {
      std::lock_guard lk(mu_);
      sent_.push_back(std::move(m));
    });
    std::unique_lock lk(registry_->lock);
    registry_->value.add_connection(conn);
  }
  // Cycles and pauses run on one runtime, which outlives the waiters they register.
  server::CycleEnd cycle(server::MediatorBody body) {
    return vexo_common::async_util::block_on(io_, server::run_mediator_cycle(registry_, std::move(body), unreachable_));
  }
  asio::io_context io_;
  std::size_t stop_messages() {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& m : sent_) n += m->misc().stop_service() ? 1 : 0;
    return n;
  }
  server::ServerPtr registry_;
  std::shared_ptr<vexo_common::log::ChangeNote> unreachable_ = std::make_shared<vexo_common::log::ChangeNote>();
  std::mutex mu_;
  std::vector<server::SharedMessage> sent_;
};

TEST_F(MediatorCycleTest, StoppedServiceTellsPeersAndARestartRequestDoesNotMakeItSpin) {
  cfg::Config::set_option("stop-service", "Y");
  server::restart_mediators();  // as setting the option does
  int mediators = 0;
  auto body = [&](server::ServerPtr, std::string) -> Task<Status> {
    ++mediators;
    co_return vexo_common::Ok();
  };
  auto end = cycle(body);
  EXPECT_EQ(mediators, 0);
  EXPECT_EQ(stop_messages(), 1u);
  EXPECT_FALSE(server::MEDIATOR_RESTART().load());
  EXPECT_EQ(end.pause.kind, CyclePause::Kind::Wait);
  EXPECT_GE(end.pause.wait.count(), 17);
  // The next cycle also waits its full time.
  end = cycle(body);
  EXPECT_EQ(end.pause.kind, CyclePause::Kind::Wait);
  EXPECT_EQ(stop_messages(), 2u);

  // Clearing the option: the request wakes the pause and mediators run again.
  cfg::Config::set_option("stop-service", "");
  vexo_common::async_util::block_on(io_, [&]() -> Task<void> {
    auto waiting = server::wait_cycle_pause(std::move(end));
    server::restart_mediators();
    co_await std::move(waiting);
  }());
  end = cycle(body);
  EXPECT_EQ(mediators, 1);
  EXPECT_EQ(stop_messages(), 2u);
}

TEST_F(MediatorCycleTest, FailingMediatorShortensTheCycleOnConnectionResets) {
  cfg::Config::set_option("custom-rendezvous-server", "rs.example.test");
  std::vector<std::string> hosts;
  auto end = cycle([&](server::ServerPtr, std::string host) -> Task<Status> {
    hosts.push_back(host);
    co_return Err(vexo_common::ErrorKind::Other, "Connection reset by peer (os error 10054)",
                  server::MEDIATOR_CONNECTION_RESET_ERROR);
  });
  EXPECT_EQ(hosts, std::vector<std::string>{"rs.example.test"});
  EXPECT_TRUE(logged("rendezvous mediator error: Connection reset by peer (os error 10054)"));
  EXPECT_TRUE(server::MEDIATOR_EXIT().load());
  EXPECT_EQ(end.pause.kind, CyclePause::Kind::Wait);
  EXPECT_GE(end.pause.wait.count(), 2);
  EXPECT_LE(end.pause.wait.count(), 3);

  end = cycle([&](server::ServerPtr, std::string) -> Task<Status> { co_return Err("refused"); });
  EXPECT_GE(end.pause.wait.count(), 17);
}

// A server out of reach is a warning when it starts and when its reason
// changes, not a line every cycle; once reached it is said again the next
// time. A failure of a server that was reached stays an error every time.
TEST_F(MediatorCycleTest, AServerOutOfReachIsSaidOnceAtWarningLevel) {
  cfg::Config::set_option("custom-rendezvous-server", "rs.example.test");
  const auto fails = [&](vexo_common::ErrorKind kind, std::string text) {
    log_->clear();
    (void)cycle([&](server::ServerPtr, std::string) -> Task<Status> { co_return Err(kind, text); });
    std::vector<vexo_common::log::Level> levels;
    for (const auto& r : log_->records())
      if (r.message.rfind("rendezvous mediator error: ", 0) == 0 && r.level <= vexo_common::log::Level::Info)
        levels.push_back(r.level);
    return levels;
  };
  using L = std::vector<vexo_common::log::Level>;
  const auto warn = vexo_common::log::Level::Warn, error = vexo_common::log::Level::Error;
  const auto unreachable = vexo_common::ErrorKind::Unreachable;
  EXPECT_EQ(fails(unreachable, "could not resolve to any address"), L{warn});
  EXPECT_EQ(fails(unreachable, "could not resolve to any address"), L{});
  EXPECT_EQ(fails(unreachable, "could not resolve to any address"), L{});
  EXPECT_EQ(fails(unreachable, "Failed to connect to rs.example.test:21116: Connection refused"), L{warn});
  EXPECT_EQ(fails(vexo_common::ErrorKind::Other, "failed to decode a rendezvous message"), L{error});
  EXPECT_EQ(fails(vexo_common::ErrorKind::Other, "failed to decode a rendezvous message"), L{error});
  EXPECT_EQ(fails(unreachable, "Failed to connect to rs.example.test:21116: Connection refused"), L{warn});
}

TEST_F(MediatorCycleTest, RestartRequestEndsTheWaitingMediatorsAndCutsThePause) {
  cfg::Config::set_option("custom-rendezvous-server", "rs.example.test");
  std::thread requester([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server::restart_mediators();
  });
  auto end = cycle(server::wait_for_mediator_exit);
  requester.join();
  EXPECT_EQ(end.pause.kind, CyclePause::Kind::Restart);
  EXPECT_TRUE(logged("server restart"));
}

TEST(ChildReaper, ExitedChildIsCollectedAndItsPipesClosed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(3);
  {
    auto& children = server::CHILD_PROCESSES();
    std::lock_guard lk(children.lock);
    children.value.push_back(server::ChildProcess{pid, std::nullopt, -1, fds[0], -1});
  }
  ASSERT_TRUE(testsupport::wait_until([] {
    server::reap_child_processes_once();
    auto& children = server::CHILD_PROCESSES();
    std::lock_guard lk(children.lock);
    return children.value.empty();
  }));
  // No zombie is left, and the pipe's read end was closed by the reaper.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  ::close(fds[1]);
}

// The reaper sleeps while nothing is listed; a child added later wakes it and
// is collected, and the loop ends once asked to.
TEST(ChildReaper, ChildAddedWhileTheReaperSleepsIsCollected) {
  std::atomic<bool> running{true};
  std::thread reaper([&] { server::reap_child_processes_while(running); });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  server::add_child_process(server::ChildProcess{pid, std::nullopt, -1, -1, -1});
  EXPECT_TRUE(testsupport::wait_until([] {
    auto& children = server::CHILD_PROCESSES();
    std::lock_guard lk(children.lock);
    return children.value.empty();
  }));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the child was not reaped";
  running.store(false);
  server::wake_child_reaper();
  reaper.join();
}

}  // namespace
}  // namespace servertest
