// The host's side of a multiplexed port-forward tunnel through the real host
// connection (loopback listener, admission, key exchange, login); the
// controlling side is this test, speaking the channel protocol, and the
// target is an echo server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tuple>

#include "connection_test_util.h"
#include "echo_server.h"
#include "peak_memory.h"
#include "port_forward_mux/port_forward_mux.h"
#include "server/features/port_forward_tunnel.h"

namespace servertest {
namespace {

namespace pfm = port_forward_mux;

// A loopback socket listening with a queue of `backlog` (and a receive
// buffer of `rcvbuf` bytes, unless 0), its address in `addr`; -1 when it
// could not be made.
int loopback_listener(int backlog, sockaddr_in& addr, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class PortForwardHost : public ConnectionHostTest {
 protected:
  std::unique_ptr<TestPeer> login(std::uint16_t port, std::optional<vexo_common::SocketAddr> from = std::nullopt) {
    auto peer = std::make_unique<TestPeer>();
    EXPECT_TRUE(peer->connect(host().port(), "127.0.0.1", from));
    peer->login(peer->read_challenge(), "Secret-1", [&](jqb::LoginRequest& lr) {
      auto* pf = lr.mutable_port_forward();
      pf->set_host("127.0.0.1");
      pf->set_port(port);
      pf->set_multiplex(true);
    });
    auto res = peer->login_response();
    EXPECT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no answer");
    if (res) {
      EXPECT_TRUE(res->peer_info().features().port_forward_mux());
    }
    peer->lift_frame_limit();
    return peer;
  }
  static void open(TestPeer& peer, std::int32_t id, const std::string& host, std::int32_t port) {
    jqb::Message m;
    auto* o = m.mutable_port_forward_channel()->mutable_open();
    o->set_channel_id(id);
    o->set_host(host);
    o->set_port(port);
    o->set_window(pfm::MAX_WINDOW);
    peer.send(m);
  }
  static std::optional<jqb::PortForwardChannel> channel_msg(
      TestPeer& peer, const std::function<bool(const jqb::PortForwardChannel&)>& pred) {
    auto m = peer.expect([&](const jqb::Message& r) { return r.has_port_forward_channel() && pred(r.port_forward_channel()); },
                         10000);
    if (!m) return std::nullopt;
    return m->port_forward_channel();
  }
  static std::optional<jqb::PortForwardOpened> opened(TestPeer& peer, std::int32_t id) {
    auto m = channel_msg(peer, [&](const auto& c) { return c.has_opened() && c.opened().channel_id() == id; });
    if (!m) return std::nullopt;
    return m->opened();
  }
  // Sends `text` on the channel and gathers what comes back until it is all there.
  static std::string round_trip(TestPeer& peer, std::int32_t id, const std::string& text) {
    peer.send(pfm::data_message(id, text));
    std::string back;
    while (back.size() < text.size()) {
      auto m = channel_msg(peer, [&](const auto& c) { return c.has_data() && c.data().channel_id() == id; });
      if (!m) break;
      back += m->data().data();
    }
    return back;
  }
  // The same for a stream larger than the windows, as a well-behaved
  // controller sends it: chunks within its credit, and window updates for
  // what it took in.
  static std::string stream_through(TestPeer& peer, std::int32_t id, const std::string& text) {
    std::uint32_t credit = pfm::MAX_WINDOW, consumed = 0;
    std::size_t sent = 0;
    std::string back;
    while (back.size() < text.size()) {
      const std::size_t n = std::min<std::size_t>(pfm::READ_CHUNK, text.size() - sent);
      if (sent < text.size() && credit >= pfm::charge(n)) {
        peer.send(pfm::data_message(id, text.substr(sent, n)));
        credit -= pfm::charge(n);
        sent += n;
        continue;
      }
      auto m = channel_msg(peer, [&](const auto& c) {
        return (c.has_data() && c.data().channel_id() == id) ||
               (c.has_window_update() && c.window_update().channel_id() == id);
      });
      if (!m) break;
      if (m->has_window_update()) {
        credit += m->window_update().add();
        continue;
      }
      back += m->data().data();
      consumed += pfm::charge(m->data().data().size());
      if (consumed >= pfm::UPDATE_THRESHOLD) {
        peer.send(pfm::window_update_message(id, consumed));
        consumed = 0;
      }
    }
    return back;
  }
  // The host's answer to a login for a plain tunnel (or, with `multiplex`,
  // a multiplexed one) to 127.0.0.1:`port`.
  std::optional<jqb::LoginResponse> tunnel_login(TestPeer& peer, std::int32_t port, bool multiplex = false) {
    peer.login(peer.read_challenge(), "Secret-1", [&](jqb::LoginRequest& lr) {
      auto* pf = lr.mutable_port_forward();
      pf->set_host("127.0.0.1");
      pf->set_port(port);
      pf->set_multiplex(multiplex);
    });
    return peer.login_response();
  }
  std::size_t tunnels_held_by(const std::string& ip) {
    return host().server->value.host->tunnels.held_by(vexo_common::SocketAddr::from_ip(ip, 0)->ip_bytes());
  }
  testsupport::EchoServer echo_;
};

TEST_F(PortForwardHost, ChannelsReachTheTargetAndOthersAreRefused) {
  auto peer = login(echo_.port());
  open(*peer, 1, "127.0.0.1", echo_.port());
  auto o = opened(*peer, 1);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->success());
  EXPECT_EQ(o->window(), pfm::MAX_WINDOW);
  EXPECT_EQ(round_trip(*peer, 1, "ping over the tunnel"), "ping over the tunnel");
  // A transfer larger than the windows, on a channel of its own.
  std::string big(1000000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  open(*peer, 2, "127.0.0.1", echo_.port());
  ASSERT_TRUE(opened(*peer, 2));
  EXPECT_TRUE(stream_through(*peer, 2, big) == big);
  EXPECT_FALSE(logged("overran"));

  struct Refusal {
    std::string host;
    std::int32_t port;
    std::string message;
  };
  const Refusal refusals[] = {
      {"127.0.0.1", echo_.port() + 1, "Port forward target not authorized"},
      {"", echo_.port(), "Port forward target not authorized"},
      {"RDP", 0, "Port forward target not authorized"},
      {"127.0.0.1", 65536 + echo_.port(), "Port forward target not authorized"},
  };
  std::int32_t id = 10;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.host + ":" + std::to_string(r.port));
    open(*peer, ++id, r.host, r.port);
    auto refused = opened(*peer, id);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success());
    EXPECT_EQ(refused->message(), r.message);
    EXPECT_EQ(refused->window(), 0u);
  }
  // The peer's Close ends the channels.
  peer->send(pfm::close_message(1));
  peer->send(pfm::close_message(2));
  EXPECT_TRUE(testsupport::wait_until([&] { return echo_.open_connections() == 0; }));
}

// The target text a login and each channel of its tunnel are compared by:
// "RDP" with port 0 is the local RDP port, an empty host is localhost, and
// nothing else is rewritten (no case folding, no brackets).
TEST(PortForwardTarget, TheTextLoginsAndChannelsAreComparedBy) {
  const std::tuple<std::string, std::int32_t, std::string> cases[] = {
      {"RDP", 0, "localhost:3389"},    {"RDP", 3390, "RDP:3390"}, {"rdp", 0, "rdp:0"},
      {"", 22, "localhost:22"},        {"", 0, "localhost:0"},    {"::1", 22, "::1:22"},
      {"localhost", 3389, "localhost:3389"}, {"127.0.0.1", 3389, "127.0.0.1:3389"}, {"h", -1, "h:-1"},
  };
  for (const auto& [host, port, want] : cases)
    EXPECT_EQ(server::features::normalized_target(host, port), want) << host << " " << port;
}

TEST_F(PortForwardHost, TheLimitIsTwoHundredFiftySixLiveChannels) {
  auto peer = login(echo_.port());
  for (std::int32_t id = 1; id <= 256; ++id) open(*peer, id, "127.0.0.1", echo_.port());
  for (std::int32_t id = 1; id <= 256; ++id) {
    auto o = opened(*peer, id);
    ASSERT_TRUE(o && o->success()) << id;
  }
  open(*peer, 257, "127.0.0.1", echo_.port());
  auto full = opened(*peer, 257);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->success());
  EXPECT_EQ(full->message(), "Too many port forward channels");
  // An Open for a live id gets no answer; ending the tunnel ends every channel.
  open(*peer, 5, "127.0.0.1", echo_.port());
  EXPECT_TRUE(peer->round_trip(77));
  // The echo server counts a connection when its own thread accepts it,
  // which may come after the host's Opened.
  EXPECT_TRUE(testsupport::wait_until([&] { return echo_.open_connections() >= 256; }));
  EXPECT_EQ(echo_.open_connections(), 256);
  peer->kill();
  EXPECT_TRUE(testsupport::wait_until([&] { return echo_.open_connections() == 0; }));
}

TEST_F(PortForwardHost, AnOverrunningPeerGetsClose) {
  // A target whose queue of connections is full: the host's connect waits,
  // so the channel is still opening while its chunks come. Two whole chunks
  // are more than the window of a channel not yet opened; chunks sent once
  // it is opened would not do, as the host writes each on to the target at
  // once and grants its credit back.
  sockaddr_in addr{};
  const int listener = loopback_listener(0, addr);
  ASSERT_GE(listener, 0);
  std::vector<int> fds{listener};
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{fds};
  for (int i = 0; i < 2; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    fds.push_back(c);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  auto peer = login(port);
  open(*peer, 1, "127.0.0.1", port);
  const std::string chunk(pfm::READ_CHUNK, 'o');
  peer->send(pfm::data_message(1, chunk));
  peer->send(pfm::data_message(1, chunk));
  auto closed = channel_msg(*peer, [](const auto& c) { return c.has_close() && c.close().channel_id() == 1; });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_logged("port forward channel 1 overran its window"));
}

// A target that takes the connection and never reads: once its socket and
// the host's are full, every chunk waits in the host, and a controller that
// goes on sending past its window overruns it while the channel's writer is
// stuck on that socket. The channel still ends with Close.
TEST_F(PortForwardHost, AnOverrunWhileTheTargetTakesNothingGetsClose) {
  sockaddr_in addr{};
  const int listener = loopback_listener(4, addr, 4096);  // the small buffer is inherited by the accepted socket
  ASSERT_GE(listener, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{listener};
  const std::uint16_t port = ntohs(addr.sin_port);

  auto peer = login(port);
  open(*peer, 1, "127.0.0.1", port);
  auto o = opened(*peer, 1);
  ASSERT_TRUE(o && o->success());
  // Far more than the sockets between can hold; no window update is waited
  // for. The host drops what comes for the channel once it is gone.
  const std::string chunk(pfm::READ_CHUNK, 'o');
  for (int i = 0; i < 512; ++i) peer->send(pfm::data_message(1, chunk));
  auto closed = channel_msg(*peer, [](const auto& c) { return c.has_close() && c.close().channel_id() == 1; });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(peer->round_trip(78));  // the session goes on
}

// A controller that sends past its window toward an echo target while it
// reads the answers and grants their credit, as a flood that ignores the
// window but keeps the echo moving: the host writes each chunk on and grants
// its credit back as it goes, so by its count the window holds (or, when its
// writes fall behind, the overrun closes the channel). Either way what the
// flood makes the host hold is the channel's window and its queues, however
// much is sent, and no thread is started for it.
TEST_F(PortForwardHost, AFloodPastTheWindowTowardAnEchoTargetKeepsTheHostBounded) {
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
  };
  auto peer = login(echo_.port());
  open(*peer, 1, "127.0.0.1", echo_.port());
  auto o = opened(*peer, 1);
  ASSERT_TRUE(o && o->success());
  // Chunks within the window first: the threads a stream of full chunks
  // uses (the echo server's, the connection's crypto helpers) are up.
  const std::string warm(4 * pfm::READ_CHUNK, 'w');
  ASSERT_TRUE(stream_through(*peer, 1, warm) == warm);
  const std::string chunk(pfm::READ_CHUNK, 'f');
  // Each burst is eight times the window, sent without waiting for an update.
  constexpr std::size_t kBurst = 8 * pfm::MAX_WINDOW / pfm::READ_CHUNK;
  constexpr std::size_t kFlood = std::size_t{256} << 20;
  const std::size_t start = testsupport::kept_mib();
  testsupport::reset_peak_memory();
  const int threads_before = threads();
  int threads_most = threads_before;
  std::size_t sent = 0, back = 0;
  std::uint32_t consumed = 0;
  bool closed = false;
  while (sent < kFlood && !closed) {
    for (std::size_t i = 0; i < kBurst; ++i) peer->send(pfm::data_message(1, chunk));
    threads_most = std::max(threads_most, threads());
    sent += kBurst * chunk.size();
    // The answers, with their credit granted back, until the echo has
    // returned the burst (or the channel ends).
    while (back < sent && !closed) {
      auto m = channel_msg(*peer, [](const auto& c) {
        return (c.has_data() && c.data().channel_id() == 1) || (c.has_close() && c.close().channel_id() == 1);
      });
      ASSERT_TRUE(m) << "the echo stopped after " << back << " of " << sent << " bytes";
      if (m->has_close()) {
        closed = true;
        break;
      }
      back += m->data().data().size();
      consumed += pfm::charge(m->data().data().size());
      if (consumed >= pfm::UPDATE_THRESHOLD) {
        peer->send(pfm::window_update_message(1, consumed));
        consumed = 0;
      }
    }
  }
  const std::size_t peak = testsupport::memory_mib("VmHWM");
  if (closed) {
    EXPECT_TRUE(wait_logged("port forward channel 1 overran its window"));
  } else {
    EXPECT_EQ(back, kFlood);
  }
  EXPECT_LE(peak, start + testsupport::with_sanitizer_heap(64))
      << "from " << start << " MiB after " << sent << " bytes, " << (closed ? "closed" : "all echoed");
  EXPECT_EQ(threads_most, threads_before);
  std::printf("flood past the window: %zu MiB sent, %s; process %zu -> peak %zu MiB\n", sent >> 20,
              closed ? "closed as an overrun" : "all echoed", start, peak);
  EXPECT_TRUE(peer->round_trip(81));
}

// A port that no TCP connection can have is refused at the login, plain or
// multiplexed, and nothing is dialled: the resolver would have taken it
// modulo 65536.
TEST_F(PortForwardHost, APortOutsideTheTcpRangeIsRefused) {
  for (const bool multiplex : {false, true}) {
    for (const std::int32_t port : {65536 + echo_.port(), 65536, 0, -1}) {
      SCOPED_TRACE(std::to_string(port) + (multiplex ? " multiplexed" : " plain"));
      TestPeer peer;
      ASSERT_TRUE(peer.connect(host().port()));
      auto res = tunnel_login(peer, port, multiplex);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->error(), "Invalid port");
      EXPECT_FALSE(res->has_peer_info());
    }
  }
  EXPECT_EQ(echo_.accepted(), 0);
}

// Tunnels that a peer makes into this host's own listener are that peer's
// connections before login, not 127.0.0.1's: a peer (here from 127.0.0.2)
// that fills its share with them does not lock out a local client. Each
// tunnel's connection is accepted and answered by the host (its SignedId
// comes back through the channel), and waits for its key exchange.
TEST_F(PortForwardHost, TunnelsIntoTheHostCountAsThePeers) {
  const auto outside = *vexo_common::SocketAddr::parse("127.0.0.2:0");
  auto peer = login(host().port(), outside);
  const auto tunnels = static_cast<std::int32_t>(server::MAX_UNAUTHENTICATED_PER_IP + 4);
  for (std::int32_t id = 1; id <= tunnels; ++id) open(*peer, id, "127.0.0.1", host().port());
  for (std::int32_t id = 1; id <= tunnels; ++id) {
    auto o = opened(*peer, id);
    ASSERT_TRUE(o && o->success()) << id;
  }
  auto pending = [] {
    std::lock_guard lk(server::UNAUTHENTICATED_CONNS().lock);
    return server::UNAUTHENTICATED_CONNS().value;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return pending().size() == server::MAX_UNAUTHENTICATED_PER_IP; }));
  for (const auto& e : pending()) EXPECT_EQ(e.ip, outside.ip_bytes());
  // The peer's share is full, 127.0.0.1's is not.
  TestPeer local;
  ASSERT_TRUE(local.connect(host().port()));
  EXPECT_EQ(local.read_challenge().challenge().size(), 6u);
}

// A peer holds at most MAX_TUNNELS_PER_PEER tunnels, plain ones and channels
// together, counted by its address: a full multiplexed tunnel leaves it no
// room for another channel or a plain tunnel, until one ends; a peer at
// another address is not held back.
TEST_F(PortForwardHost, APeersTunnelsAreCapped) {
  auto mux = login(echo_.port());
  const auto cap = static_cast<std::int32_t>(server::MAX_TUNNELS_PER_PEER);
  for (std::int32_t id = 1; id <= cap; ++id) open(*mux, id, "127.0.0.1", echo_.port());
  for (std::int32_t id = 1; id <= cap; ++id) {
    auto o = opened(*mux, id);
    ASSERT_TRUE(o && o->success()) << id;
  }
  EXPECT_EQ(tunnels_held_by("127.0.0.1"), server::MAX_TUNNELS_PER_PEER);

  auto second = login(echo_.port());
  open(*second, 1, "127.0.0.1", echo_.port());
  auto refused = opened(*second, 1);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success());
  EXPECT_EQ(refused->message(), "Too many port forward tunnels");
  {
    TestPeer plain;
    ASSERT_TRUE(plain.connect(host().port()));
    auto res = tunnel_login(plain, echo_.port());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->error(), "Too many port forward tunnels");
  }
  TestPeer elsewhere;
  ASSERT_TRUE(elsewhere.connect(host().port(), "127.0.0.1", *vexo_common::SocketAddr::parse("127.0.0.2:0")));
  auto res = tunnel_login(elsewhere, echo_.port());
  ASSERT_TRUE(res && res->has_peer_info()) << res->ShortDebugString();

  // A channel's end gives its place back.
  mux->send(pfm::close_message(1));
  ASSERT_TRUE(testsupport::wait_until([&] { return tunnels_held_by("127.0.0.1") < server::MAX_TUNNELS_PER_PEER; }));
  open(*second, 2, "127.0.0.1", echo_.port());
  auto o = opened(*second, 2);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->success()) << o->message();
}

// A controller that floods an echo target, reading nothing and granting
// nothing back, overruns its window once the echo's answers and then the
// target's own input back up (until then the host writes each chunk on and
// grants its credit back, so the window is not overrun): it gets Close, the
// overrun is logged, and the target's connection ends. Until then the
// sockets between take the flood in, each up to the system's largest
// buffer: the flood is that much and a few MiB more, whatever the machine's
// limits (a fixed size went unseen where they are large).
TEST_F(PortForwardHost, AnOverrunTowardAnEchoTargetGetsClose) {
  // The third figure of each: the most a socket's buffer grows to.
  auto largest = [](const char* file) {
    std::ifstream in(file);
    std::size_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return most;
  };
  // Toward the target and back, each a socket at either end.
  const std::size_t between =
      2 * (largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem"));
  auto peer = login(echo_.port());
  open(*peer, 1, "127.0.0.1", echo_.port());
  auto o = opened(*peer, 1);
  ASSERT_TRUE(o && o->success());
  const std::string chunk(pfm::READ_CHUNK, 'o');
  const std::size_t chunks = between / pfm::READ_CHUNK + 48;
  for (std::size_t i = 0; i < chunks; ++i) peer->send(pfm::data_message(1, chunk));
  auto closed = channel_msg(*peer, [](const auto& c) { return c.has_close() && c.close().channel_id() == 1; });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_logged("port forward channel 1 overran its window"));
  // The target's connection goes with the channel; the session goes on.
  EXPECT_TRUE(testsupport::wait_until([&] { return echo_.open_connections() == 0; }));
  EXPECT_TRUE(peer->round_trip(79));
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// A multiplexed tunnel's peer has cause to send no frame longer than a
// channel's chunk with its fields: a frame within the limit is taken, a
// longer one is refused at its header and the connection closes, with the
// reason in the log (a session of another kind keeps its larger frames, see
// the session tests).
TEST_F(PortForwardHost, ATunnelsFramesAreBoundedAtItsHeader) {
  // The frame header of a payload of n bytes, in its four-byte form.
  auto header = [](std::size_t n) {
    const std::uint32_t v = static_cast<std::uint32_t>(n) * 4 + 3;
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  auto peer = login(echo_.port());
  open(*peer, 1, "127.0.0.1", echo_.port());
  auto o = opened(*peer, 1);
  ASSERT_TRUE(o && o->success());
  EXPECT_EQ(stream_through(*peer, 1, std::string(4 * pfm::READ_CHUNK, 'd')), std::string(4 * pfm::READ_CHUNK, 'd'));
  // A frame just within the limit is taken (its chunk, for a channel that
  // is not open, is dropped) and the session goes on.
  peer->send(pfm::data_message(99, std::string(cn::MAX_MULTIPLEXED_TUNNEL_FRAME - 256, 'd')));
  EXPECT_TRUE(peer->round_trip(80));
  const int refused_before = count_logged("Too big packet");
  ASSERT_TRUE(peer->write_raw(header(cn::MAX_MULTIPLEXED_TUNNEL_FRAME + 1) + "only the start"));
  EXPECT_TRUE(peer->ended_within(5000));
  EXPECT_TRUE(testsupport::wait_until([&] { return count_logged("Too big packet") > refused_before; }));
  EXPECT_TRUE(testsupport::wait_until([&] { return echo_.open_connections() == 0; }));
}

// A target that refuses the connection gets a refusal naming it, and the
// session goes on.
TEST_F(PortForwardHost, AnUnreachableTargetIsRefusedAndTheSessionGoesOn) {
  const std::uint16_t closed_port = testsupport::EchoServer().port();  // listened on once, closed now
  auto peer = login(closed_port);
  open(*peer, 1, "127.0.0.1", closed_port);
  auto o = opened(*peer, 1);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->success());
  EXPECT_EQ(o->message(), "Failed to access remote 127.0.0.1:" + std::to_string(closed_port) +
                              ". Please make sure it is reachable/open.");
  EXPECT_TRUE(peer->round_trip(78));
}

}  // namespace
}  // namespace servertest

