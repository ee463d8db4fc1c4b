// The controlling side of port forwarding on a session runtime of its own:
// the multiplexed tunnel over a real loopback connection, whose peer is this
// test speaking the channel protocol on the other end of the peer stream (the
// host's side has its own tests, and the end-to-end tests run both against
// each other); local applications connect over loopback; and the listener's
// RDP mode with stand-in RDP client programs on the search path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "client/core/client_context.h"
#include "client/features/port_forward.h"
#include "client/features/port_forward_tunnel.h"
#include "client/io_loop/session_runner.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/tcp.h"

namespace {

namespace asio = boost::asio;
namespace pfm = client::port_forward_tunnel;
using tcp = asio::ip::tcp;

// A connected loopback pair of descriptors.
std::pair<int, int> tcp_pair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  timeval tv{20, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {c, s};
}

// What an application reads until `n` bytes came or its connection ended.
std::string app_read(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}
bool app_sees_end(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

class TunnelTest : public clienttest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    session_.emplace(client::Session::add(client::make_client_context(), {"127.0.0.1:1", client::ConnType::PORT_FORWARD, "", false, {}, {}, ""}));
    session_->ui_handler().add_window({1}, window_.handler());
    runtime_ = std::thread([this] { rt_.run(); });
  }
  void TearDown() override {
    close_.reset();
    guard_.reset();
    asio::post(rt_, [this] { rt_.stop(); });
    runtime_.join();
    for (int fd : apps_) ::close(fd);
    session_.reset();
    ClientTest::TearDown();
  }

  // Starts a tunnel whose peer is this test.
  void start(std::uint64_t read_timeout_ms = pfm::TUNNEL_READ_TIMEOUT) {
    auto [ours, theirs] = tcp_pair();
    peer_.emplace(vexo_common::tcp::wrap(adopt(peer_io_, theirs)));
    // Both ends are past the login, as a tunnel's stream always is.
    peer_->reset_message_limits();
    pfm::TunnelOptions options;
    options.clock = clock_;
    options.read_timeout_ms = read_timeout_ms;
    std::promise<void> started;
    asio::post(rt_, [&, fd = ours] {
      auto stream = vexo_common::tcp::wrap(adopt(rt_, fd));
      stream.reset_message_limits();
      tunnel_ = pfm::start_tunnel(rt_.get_executor(), std::move(stream), *session_, slot_, close_->signal(), options);
      started.set_value();
    });
    started.get_future().wait();
  }
  static tcp::socket adopt(asio::io_context& io, int fd) {
    tcp::socket s(io);
    s.assign(tcp::v4(), fd);
    return s;
  }
  // A local application connection made a channel of the tunnel; its end.
  vexo_common::Status open(const std::string& initial = "", int* app = nullptr) {
    auto [app_fd, local_fd] = tcp_pair();
    apps_.push_back(app_fd);
    if (app) *app = app_fd;
    std::promise<vexo_common::Status> done;
    asio::post(rt_, [&, fd = local_fd] {
      done.set_value(pfm::open_channel(tunnel_, "127.0.0.1", 4000, adopt(rt_, fd), initial));
    });
    return done.get_future().get();
  }

  void peer_send(const jqb::Message& m) {
    auto st = vexo_common::async_util::block_on(peer_io_, vexo_common::stream::send(*peer_, m));
    ASSERT_TRUE(st) << st.error();
  }
  // The next peer message that `pred` accepts (others are skipped); none when
  // the stream ends or stays silent.
  std::optional<jqb::Message> peer_expect(const std::function<bool(const jqb::Message&)>& pred) {
    for (;;) {
      auto got = vexo_common::async_util::block_on(peer_io_, peer_->next_timeout(20000));
      if (!got || !*got) return std::nullopt;
      auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>((*got)->data()), (*got)->size()));
      if (m && pred(*m)) return *m;
    }
  }
  std::optional<jqb::PortForwardChannel> peer_channel(jqb::PortForwardChannel::UnionCase kind, std::int32_t id) {
    auto m = peer_expect([&](const jqb::Message& m) {
      if (!m.has_port_forward_channel() || m.port_forward_channel().union_case() != kind) return false;
      const auto& c = m.port_forward_channel();
      switch (kind) {
        case jqb::PortForwardChannel::kOpen: return c.open().channel_id() == id;
        case jqb::PortForwardChannel::kData: return c.data().channel_id() == id;
        case jqb::PortForwardChannel::kClose: return c.close().channel_id() == id;
        default: return true;
      }
    });
    if (!m) return std::nullopt;
    return m->port_forward_channel();
  }
  static jqb::Message opened(std::int32_t id, bool success, const std::string& message, std::uint32_t window) {
    jqb::Message m;
    auto* o = m.mutable_port_forward_channel()->mutable_opened();
    o->set_channel_id(id);
    o->set_success(success);
    o->set_message(message);
    o->set_window(window);
    return m;
  }
  int notices() const {
    int n = 0;
    for (const auto& e : window_.events_named("msgbox"))
      if (e.value("type", "") == "error") ++n;
    return n;
  }

  asio::io_context rt_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{rt_.get_executor()};
  std::thread runtime_;
  asio::io_context peer_io_{1};
  std::optional<vexo_common::stream::Stream> peer_;
  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
  std::optional<client::Session> session_;
  clienttest::Window window_;
  std::shared_ptr<pfm::SlotCell> slot_ = std::make_shared<pfm::SlotCell>();
  std::optional<pfm::CloseSender> close_{std::in_place};
  std::shared_ptr<pfm::MuxTunnel> tunnel_;
  std::vector<int> apps_;
};

// Channels are numbered from 1; each carries its early bytes first, then
// what the application and the peer send; the peer's Close ends a channel
// without an answer, the application's end sends exactly one Close.
TEST_F(TunnelTest, ChannelsCarryBytesBothWaysAndCloseOnce) {
  start();
  EXPECT_EQ(slot_->kind(), pfm::TunnelSlotKind::Ready);
  int app1 = -1, app2 = -1;
  ASSERT_TRUE(open("early bytes", &app1));
  auto o = peer_channel(jqb::PortForwardChannel::kOpen, 1);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->open().host(), "127.0.0.1");
  EXPECT_EQ(o->open().port(), 4000);
  EXPECT_EQ(o->open().window(), pfm::MAX_WINDOW);
  auto d = peer_channel(jqb::PortForwardChannel::kData, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data().data(), "early bytes");
  peer_send(opened(1, true, "", pfm::MAX_WINDOW));
  ASSERT_EQ(::send(app1, "more", 4, 0), 4);
  d = peer_channel(jqb::PortForwardChannel::kData, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data().data(), "more");
  peer_send(pfm::data_message(1, "back"));
  EXPECT_EQ(app_read(app1, 4), "back");

  ASSERT_TRUE(open("", &app2));
  ASSERT_TRUE(peer_channel(jqb::PortForwardChannel::kOpen, 2));
  peer_send(pfm::close_message(1));
  EXPECT_TRUE(app_sees_end(app1));
  ::shutdown(app2, SHUT_WR);
  // Channel 1 got no Close back: the first Close on the stream is channel 2's.
  auto first_close = peer_expect([](const jqb::Message& m) {
    return m.has_port_forward_channel() && m.port_forward_channel().has_close();
  });
  ASSERT_TRUE(first_close);
  EXPECT_EQ(first_close->port_forward_channel().close().channel_id(), 2);
  EXPECT_TRUE(testsupport::wait_until([&] { return tunnel_->channel_count() == 0; }));
}

// Chunks for an application that does not read meanwhile: the first go
// straight to its socket, the rest wait for room behind what the socket did
// not take. They arrive whole and in order, and the credit comes back for
// all of them, so a second window's worth passes as well.
TEST_F(TunnelTest, ChunksForASlowApplicationArriveInOrderAndTheirCreditComesBack) {
  start();
  auto [app, local] = tcp_pair();
  apps_.push_back(app);
  // A small send buffer: the socket soon refuses the rest of a chunk.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::promise<vexo_common::Status> done;
  asio::post(rt_, [&, fd = local] {
    done.set_value(pfm::open_channel(tunnel_, "127.0.0.1", 4000, adopt(rt_, fd), ""));
  });
  ASSERT_TRUE(done.get_future().get());
  ASSERT_TRUE(peer_channel(jqb::PortForwardChannel::kOpen, 1));
  peer_send(opened(1, true, "", pfm::MAX_WINDOW));

  std::string all(2 * pfm::MAX_WINDOW, '\0');
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i * 7 + i / 65536);
  const std::size_t half = pfm::MAX_WINDOW;
  for (std::size_t off = 0; off < half; off += pfm::READ_CHUNK)
    peer_send(pfm::data_message(1, all.substr(off, pfm::READ_CHUNK)));
  EXPECT_EQ(app_read(app, half), all.substr(0, half));
  std::uint64_t credit = 0;
  while (credit < half) {
    auto u = peer_channel(jqb::PortForwardChannel::kWindowUpdate, 1);
    ASSERT_TRUE(u);
    credit += u->window_update().add();
  }
  EXPECT_EQ(credit, half);
  for (std::size_t off = half; off < all.size(); off += pfm::READ_CHUNK)
    peer_send(pfm::data_message(1, all.substr(off, pfm::READ_CHUNK)));
  EXPECT_EQ(app_read(app, half), all.substr(half));
  EXPECT_EQ(tunnel_->channel_count(), 1u);
}

// A peer that sends more than the window it was given gets Close, and the
// application's connection ends.
TEST_F(TunnelTest, AnOverrunningPeerGetsClose) {
  testsupport::LogCapture logs;
  start();
  int app = -1;
  ASSERT_TRUE(open("", &app));
  ASSERT_TRUE(peer_channel(jqb::PortForwardChannel::kOpen, 1));
  peer_send(pfm::data_message(1, std::string(pfm::MAX_WINDOW + 1, 'x')));
  EXPECT_TRUE(peer_channel(jqb::PortForwardChannel::kClose, 1));
  EXPECT_TRUE(app_sees_end(app));
  EXPECT_TRUE(logs.contains("port forward channel 1 overran its window"));
}

// A refusal text is shown once, and again only after ten seconds in which
// it did not come; an empty text, or a refusal of an unknown channel, shows
// nothing; every refused channel ends.
TEST_F(TunnelTest, RefusalsAreShownOncePerQuietPeriod) {
  start();
  struct Step {
    std::chrono::seconds after;  // since the last step
    std::string text;
    int shown;  // notices so far
  };
  const Step steps[] = {
      {std::chrono::seconds(0), "No permission of IP tunneling", 1},
      {std::chrono::seconds(5), "No permission of IP tunneling", 1},
      {std::chrono::seconds(9), "No permission of IP tunneling", 1},  // each repeat renews the quiet period
      {std::chrono::seconds(10), "No permission of IP tunneling", 2},
      {std::chrono::seconds(1), "", 2},
      {std::chrono::seconds(1), "Port forward target not authorized", 3},
  };
  std::int32_t id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(id + 1) + " " + s.text);
    int app = -1;
    ASSERT_TRUE(open("", &app));
    ASSERT_TRUE(peer_channel(jqb::PortForwardChannel::kOpen, ++id));
    clock_->advance(s.after);
    peer_send(opened(999, false, "unknown channel", 0));
    peer_send(opened(id, false, s.text, 0));
    EXPECT_TRUE(app_sees_end(app));
    EXPECT_TRUE(window_.wait([&](const clienttest::Window&) { return notices() >= s.shown; }));
    EXPECT_EQ(notices(), s.shown);
  }
}

// However the tunnel ends, every channel ends with it, the listener's slot
// is empty again and no channel can be opened on it any more.
TEST_F(TunnelTest, EndingTheTunnelEndsEveryChannel) {
  enum class End { CloseReason, ListenerGone, PeerStreamClosed, SilentPeer };
  struct Case {
    const char* name;
    End end;
    const char* reason;
  };
  const Case cases[] = {
      {"close reason", End::CloseReason, "closed by peer: bye"},
      {"listener gone", End::ListenerGone, "window closed"},
      {"peer stream closed", End::PeerStreamClosed, "timeout or reset by the peer"},
      // The read limit (short here) ends a tunnel whose peer sends nothing
      // while nothing else happens; every message before restarted it.
      {"silent peer", End::SilentPeer, "timeout or reset by the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    close_.emplace();
    slot_ = std::make_shared<pfm::SlotCell>();
    start(c.end == End::SilentPeer ? 3000 : pfm::TUNNEL_READ_TIMEOUT);
    std::vector<int> apps(3, -1);
    for (std::int32_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(open("", &apps[static_cast<std::size_t>(i)]));
      ASSERT_TRUE(peer_channel(jqb::PortForwardChannel::kOpen, i + 1));
      peer_send(opened(i + 1, true, "", pfm::MAX_WINDOW));
    }
    if (c.end == End::CloseReason) {
      jqb::Message m;
      m.mutable_misc()->set_close_reason("bye");
      peer_send(m);
    } else if (c.end == End::ListenerGone) {
      close_.reset();
    } else if (c.end == End::PeerStreamClosed) {
      peer_->close();
    }
    for (int app : apps) EXPECT_TRUE(app_sees_end(app));
    EXPECT_TRUE(testsupport::wait_until([&] { return slot_->kind() == pfm::TunnelSlotKind::Empty; }));
    EXPECT_TRUE(logs.contains(std::string("port forward tunnel ended: ") + c.reason));
    EXPECT_EQ(tunnel_->channel_count(), 0u);
    auto again = open();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "port forward tunnel is gone");
    // Nothing was sent back: the stream just ends (no KCP leg here).
    if (c.end == End::CloseReason || c.end == End::ListenerGone) {
      EXPECT_FALSE(peer_expect([](const jqb::Message& m) { return m.has_misc(); }));
    }
  }
}

}  // namespace

namespace {

// In RDP mode the listener takes a free port and starts the desktop's RDP
// client against exactly that port, with the peer's stored credentials, and
// again when the user asks; Close ends it. A port held by a socket that did
// not ask for port reuse cannot be listened on.
TEST_F(TunnelTest, RdpModeStartsTheClientOnTheBoundPort) {
  testsupport::TempDir bin("nv-rdp-bin");
  const auto log = bin / "runs.log";
  for (const char* name : {"cmdkey", "mstsc"}) {
    testsupport::write_file(bin / name, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + log.string() + "'\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  testsupport::ScopedEnv path("PATH", bin.path().string() + ":" + std::string(std::getenv("PATH")));

  auto shared = std::make_shared<client::port_forward::SessionShared>();
  shared->rdp_username = "alice";
  auto commands = std::make_shared<client::CommandChannel>();
  std::promise<std::uint16_t> bound;
  std::promise<vexo_common::Status> ended;
  client::port_forward::ListenArgs args{"127.0.0.1:1", "", 0, *session_, commands, "", "", "", 3389, shared};
  asio::co_spawn(
      rt_,
      [&]() -> vexo_common::Task<void> {
        std::function<void(std::uint16_t)> on_bound = [&](std::uint16_t p) { bound.set_value(p); };
        ended.set_value(co_await client::port_forward::listen(args, on_bound));
      },
      asio::detached);
  const std::uint16_t port = bound.get_future().get();
  ASSERT_NE(port, 0);
  const std::string mstsc = "mstsc /v:localhost:" + std::to_string(port) + "\n";
  const std::string expected = "cmdkey /delete:localhost\ncmdkey /generic:localhost /user:alice\n" + mstsc;
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(log) == expected; }))
      << testsupport::read_file(log);
  commands->send(client::cmd::NewRdp{});
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(log) == expected + expected; }))
      << testsupport::read_file(log);
  commands->send(client::cmd::Close{});
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());

  // A port another socket holds without port reuse.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::promise<vexo_common::Status> refused;
  client::port_forward::ListenArgs busy{"127.0.0.1:1", "", ntohs(a.sin_port), *session_, commands, "", "", "127.0.0.1", 1,
                                shared};
  asio::co_spawn(
      rt_,
      [&]() -> vexo_common::Task<void> {
        std::function<void(std::uint16_t)> none;
        refused.set_value(co_await client::port_forward::listen(busy, none));
      },
      asio::detached);
  auto r = refused.get_future();
  ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(r.get());
  ::close(holder);
}

}  // namespace
