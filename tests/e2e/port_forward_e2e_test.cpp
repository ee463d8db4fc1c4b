// Port forwarding end to end: a host server (`norvalis --server`), the core's
// client session in this process forwarding a local port to an echo server
// on loopback, plainly (one peer connection per local connection) and
// multiplexed (channels of one tunnel).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/core/session.h"
#include "echo_server.h"
#include "log_capture.h"
#include "client/features/port_forward.h"
#include "host_session_test.h"
#include "session_window.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"

namespace cfg = vexo_common::config;
using client::Session;

namespace {

using Window = e2etest::SessionWindow;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking loopback connection with generous time limits on each read.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  bool write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads exactly `n` bytes; fewer when the connection ends or stays silent.
  std::string read_n(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Whether the other end closed (a read gives the end, not data).
  bool closed_by_peer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

// Sends `text` and reads it back; both whole.
std::string round_trip(Conn& c, const std::string& text) {
  std::string back;
  std::thread reader([&] { back = c.read_n(text.size()); });
  const bool sent = c.write_all(text);
  reader.join();
  return sent ? back : std::string();
}

// A loopback relay between the client and the host that keeps every byte
// the client sent, to look at what crosses the network.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string sent_by_client() const {
    std::lock_guard lk(mu_);
    return recorded_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      Conn upstream(target_);
      if (!upstream.ok()) {
        ::close(c);
        continue;
      }
      const int h = upstream.release();
      pumps_.emplace_back([this, c, h] { pump(c, h); });
    }
  }
  void pump(int c, int h) {
    char buf[65536];
    pollfd fds[2] = {{c, POLLIN, 0}, {h, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          std::lock_guard lk(mu_);
          recorded_.append(buf, static_cast<std::size_t>(n));
        }
        if (::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(c);
    ::close(h);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  mutable std::mutex mu_;
  std::string recorded_;
};

std::string payload(std::size_t n, const std::string& marker) {
  std::string s;
  s.reserve(n + marker.size());
  for (std::size_t i = 0; s.size() < n; ++i) s += marker + std::to_string(i % 10);
  s.resize(n);
  return s;
}

class PortForwardEndToEnd : public e2etest::HostSessionTest {
 protected:
  PortForwardEndToEnd() : HostSessionTest("320x240x24") {}
  void SetUp() override { start_host(kPassword); }

  // A port-forward session for `local_port` -> 127.0.0.1:`target`; `mux`
  // sets "enable-port-forward-mux" ("" leaves multiplexing on).
  Session forward(Window& w, std::uint16_t local_port, std::uint16_t target, const std::string& mux,
                  const std::string& address = "", const std::string& password = kPassword) {
    cfg::LocalConfig::set_option("enable-port-forward-mux", mux);
    return open_session(
        {address.empty() ? host_.address() : address, client::ConnType::PORT_FORWARD, password, false, {}, {}, ""},
        w.handler(), 1, {std::to_string(local_port), "127.0.0.1", std::to_string(target)});
  }
  // A connection to the forward's local port, once it listens.
  static Conn dial(std::uint16_t port) {
    std::optional<Conn> c;
    testsupport::wait_until(
        [&] {
          c.emplace(port);
          return c->ok();
        },
        std::chrono::milliseconds(20000));
    return std::move(*c);
  }

  static constexpr const char* kPassword = "Forward-Pass-9";
  testsupport::EchoServer echo_;
};

}  // namespace

// Both ways carry several local connections at once, large and small, to the
// echo server and back; only the plain one runs a byte pump per connection.
TEST_F(PortForwardEndToEnd, PlainAndMultiplexedForwardsReachTheEchoServer) {
  struct Case {
    const char* name;
    const char* mux;
    bool plain;
  };
  for (const Case& c : {Case{"plain", "N", true}, Case{"multiplexed", "", false}}) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Window w;
    const std::uint16_t port = free_port();
    Session s = forward(w, port, echo_.port(), c.mux);
    Conn first = dial(port);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(round_trip(first, "hello"), "hello") << w.dump() << host_.logs();
    std::vector<Conn> more;
    for (int i = 0; i < 3; ++i) more.push_back(dial(port));
    std::vector<std::thread> runs;
    std::vector<std::string> back(more.size());
    const std::string big = payload(3 << 20, "forwarded-bytes-");
    for (std::size_t i = 0; i < more.size(); ++i)
      runs.emplace_back([&, i] { back[i] = round_trip(more[i], i == 0 ? big : "small-" + std::to_string(i)); });
    for (auto& t : runs) t.join();
    EXPECT_TRUE(back[0] == big) << "the large transfer came back with " << back[0].size() << " bytes";
    EXPECT_EQ(back[1], "small-1");
    EXPECT_EQ(back[2], "small-2");
    EXPECT_EQ(logs.count_equal("new port forwarding connection started") >= 4, c.plain);
    s.close_and_join();
  }
}

// The plain path keeps the session key after the login (nothing of the
// forwarded bytes crosses in the clear), and what the local client sends
// while the login waits for a password is held back at a bound and arrives
// whole, in order, once the user has answered.
TEST_F(PortForwardEndToEnd, PlainForwardStaysSealedAndBoundsEarlyBytes) {
  RecordingRelay relay(host_.port());
  testsupport::LogCapture logs;
  Window w;
  const std::uint16_t port = free_port();
  Session s = forward(w, port, echo_.port(), "N", relay.address(), "");
  Conn c = dial(port);
  ASSERT_TRUE(c.ok());
  const std::string marker = "clear-text-marker-";
  const std::string data = payload(1 << 20, marker);
  std::string back;
  std::thread reader([&] { back = c.read_n(data.size()); });
  std::thread writer([&] { c.write_all(data); });
  // No password was given: the login waits for the user.
  ASSERT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "msgbox" && e.value("type", "").find("password") != std::string::npos) return true;
    return false;
  })) << w.dump();
  EXPECT_TRUE(logs.wait_for("local reads wait for the login", std::chrono::milliseconds(30000)));
  s.send(client::cmd::Login{"", "", kPassword, false});
  writer.join();
  reader.join();
  EXPECT_TRUE(back == data) << "came back: " << back.size() << " bytes" << w.dump();
  const std::string wire = relay.sent_by_client();
  EXPECT_GT(wire.size(), data.size());
  EXPECT_EQ(wire.find(marker), std::string::npos);
}

// One tunnel holds at most 256 live channels: the next local connection is
// closed at once, and once a channel has ended a new one works again.
TEST_F(PortForwardEndToEnd, TheTwoHundredFiftySeventhChannelIsRefused) {
  Window w;
  const std::uint16_t port = free_port();
  Session s = forward(w, port, echo_.port(), "");
  std::vector<Conn> live;
  for (int i = 0; i < 256; ++i) {
    live.push_back(dial(port));
    ASSERT_EQ(round_trip(live.back(), "c" + std::to_string(i)), "c" + std::to_string(i)) << i << w.dump();
  }
  Conn extra = dial(port);
  EXPECT_TRUE(extra.closed_by_peer());
  live.erase(live.begin());
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        Conn again = dial(port);
        return round_trip(again, "again") == "again";
      },
      std::chrono::milliseconds(30000)));
}

// A channel the host cannot connect is refused with its reason, shown to the
// user, and the local connection is closed.
TEST_F(PortForwardEndToEnd, AnUnreachableTargetIsRefusedWithItsReason) {
  Window w;
  const std::uint16_t port = free_port();
  const std::uint16_t nowhere = free_port();
  Session s = forward(w, port, nowhere, "");
  Conn c = dial(port);
  EXPECT_TRUE(c.closed_by_peer());
  const std::string reason =
      "Failed to access remote 127.0.0.1:" + std::to_string(nowhere) + ". Please make sure it is reachable/open.";
  EXPECT_TRUE(w.wait([&](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "msgbox" && e.value("text", "") == reason) return true;
    return false;
  })) << w.dump() << host_.logs();
}

// Without launch arguments the session starts the forwards saved for the
// peer and then adds and removes forwards as the window asks.
TEST_F(PortForwardEndToEnd, ForwardsComeAndGoByCommand) {
  Window w;
  const std::uint16_t saved = free_port(), added = free_port();
  cfg::PeerConfig rec = cfg::PeerConfig::load(host_.address());
  rec.port_forwards.push_back({saved, "127.0.0.1", echo_.port()});
  rec.store(host_.address());
  cfg::LocalConfig::set_option("enable-port-forward-mux", "");
  Session s =
      open_session({host_.address(), client::ConnType::PORT_FORWARD, kPassword, false, {}, {}, ""}, w.handler());
  Conn first = dial(saved);
  EXPECT_EQ(round_trip(first, "from a saved forward"), "from a saved forward") << w.dump();

  s.send(client::cmd::AddPortForward{added, "127.0.0.1", echo_.port()});
  Conn second = dial(added);
  EXPECT_EQ(round_trip(second, "from an added forward"), "from an added forward") << w.dump();

  s.send(client::cmd::RemovePortForward{added});
  EXPECT_TRUE(testsupport::wait_until([&] { return !Conn(added).ok(); }, std::chrono::milliseconds(20000)));
  Conn still = dial(saved);
  EXPECT_EQ(round_trip(still, "still there"), "still there");
}
