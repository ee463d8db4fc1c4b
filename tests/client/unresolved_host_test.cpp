// A host name that the resolver does not know, as a mistyped rendezvous
// server or peer address: the connect asks the resolver once, ends as soon
// as it answers, and names the host. The resolver is the system's, pointed
// (in this program's own /etc and network) at a name server of the test's
// that holds its answer until the test lets it go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "client/legs/connect.h"
#include "client_fixture.h"
#include "machine_apart.h"
#include "private_run.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using namespace std::chrono_literals;

// A name server on 127.0.0.1:53 that writes down each question (name and
// type) and, once released, answers every one with SERVFAIL: what a
// resolver whose servers cannot be reached ends with ("try again later").
class HeldNameServer {
 public:
  HeldNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~HeldNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void hold() { released_ = false; }
  void release() { released_ = true; }
  // How many questions of type A (1) for `name` came so far.
  int questions(const std::string& name) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [q, type] : seen_) n += q == name && type == 1;
    return n;
  }

 private:
  struct Held {
    std::vector<unsigned char> query;
    sockaddr_in from;
  };

  void serve() {
    std::vector<Held> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        Held h{std::vector<unsigned char>(512), {}};
        socklen_t len = sizeof h.from;
        const ssize_t n = ::recvfrom(fd_, h.query.data(), h.query.size(), 0, reinterpret_cast<sockaddr*>(&h.from), &len);
        if (n >= 12) {
          h.query.resize(static_cast<std::size_t>(n));
          note(h.query);
          held.push_back(std::move(h));
        }
      }
      if (!released_) continue;
      for (auto& h : held) answer(h);
      held.clear();
    }
  }

  void note(const std::vector<unsigned char>& q) {
    std::string name;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0 && q[at] < 64 && at + 1 + q[at] <= q.size()) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[at + 1]), q[at]);
      at += 1 + q[at];
    }
    const int type = at + 2 < q.size() ? q[at + 1] << 8 | q[at + 2] : 0;
    std::lock_guard lk(mu_);
    seen_.emplace_back(name, type);
  }

  void answer(Held& h) {
    std::vector<unsigned char> r = h.query;
    r[2] = static_cast<unsigned char>(0x80 | (r[2] & 0x79));  // a response, opcode and RD kept
    r[3] = 0x80 | 2;                                           // recursion available, SERVFAIL
    for (int i = 6; i < 12; ++i) r[i] = 0;                     // no answer, authority nor extra records
    (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&h.from), sizeof h.from);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, released_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, int>> seen_;
  std::thread thread_;
};

class UnresolvedHost : public clienttest::ClientTest {
 protected:
  void SetUp() override {
    if (!testsupport::private_run_failure().empty()) GTEST_SKIP() << testsupport::private_run_failure();
    if (geteuid() != 0 || !testsupport::machine_apart_failure().empty())
      GTEST_SKIP() << "the name server of the test needs an /etc of this program's own (root)";
    ClientTest::SetUp();
    // This program's own /etc: the system resolver asks the test's server
    // alone, once, and waits for it as long as the test holds the answer.
    std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    ASSERT_TRUE(dns_.ok()) << "port 53 of this program's loopback";
  }

  // Connects to `target` on a thread of its own, as a session does.
  std::future<vexo_common::Result<client::ConnectOutcome>> connect_async(const std::string& target) {
    return std::async(std::launch::async, [target] {
      asio::io_context io;
      client::Session s = client::Session::add(client::make_client_context(),
                                               {target, client::DEFAULT_CONN, "", false, {}, {}, ""});
      return vexo_common::async_util::block_on(io, client::connect_peer(target, "", "", s, client::DEFAULT_CONN, {}));
    });
  }

  HeldNameServer dns_;
};

// A mistyped rendezvous server (with the NAT test on, as with the public
// server, which would ask about the server's name too) and a mistyped host
// of a direct address.
TEST_F(UnresolvedHost, TheConnectEndsAtTheResolversFirstAnswerAndNamesTheHost) {
  struct Case {
    const char* what;
    const char* server;  // the rendezvous server; empty: none set
    const char* target;
    const char* host;    // the name the resolver is asked about
  } cases[] = {
      {"rendezvous server", "nv-mistyped-server.invalid", "123456789", "nv-mistyped-server.invalid"},
      {"direct address", "", "nv-mistyped-host.invalid:21118", "nv-mistyped-host.invalid"},
  };
  cfg::LocalConfig::set_option("enable-udp-punch", "Y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg::Config::set_option("custom-rendezvous-server", c.server);
    dns_.hold();
    auto done = connect_async(c.target);
    ASSERT_TRUE(testsupport::wait_until([&] { return dns_.questions(c.host) > 0; }, 60s, 10ms));
    // Until the resolver answers, the connect waits for it.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    dns_.release();
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(std::string("\"") + c.host + "\""), std::string::npos) << r.error();
    // An ID's error says also what was typed.
    if (*c.server) {
      EXPECT_NE(r.error().find(std::string("\"") + c.target + "\" was taken as an ID"), std::string::npos)
          << r.error();
    }
    // Its answer ended the connect: nothing asked about the name again.
    EXPECT_EQ(dns_.questions(c.host), 1) << r.error();
  }
}

}  // namespace
