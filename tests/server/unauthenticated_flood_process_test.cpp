// Connections that stop right after the key exchange, by the thousand,
// against the built program run as "--server": once they are closed the host
// is back at its idle count of threads and descriptors, whether or not a
// rendezvous server of the user's own is set (which makes every connection
// post audit records to an API server that here takes them and never
// answers).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host_process_fixture.h"
#include "vexo_common/connect_direct.h"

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

// The API server that the host derives from a rendezvous server at
// 127.0.0.1 (https, port 443, in this test's own network): it accepts every
// connection and never answers, so a post waits as long as its request may.
class SilentApiServer {
 public:
  SilentApiServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4096) == 0 &&
          ::pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~SilentApiServer() {
    if (thread_.joinable()) {
      ::close(stop_[1]);
      thread_.join();
      ::close(stop_[0]);
    }
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      held_.push_back(c);
      accepted_.fetch_add(1);
    }
  }
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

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
    // A host that stops answering ends the flood early (and fails below).
    const auto give_up = Clock::now() + std::chrono::seconds(40);
    for (int w = 0; w < kAtOnce; ++w) {
      const auto from = vexo_common::SocketAddr::v4({127, 0, 1, std::uint8_t(2 + w / kPerAddress)}, 0);
      asio::co_spawn(
          io,
          [&, from]() -> Task<void> {
            while (next.fetch_add(1) < kConnections && Clock::now() < give_up) {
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

  // `api`: the API server that the connections post their audit records to.
  void run_flood(const std::string& options, const SilentApiServer* api) {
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
        std::chrono::seconds(45), std::chrono::milliseconds(50));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed_at);
    std::printf("idle %d threads / %d fds; %d key exchanges; back within %lld ms\n", idle.threads, idle.fds, keyed,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(back) << "threads " << now.threads << " (idle " << idle.threads << "), descriptors " << now.fds
                      << " (idle " << idle.fds << ")";
    EXPECT_TRUE(child->running()) << child->stderr_so_far();
    if (api) {
      EXPECT_GE(api->accepted(), 1) << "no audit record was posted";
    }
    child->signal(SIGINT);
    auto done = child->wait(std::chrono::seconds(20));
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
};

TEST_F(UnauthenticatedFlood, LeavesTheHostAtItsIdleThreadCount) { run_flood("", nullptr); }

TEST_F(UnauthenticatedFlood, WithARendezvousServerOfItsOwnLeavesTheHostAtItsIdleThreadCount) {
  SilentApiServer api;
  ASSERT_TRUE(api.ok());
  run_flood("custom-rendezvous-server = '127.0.0.1:" + std::to_string(free_port()) + "'\n", &api);
}

}  // namespace
}  // namespace servertest
