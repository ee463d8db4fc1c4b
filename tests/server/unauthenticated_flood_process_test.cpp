// Connections that stop right after the key exchange, by the thousand,
// against the built program run as "--server": once they are closed the host
// is back at its idle count of threads and descriptors, whether or not a
// rendezvous server of the user's own is set (which makes every connection
// post audit records to an API server that here does not answer).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host_process_fixture.h"

namespace servertest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 3000;
// From several loopback addresses, each within the host's limit of pending
// connections per address, and all within its total.
constexpr int kAtOnce = 48;
constexpr int kPerAddress = 8;
constexpr int kSlack = 10;

struct Counts {
  int threads = -1;
  int fds = -1;
};

Counts counts_of(pid_t pid) { return {testsupport::thread_count(pid), testsupport::fd_count_of(pid)}; }

class UnauthenticatedFlood : public HostProcessTest {
 protected:
  // The host's counts once they have held still for a second.
  Counts idle_counts(pid_t pid) {
    Counts last = counts_of(pid);
    int same = 0;
    testsupport::wait_until(
        [&] {
          const Counts now = counts_of(pid);
          same = (now.threads == last.threads && now.fds == last.fds) ? same + 1 : 0;
          last = now;
          return same >= 10;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    return last;
  }

  // Key exchanges only, kAtOnce at a time; how many completed.
  int flood() {
    asio::io_context io;
    std::atomic<int> next{0}, keyed{0};
    for (int w = 0; w < kAtOnce; ++w) {
      const auto from = vexo_common::SocketAddr::v4({127, 0, 1, std::uint8_t(2 + w / kPerAddress)}, 0);
      asio::co_spawn(
          io,
          [&, from]() -> Task<void> {
            while (next.fetch_add(1) < kConnections) {
              auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port()), from, 5000);
              if (!s) continue;
              ClientPlan plan;
              plan.host_public_key = host_public_key();
              auto r = co_await client_exchange(*s, plan);
              if (r && r->keyed) keyed.fetch_add(1);
              s->close();
            }
          },
          asio::detached);
    }
    io.run();
    return keyed.load();
  }

  void run_flood(const std::string& options) {
    prepare_home(std::nullopt, options);
    auto child = start();
    ASSERT_TRUE(exchange_with_host(*child).ok()) << logs();
    const pid_t pid = child->pid();
    const Counts idle = idle_counts(pid);
    ASSERT_GT(idle.threads, 0);

    const int keyed = flood();
    const auto closed_at = Clock::now();
    EXPECT_GE(keyed, kConnections * 9 / 10) << "the host refused most key exchanges";
    Counts now;
    const bool back = testsupport::wait_until(
        [&] {
          now = counts_of(pid);
          return now.threads <= idle.threads + kSlack && now.fds <= idle.fds + kSlack;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(50));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed_at);
    std::printf("idle %d threads / %d fds; %d key exchanges; back within %lld ms\n", idle.threads, idle.fds, keyed,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(back) << "threads " << now.threads << " (idle " << idle.threads << "), descriptors " << now.fds
                      << " (idle " << idle.fds << ")";
    EXPECT_TRUE(child->running()) << child->stderr_so_far();
    child->signal(SIGINT);
    auto done = child->wait(std::chrono::seconds(20));
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
};

TEST_F(UnauthenticatedFlood, LeavesTheHostAtItsIdleThreadCount) { run_flood(""); }

// The API server derived from this rendezvous server (the same host, port
// 21114) refuses every post, so each record waits out its back-off.
TEST_F(UnauthenticatedFlood, WithARendezvousServerOfItsOwnLeavesTheHostAtItsIdleThreadCount) {
  run_flood("custom-rendezvous-server = '127.0.0.1:" + std::to_string(free_port()) + "'\n");
}

}  // namespace
}  // namespace servertest
