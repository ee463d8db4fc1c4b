// The TCP form of the message stream, against real sockets on loopback. The
// far end is either another Stream or a bare socket that writes chosen bytes.
#include "vexo_common/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coro_assert.h"
#include "vexo_common/async_util.h"
#include "vexo_common/secure.h"
#include "vexo_common/stream.h"
#include "vexo_common/connect_direct.h"
#include "machine_apart.h"

using namespace vexo_common;
using Sock = boost::asio::ip::tcp::socket;
namespace vtcp = vexo_common::tcp;
using stream::Bytes;
using stream::Stream;

namespace {

Bytes tcp_bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

SocketAddr tcp_loopback(std::uint16_t port = 0) { return SocketAddr::v4({127, 0, 0, 1}, port); }

// A Stream connected to a bare socket the test writes to and reads from.
struct RawPair {
  Stream s;
  Sock peer;
};

Task<RawPair> raw_pair() {
  auto listener = co_await vtcp::new_listener(tcp_loopback(), false);
  EXPECT_TRUE(listener.ok()) << listener.error();
  const auto port = listener->local_endpoint().port();
  auto connected = co_await vtcp::connect_direct(tcp_loopback(port), std::nullopt, 5000);
  EXPECT_TRUE(connected.ok()) << connected.error();
  auto peer = co_await listener->async_accept(asio::use_awaitable);
  co_return RawPair{std::move(*connected), std::move(peer)};
}

Task<std::pair<Stream, Stream>> stream_pair() {
  auto listener = co_await vtcp::new_listener(tcp_loopback(), false);
  EXPECT_TRUE(listener.ok()) << listener.error();
  const auto port = listener->local_endpoint().port();
  auto client = co_await vtcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 5000);
  EXPECT_TRUE(client.ok()) << client.error();
  auto server = co_await vtcp::accept(*listener);
  EXPECT_TRUE(server.ok()) << server.error();
  co_return std::make_pair(std::move(*client), std::move(*server));
}

// Two connected loopback sockets (the dialling end first), for the byte
// stream's own tests.
Task<std::optional<std::pair<Sock, Sock>>> byte_stream_pair(asio::io_context& io) {
  auto listener = co_await vtcp::new_listener(tcp_loopback(), false);
  EXPECT_TRUE(listener.ok()) << listener.error();
  if (!listener) co_return std::nullopt;
  Sock a(io);
  co_await a.async_connect(listener->local_endpoint(), asio::use_awaitable);
  Sock b = co_await listener->async_accept(asio::use_awaitable);
  co_return std::make_pair(std::move(a), std::move(b));
}

secure::KeyExchangeTranscript tcp_transcript(std::uint32_t chosen = 1) {
  secure::KeyExchangeTranscript t;
  t.initiator_public_key = Bytes(32, 0x11);
  t.acceptor_public_key = Bytes(32, 0x22);
  t.offered_version = 1;
  t.chosen_version = chosen;
  return t;
}

void key_both(Stream& initiator, Stream& acceptor, std::uint32_t version = 1) {
  auto shared = secure::SecretKey::random();
  ASSERT_TRUE(initiator.set_key(shared, true, tcp_transcript(version)).ok());
  ASSERT_TRUE(acceptor.set_key(shared, false, tcp_transcript(version)).ok());
}

Task<void> write_bytes(Sock& s, const Bytes& b) {
  co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
}

// Reads one frame off a bare socket: header, then payload.
Task<Bytes> read_frame(Sock& s) {
  std::uint8_t h[4] = {};
  co_await asio::async_read(s, asio::buffer(h, 1), asio::use_awaitable);
  const std::size_t hl = (h[0] & 3u) + 1;
  if (hl > 1) co_await asio::async_read(s, asio::buffer(h + 1, hl - 1), asio::use_awaitable);
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < hl; ++i) v |= std::uint32_t{h[i]} << (8 * i);
  Bytes payload(v >> 2);
  co_await asio::async_read(s, asio::buffer(payload), asio::use_awaitable);
  co_return payload;
}

Bytes frame_of(const Bytes& payload) {
  bytes_codec::ByteBuffer out;
  EXPECT_TRUE(bytes_codec::BytesCodec().encode(payload, out).ok());
  return Bytes(out.data(), out.data() + out.size());
}

std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Takes what try_next has for the stream once something is there, giving the
// loop turns in between; the bound only ends a test that is already failing.
Task<Result<std::optional<Bytes>>> when_ready(Stream& s) {
  for (int i = 0; i < 10000; ++i) {
    if (auto r = s.try_next()) co_return std::move(*r);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return Err("nothing arrived");
}

class Tcp : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    async_util::block_on(io_, body());
  }
  asio::io_context io_;
};

}  // namespace

TEST_F(Tcp, ExchangesPlainThenSealedFrames) {
  run([&]() -> Task<void> {
    auto [client, server] = co_await stream_pair();
    EXPECT_EQ(client.kind(), stream::TransportKind::Tcp);
    auto local = client.local_addr();
    auto peer = server.peer_addr();
    CO_ASSERT(local.ok() && peer.ok());
    EXPECT_EQ(local->to_string(), peer->to_string());

    EXPECT_TRUE((co_await client.send_bytes(tcp_bytes_of("plain"))).ok());
    auto m = co_await server.next();
    CO_ASSERT_MESSAGE(m);
    EXPECT_EQ(**m, tcp_bytes_of("plain"));

    key_both(client, server);
    EXPECT_TRUE(client.is_secured() && server.is_secured());
    for (int i = 0; i < 3; ++i) {
      const auto text = tcp_bytes_of("to server " + std::to_string(i));
      EXPECT_TRUE((co_await client.send_bytes(text)).ok());
      auto got = co_await server.next();
      CO_ASSERT_MESSAGE(got);
      EXPECT_EQ(**got, text);
    }
    const auto reply = tcp_bytes_of("to client");
    EXPECT_TRUE((co_await server.send_bytes(reply)).ok());
    auto got = co_await client.next();
    CO_ASSERT_MESSAGE(got);
    EXPECT_EQ(**got, reply);

    // An empty frame sent raw is the keep-alive of a keyed connection: it
    // arrives as an empty message and the stream goes on.
    EXPECT_TRUE((co_await server.send_raw({})).ok());
    got = co_await client.next();
    CO_ASSERT_MESSAGE(got);
    EXPECT_TRUE((*got)->empty());

    // Closing one end is a clean end of stream for the other.
    server.close();
    got = co_await client.next();
    CO_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ((co_await server.send_bytes(reply)).error(), "stream closed");
  });
}

TEST_F(Tcp, SealedFramesAreSixteenBytesLongerThanRawOnesAndRawModeDropsFraming) {
  run([&]() -> Task<void> {
    auto [s, peer] = co_await raw_pair();
    CO_ASSERT(s.set_key(secure::SecretKey::random(), true, tcp_transcript()).ok());
    EXPECT_TRUE((co_await s.send_bytes(tcp_bytes_of("abc"))).ok());
    EXPECT_TRUE((co_await s.send_raw(tcp_bytes_of("abc"))).ok());
    auto sealed = co_await read_frame(peer);
    auto raw = co_await read_frame(peer);
    EXPECT_EQ(sealed.size(), 3u + secure::kSealOverhead);
    EXPECT_EQ(raw, tcp_bytes_of("abc"));

    // Raw mode (port forwarding): the key is dropped and bytes pass as they
    // are, without frame headers, both ways.
    s.set_raw();
    EXPECT_FALSE(s.is_secured());
    EXPECT_TRUE((co_await s.send_bytes(tcp_bytes_of("xyz"))).ok());
    Bytes three(3);
    co_await asio::async_read(peer, asio::buffer(three), asio::use_awaitable);
    EXPECT_EQ(three, tcp_bytes_of("xyz"));
    co_await write_bytes(peer, tcp_bytes_of("back"));
    auto chunk = co_await s.next();
    CO_ASSERT_MESSAGE(chunk);
    EXPECT_EQ(**chunk, tcp_bytes_of("back"));
  });
}

TEST_F(Tcp, SetKeyRefusesUnknownVersionAndKeepsState) {
  run([&]() -> Task<void> {
    auto [client, server] = co_await stream_pair();
    auto st = client.set_key(secure::SecretKey::random(), true, tcp_transcript(2));
    CO_ASSERT(!(st.ok()));
    EXPECT_EQ(st.error(), "unsupported key exchange version 2");
    EXPECT_FALSE(client.is_secured());
    // Version 0, for a peer that offers nothing newer: one key both ways.
    key_both(client, server, 0);
    EXPECT_TRUE((co_await client.send_bytes(tcp_bytes_of("v0"))).ok());
    auto got = co_await server.next();
    CO_ASSERT_MESSAGE(got);
    EXPECT_EQ(**got, tcp_bytes_of("v0"));
  });
}

TEST_F(Tcp, EndOfInputInsideAFrameIsAnErrorOnce) {
  struct Case {
    const char* name;
    Bytes written;
    bool frame_first;     // a whole frame comes out before the end
    const char* error;    // then this error, or clean end when null
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, nullptr},
      {"whole frame", frame_of(tcp_bytes_of("whole")), true, nullptr},
      {"part of a header", {0x02, 0x00}, false, "bytes remaining on stream"},
      {"header only", {0x02, 0x00, 0x01}, false, "bytes remaining on stream"},
      {"header and part of the payload", {0x0C, 'a'}, false, "bytes remaining on stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto [s, peer] = co_await raw_pair();
      if (!c.written.empty()) co_await write_bytes(peer, c.written);
      peer.shutdown(Sock::shutdown_send);
      auto r = co_await s.next();
      if (c.frame_first) {
        CO_ASSERT_MESSAGE(r);
        r = co_await s.next();
      }
      if (c.error) {
        CO_ASSERT(!(r.ok()));
        EXPECT_EQ(r.error(), c.error);
        r = co_await s.next();
      }
      CO_ASSERT_OK(r);
      EXPECT_FALSE(r->has_value());
    });
  }
}

// try_next hands out, without waiting, what next() would: frames already
// buffered or waiting in the socket, in order, then the end of the stream or
// the framing error; with only part of a frame there it has nothing and
// loses none of those bytes.
TEST_F(Tcp, TryNextTakesWhatHasArrivedAndKeepsPartialFrames) {
  struct Case {
    const char* name;
    Bytes written;
    std::vector<std::string> frames;  // taken in this order
    const char* error;                // then this error, or clean end when null
  };
  Bytes two = frame_of(tcp_bytes_of("one"));
  const Bytes second = frame_of(tcp_bytes_of("two"));
  two.insert(two.end(), second.begin(), second.end());
  Bytes whole_then_part = frame_of(tcp_bytes_of("whole"));
  whole_then_part.push_back(0x0C);
  const std::vector<Case> cases = {
      {"nothing", {}, {}, nullptr},
      {"two frames in one write", two, {"one", "two"}, nullptr},
      {"a frame and part of the next", whole_then_part, {"whole"}, "bytes remaining on stream"},
      {"part of a header", {0x02, 0x00}, {}, "bytes remaining on stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto [s, peer] = co_await raw_pair();
      EXPECT_FALSE(s.try_next().has_value());  // nothing sent yet
      if (!c.written.empty()) co_await write_bytes(peer, c.written);
      peer.shutdown(Sock::shutdown_send);
      for (const auto& f : c.frames) {
        auto r = co_await when_ready(s);
        CO_ASSERT_MESSAGE(r);
        EXPECT_EQ(**r, tcp_bytes_of(f));
      }
      auto r = co_await when_ready(s);
      if (c.error) {
        CO_ASSERT(!(r.ok()));
        EXPECT_EQ(r.error(), c.error);
        r = co_await when_ready(s);
      }
      CO_ASSERT_OK(r);
      EXPECT_FALSE(r->has_value());
    });
  }
  run([&]() -> Task<void> {
    auto [s, peer] = co_await raw_pair();
    const Bytes wire = frame_of(tcp_bytes_of("split across a pause"));
    co_await write_bytes(peer, Bytes(wire.begin(), wire.begin() + 5));
    auto r = co_await s.next_timeout(20);  // the five bytes are in the buffer now
    CO_ASSERT_OK(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(s.try_next().has_value());
    co_await write_bytes(peer, Bytes(wire.begin() + 5, wire.end()));
    r = co_await when_ready(s);
    CO_ASSERT_MESSAGE(r);
    EXPECT_EQ(**r, tcp_bytes_of("split across a pause"));
  });
}

// Messages sent together are sealed one by one and arrive as separate
// messages in order, mixed freely with single sends and with next/try_next.
// A read that waits while the stream's owner closes the stream (after a send
// failed, say) ends as a read on a closed stream does: with the end of the
// stream, not with the error of the aborted socket read.
TEST_F(Tcp, ReadWaitingWhenTheOwnerClosesTheStreamEndsAsOnAClosedStream) {
  run([&]() -> Task<void> {
    auto [a, b] = co_await stream_pair();
    const auto ex = co_await asio::this_coro::executor;
    std::optional<Result<std::optional<Bytes>>> got;
    asio::co_spawn(ex, [&]() -> Task<void> { got = co_await a.next(); }, asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // the read waits now
    EXPECT_FALSE(got.has_value());
    a.close();
    while (!got) co_await asio::post(ex, asio::use_awaitable);
    CO_ASSERT_OK(*got);
    EXPECT_FALSE(got->value().has_value());
  });
}

TEST_F(Tcp, SendManySealsEachMessageInOrder) {
  run([&]() -> Task<void> {
    auto [client, server] = co_await stream_pair();
    key_both(client, server);
    EXPECT_TRUE((co_await client.send_bytes(tcp_bytes_of("single"))).ok());
    std::vector<Bytes> together = {tcp_bytes_of("a"), Bytes{}, tcp_bytes_of("ccc")};
    EXPECT_TRUE((co_await client.send_many(std::move(together))).ok());
    EXPECT_TRUE((co_await client.send_bytes(tcp_bytes_of("after"))).ok());
    auto r = co_await server.next();
    CO_ASSERT_MESSAGE(r);
    EXPECT_EQ(**r, tcp_bytes_of("single"));
    const std::vector<std::string> wanted = {"a", "", "ccc", "after"};
    for (const auto& want : wanted) {
      r = co_await when_ready(server);
      CO_ASSERT_MESSAGE(r);
      EXPECT_EQ(**r, tcp_bytes_of(want));
    }
    EXPECT_TRUE((co_await client.send_many(std::vector<Bytes>{})).ok());
    client.close();
    std::vector<Bytes> late(1, tcp_bytes_of("late"));
    EXPECT_EQ((co_await client.send_many(std::move(late))).error(), "stream closed");
    r = co_await server.next();
    CO_ASSERT_OK(r);
    EXPECT_FALSE(r->has_value());
  });
}

TEST_F(Tcp, KeyedStreamRefusesUnsealedFramesAndCloses) {
  run([&]() -> Task<void> {
    auto [s, peer] = co_await raw_pair();
    CO_ASSERT(s.set_key(secure::SecretKey::random(), false, tcp_transcript()).ok());
    // One byte passed unsealed would be a message nobody sealed.
    const Bytes one_byte = frame_of(Bytes(1, 0x07));
    co_await write_bytes(peer, one_byte);
    auto r = co_await s.next();
    CO_ASSERT(!(r.ok()));
    EXPECT_EQ(r.error(), "decryption error");
    r = co_await s.next();
    CO_ASSERT_OK(r);
    EXPECT_FALSE(r->has_value());
    // The peer sees the connection closed.
    Bytes b(1);
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  });
}

TEST_F(Tcp, FrameSizeIsSmallUntilRaised) {
  run([&]() -> Task<void> {
    auto [s, peer] = co_await raw_pair();
    EXPECT_EQ(s.max_frame_size(), stream::kDefaultMaxFrameSize);
    // At the limit passes; one byte over is refused before it is buffered.
    co_await write_bytes(peer, frame_of(Bytes(stream::kDefaultMaxFrameSize, 1)));
    auto r = co_await s.next();
    CO_ASSERT_MESSAGE(r);
    co_await write_bytes(peer, frame_of(Bytes(stream::kDefaultMaxFrameSize + 1, 2)));
    r = co_await s.next();
    CO_ASSERT(!(r.ok()));
    EXPECT_EQ(r.error(), "Too big packet");
  });
  run([&]() -> Task<void> {
    auto [s, peer] = co_await raw_pair();
    s.reset_message_limits();  // after login
    EXPECT_EQ(s.max_frame_size(), stream::kUnlimitedFrameSize);
    const Bytes big(3 * 1024 * 1024, 3);
    auto writer = [&]() -> Task<void> { co_await write_bytes(peer, frame_of(big)); };
    asio::co_spawn(io_, writer(), asio::detached);
    auto r = co_await s.next();
    CO_ASSERT_MESSAGE(r);
    EXPECT_EQ(**r, big);
    s.set_max_frame_size(100);
    co_await write_bytes(peer, frame_of(Bytes(101, 4)));
    r = co_await s.next();
    EXPECT_EQ(r.error(), "Too big packet");
  });
}

// Streams that share a budget of unfinished frames: a frame still arriving
// holds its announced length from its header until it is whole or its
// stream goes; a frame that would pass the budget fails its stream at the
// header, and frames a stream holds before login anyway are not counted.
TEST_F(Tcp, UnfinishedFramesOfStreamsThatShareABudgetAreBoundedTogether) {
  run([&]() -> Task<void> {
    auto budget = std::make_shared<stream::FrameBudget>(1 << 20);
    auto pair_on_budget = [&]() -> Task<RawPair> {
      auto p = co_await raw_pair();
      p.s.reset_message_limits();
      p.s.set_frame_budget(budget);
      co_return p;
    };
    // Lets the stream read what has arrived until the budget shows `held`.
    auto read_until_held = [&](Stream& s, std::size_t held) -> Task<bool> {
      for (int i = 0; i < 10000 && budget->held() != held; ++i) {
        if (auto r = s.try_next()) co_return false;  // nothing whole may come out
        asio::steady_timer pause(io_, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return budget->held() == held;
    };
    auto a = co_await pair_on_budget();
    const Bytes big(700 * 1024, 7);
    const Bytes wire = frame_of(big);
    co_await write_bytes(a.peer, Bytes(wire.begin(), wire.begin() + 100 * 1024));
    CO_ASSERT(co_await read_until_held(a.s, big.size()));

    // 400 KiB more would pass the budget: refused at the header.
    auto b = co_await pair_on_budget();
    co_await write_bytes(b.peer, frame_of(Bytes(400 * 1024, 8)));
    auto r = co_await b.s.next();
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error(), "Frame of 409600 bytes refused: unfinished frames hold 716800 of the 1048576 bytes they may");
    EXPECT_EQ(budget->held(), big.size());
    // A frame of the size taken before login goes through all the same.
    auto c = co_await pair_on_budget();
    const Bytes small(stream::kDefaultMaxFrameSize, 9);
    co_await write_bytes(c.peer, frame_of(small));
    r = co_await c.s.next();
    CO_ASSERT_MESSAGE(r);
    EXPECT_EQ(**r, small);

    // The whole frame gives its part back; then one the size of the whole
    // budget fits.
    co_await write_bytes(a.peer, Bytes(wire.begin() + 100 * 1024, wire.end()));
    r = co_await a.s.next();
    CO_ASSERT_MESSAGE(r);
    EXPECT_EQ(**r, big);
    EXPECT_EQ(budget->held(), 0u);
    const Bytes whole(1 << 20, 6);
    const Bytes whole_wire = frame_of(whole);
    co_await write_bytes(c.peer, Bytes(whole_wire.begin(), whole_wire.begin() + 1000));
    CO_ASSERT(co_await read_until_held(c.s, whole.size()));
    // A stream that goes with its frame unfinished gives its part back too.
    { auto gone = std::move(c.s); }
    EXPECT_EQ(budget->held(), 0u);
  });
}

TEST_F(Tcp, SendTimeoutEndsAStalledSend) {
  run([&]() -> Task<void> {
    auto [s, peer] = co_await raw_pair();  // the peer never reads
    s.set_send_timeout(50);
    auto st = co_await s.send_bytes(Bytes(32 * 1024 * 1024, 9));
    CO_ASSERT(!(st.ok()));
    EXPECT_EQ(st.error(), "deadline has elapsed");
    // Part of a frame may be out: the stream is finished.
    EXPECT_EQ((co_await s.send_bytes(tcp_bytes_of("x"))).error(), "stream closed");
  });
}

TEST_F(Tcp, ReceiveTimeoutAndSelectKeepPartialFrames) {
  run([&]() -> Task<void> {
    auto [s, peer] = co_await raw_pair();
    const Bytes payload = tcp_bytes_of("split across a pause");
    const Bytes wire = frame_of(payload);

    co_await write_bytes(peer, Bytes(wire.begin(), wire.begin() + 5));
    auto r = co_await s.next_timeout(20);
    CO_ASSERT_OK(r);
    EXPECT_FALSE(r->has_value());  // expiry reads as "no message"

    // A select loop whose other branch wins leaves the bytes buffered too.
    co_await write_bytes(peer, Bytes(wire.begin() + 5, wire.begin() + 10));
    {
      using namespace async_util::operators;
      asio::steady_timer tick(io_, std::chrono::milliseconds(20));
      auto which = co_await (s.next() || tick.async_wait(asio::use_awaitable));
      EXPECT_EQ(which.index(), 1u);
    }

    co_await write_bytes(peer, Bytes(wire.begin() + 10, wire.end()));
    r = co_await s.next_timeout(60000);
    CO_ASSERT_MESSAGE(r);
    EXPECT_EQ(**r, payload);
  });
}

TEST_F(Tcp, ReuseSocketsShareAPortForListeningAndConnecting) {
  run([&]() -> Task<void> {
    auto target = co_await vtcp::new_listener(tcp_loopback(), false);
    CO_ASSERT_OK(target);
    const auto target_port = target->local_endpoint().port();

    auto listener = co_await vtcp::new_listener(tcp_loopback(), true);
    CO_ASSERT_OK(listener);
    const auto port = listener->local_endpoint().port();
    // A second bound socket on the same address and port, and an outgoing
    // connection from it.
    auto second = vtcp::new_tcp_socket(co_await asio::this_coro::executor, tcp_loopback(port));
    CO_ASSERT_OK(second);
    second->close();
    auto out = co_await vtcp::connect_direct(tcp_loopback(target_port), tcp_loopback(port), 5000);
    CO_ASSERT_OK(out);
    EXPECT_EQ(out->local_addr()->port(), port);
  });
  // Binding to an address that is not ours fails and leaves nothing open.
  const auto before = open_fds();
  auto r = vtcp::new_tcp_socket_fd(SocketAddr::v4({192, 0, 2, 1}, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot assign requested address");
  EXPECT_EQ(open_fds(), before);
}

// The sockets of this process that a program it starts would keep: those
// without close-on-exec.
std::vector<int> inheritable_sockets() {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return {-1};
  while (dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string_view(target).rfind("socket:", 0) != 0)
      continue;
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) out.push_back(fd);
  }
  closedir(d);
  return out;
}

// Listeners of both kinds, what they accept and what connects to them are
// all close-on-exec. An accept ends when its listener is cancelled or when a
// select drops it, and the listener takes the next connection after either.
TEST_F(Tcp, ListenersAcceptedAndConnectedSocketsAreCloseOnExecAndAcceptsCancel) {
  run([&]() -> Task<void> {
    for (const bool reuse : {false, true}) {
      SCOPED_TRACE(reuse ? "reuse" : "plain");
      auto l = co_await vtcp::new_listener(tcp_loopback(), reuse);
      CO_ASSERT_OK(l);
      const auto port = l->local_endpoint().port();
      auto client = co_await vtcp::connect_direct(tcp_loopback(port), std::nullopt, 5000);
      CO_ASSERT_OK(client);
      auto server = co_await vtcp::accept(*l);
      CO_ASSERT_OK(server);
      EXPECT_EQ(inheritable_sockets(), std::vector<int>{});

      auto ex = co_await asio::this_coro::executor;
      asio::post(ex, [&] { l->cancel(); });
      auto cancelled = co_await vtcp::accept(*l);
      EXPECT_FALSE(cancelled.ok());
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (vtcp::accept(*l) || async_util::sleep_ms(20));
      EXPECT_EQ(raced.index(), 1u);
      auto again = co_await vtcp::connect_direct(tcp_loopback(port), std::nullopt, 5000);
      CO_ASSERT_OK(again);
      auto taken = co_await vtcp::accept(*l);
      CO_ASSERT_OK(taken);
      EXPECT_TRUE((co_await again->send_bytes(tcp_bytes_of("after"))).ok());
      auto got = co_await taken->next();
      CO_ASSERT_MESSAGE(got);
      EXPECT_EQ(**got, tcp_bytes_of("after"));
    }
  });
}

TEST_F(Tcp, ConnectFailuresNameTheTarget) {
  run([&]() -> Task<void> {
    std::uint16_t closed_port;
    {
      auto l = co_await vtcp::new_listener(tcp_loopback(), false);
      closed_port = l->local_endpoint().port();
    }
    const std::string target = "127.0.0.1:" + std::to_string(closed_port);
    auto r = co_await vtcp::connect_direct(target, std::nullopt, 5000);
    CO_ASSERT(!(r.ok()));
    EXPECT_EQ(r.error(), "Failed to connect to " + target + ": Connection refused");

    // A host name goes through the resolver.
    auto l = co_await vtcp::new_listener(tcp_loopback(), false);
    auto ok = co_await vtcp::connect_direct("localhost:" + std::to_string(l->local_endpoint().port()),
                                                        std::nullopt, 5000);
    EXPECT_TRUE(ok.ok()) << ok.error();

    auto bad = co_await vtcp::connect_direct(std::string("no-port-here"), std::nullopt, 5000);
    EXPECT_FALSE(bad.ok());
  });
}

// An IPv4 peer dialled from an IPv6 local address is reached through the
// network's NAT64 prefix, which the resolver gives for "ipv4only.arpa"; here
// that answer comes from this program's own /etc/hosts (its /etc is apart
// from the machine's). The prefix ::ffff:0:0/96 maps the peer to an
// IPv4-mapped address, which an IPv6 socket can reach on loopback.
TEST_F(Tcp, AnIpv4PeerFromAnIpv6LocalAddressIsReachedThroughTheNat64Prefix) {
  // The RFC 6052 /96 composition, on its documentation addresses.
  EXPECT_EQ(vtcp::nat64_address(*SocketAddr::parse("[64:ff9b::c000:aa]:0"), *SocketAddr::parse("192.0.2.33:443"))
                .to_string(),
            "[64:ff9b::c000:221]:443");
  if (geteuid() != 0 || !testsupport::machine_apart_failure().empty())
    GTEST_SKIP() << "needs an /etc of this program's own (root)";
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 here";
  ::close(probe);
  std::string hosts;
  {
    std::ifstream in("/etc/hosts");
    hosts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Restore {
    const std::string& text;
    ~Restore() { std::ofstream("/etc/hosts", std::ios::trunc) << text; }
  } restore{hosts};
  const SocketAddr any6 = *SocketAddr::parse("[::]:0");
  run([&]() -> Task<void> {
    auto l = co_await vtcp::new_listener(tcp_loopback(), false);
    CO_ASSERT_OK(l);
    const SocketAddr target = tcp_loopback(l->local_endpoint().port());

    std::ofstream("/etc/hosts", std::ios::trunc) << hosts << "\n::ffff:0.0.0.0 ipv4only.arpa\n";
    auto out = co_await vtcp::connect_direct(target, any6, 5000);
    CO_ASSERT_OK(out);
    auto local = out->local_addr();
    CO_ASSERT_OK(local);
    EXPECT_TRUE(local->is_ipv6()) << local->to_string();
    auto in = co_await vtcp::accept(*l);
    CO_ASSERT_OK(in);
    EXPECT_TRUE((co_await out->send_bytes(tcp_bytes_of("via nat64"))).ok());
    auto got = co_await in->next();
    CO_ASSERT_MESSAGE(got);
    EXPECT_EQ(**got, tcp_bytes_of("via nat64"));

    // A network whose resolver has no IPv6 answer for the name has no NAT64.
    std::ofstream("/etc/hosts", std::ios::trunc) << hosts << "\n192.0.2.1 ipv4only.arpa\n";
    auto none = co_await vtcp::connect_direct(target, any6, 5000);
    CO_ASSERT(!none.ok());
    EXPECT_EQ(none.error(), "No NAT64/DNS64 prefix available");
    // An IPv6 local address toward an IPv6 target is dialled as it is.
    auto v6 = co_await vtcp::resolve_nat64_prefix(*SocketAddr::parse("[::1]:7"));
    CO_ASSERT_OK(v6);
    EXPECT_EQ(v6->to_string(), "[::1]:7");
  });
}

// A server name with two addresses, of which only the second in the
// resolver's order takes connections: test_target finds that one, and falls
// back to the first when none answers; a name without address is the
// resolver's error.
TEST_F(Tcp, TheTargetsAddressThatAnswersIsFoundInTheResolversOrder) {
  if (geteuid() != 0 || !testsupport::machine_apart_failure().empty())
    GTEST_SKIP() << "needs an /etc of this program's own (root)";
  std::string hosts;
  {
    std::ifstream in("/etc/hosts");
    hosts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Restore {
    const std::string& text;
    ~Restore() { std::ofstream("/etc/hosts", std::ios::trunc) << text; }
  } restore{hosts};
  std::ofstream("/etc/hosts", std::ios::trunc) << hosts << "\n127.0.0.2 nv-two.test\n127.0.0.3 nv-two.test\n";
  run([&]() -> Task<void> {
    auto all = co_await vtcp::resolve("nv-two.test:1");
    CO_ASSERT_OK(all);
    if (all->size() != 2) {
      ADD_FAILURE() << "the resolver gave " << all->size() << " addresses for two lines of /etc/hosts";
      co_return;
    }
    const SocketAddr second = (*all)[1];
    auto l = co_await vtcp::new_listener(SocketAddr::v4({127, 0, 0, static_cast<std::uint8_t>(second.ip_bytes()[3])}, 0),
                                         false);
    CO_ASSERT_OK(l);
    const std::string target = "nv-two.test:" + std::to_string(l->local_endpoint().port());
    auto first = co_await vtcp::lookup_host(target);
    CO_ASSERT_OK(first);
    EXPECT_EQ(first->ip_bytes(), (*all)[0].ip_bytes());
    auto answering = co_await vtcp::test_target(target);
    CO_ASSERT_OK(answering);
    EXPECT_EQ(answering->ip_bytes(), second.ip_bytes()) << answering->to_string();
    EXPECT_EQ(answering->port(), l->local_endpoint().port());
    l->close();
    auto none = co_await vtcp::test_target(target);
    CO_ASSERT_OK(none);
    EXPECT_EQ(none->ip_bytes(), (*all)[0].ip_bytes());
    auto unknown = co_await vtcp::test_target("nv-none.invalid:1");
    EXPECT_FALSE(unknown.ok());
  });
}

// Buffers given back with recycle are opened into again: every later frame,
// shorter or longer, sealed or not, arrives exact, with no byte of an earlier
// one left over; frames far over 64 KiB leave and arrive whole.
TEST_F(Tcp, FramesOpenIntoRecycledBuffersExactly) {
  run([&]() -> Task<void> {
    for (const bool sealed : {false, true}) {
      auto [client, server] = co_await stream_pair();
      client.reset_message_limits();
      server.reset_message_limits();
      if (sealed) key_both(client, server);
      // Lengths after a longer one, after a shorter one, an empty frame, and
      // one larger than the stream keeps a buffer for.
      const std::size_t lengths[] = {300000, 70000, 5, 0, 299999, 1600000, 64};
      std::uint8_t fill = 1;
      for (const std::size_t n : lengths) {
        Bytes sent(n);
        for (std::size_t i = 0; i < n; ++i) sent[i] = static_cast<std::uint8_t>(fill + i % 251);
        // Sent and received at once: the largest frame outgrows the sockets' buffers.
        using namespace asio::experimental::awaitable_operators;
        auto [st, got] = co_await (client.send_bytes(sent) && server.next());
        CO_ASSERT_OK(st);
        CO_ASSERT_MESSAGE(got);
        EXPECT_EQ(**got, sent) << "length " << n << (sealed ? " sealed" : " plain");
        server.recycle(std::move(**got));
        ++fill;
      }
    }
  });
}

// Writes the kernel takes at once (many small ones in a row, gathered or
// not) and one it can take only in part (far past both sockets' buffers)
// arrive whole and in order; the reader takes
// bytes that are already there and then the end of the stream.
TEST_F(Tcp, ByteStreamWritesTakenWholeOrInPartArriveInOrder) {
  run([&]() -> Task<void> {
    auto pair = co_await byte_stream_pair(io_);
    CO_ASSERT(pair.has_value());
    vtcp::TcpByteStream writer(std::move(pair->first));
    vtcp::TcpByteStream reader(std::move(pair->second));

    auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); };
    // 40 small writes, half of them gathered from three parts, then 24 MiB.
    std::vector<std::size_t> sizes(40, 1000);
    sizes.push_back(24u << 20);
    std::size_t total = 0;
    for (auto n : sizes) total += n;

    auto write_side = [&]() -> Task<vexo_common::Status> {
      std::size_t at = 0;
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        Bytes b(sizes[k]);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = byte_at(at + i);
        at += b.size();
        vexo_common::Status st;
        if (k % 2 == 1 && b.size() >= 3) {
          const std::span<const std::uint8_t> all(b);
          const std::span<const std::uint8_t> parts[] = {all.first(1), all.subspan(1, 1), all.subspan(2)};
          st = co_await writer.write_gather(parts);
        } else {
          st = co_await writer.write_all(b);
        }
        if (!st) co_return st;
      }
      writer.close();
      co_return Ok();
    };
    auto read_side = [&]() -> Task<Result<std::size_t>> {
      // Starts once the writer waits: the large write has filled the buffers.
      std::vector<std::uint8_t> buf(100000);
      std::size_t got = 0;
      for (;;) {
        auto n = co_await reader.read_some(buf);
        if (!n) co_return n.err();
        if (*n == 0) co_return got;
        for (std::size_t i = 0; i < *n; ++i) {
          if (buf[i] != byte_at(got + i)) {
            reader.close();  // the writer then fails rather than waits
            co_return Err("byte " + std::to_string(got + i) + " out of order");
          }
        }
        got += *n;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto [wrote, read] = co_await (write_side() && read_side());
    CO_ASSERT_OK(wrote);
    CO_ASSERT_OK(read);
    EXPECT_EQ(*read, total);
  });
}

// Writing to a peer that has gone is an error, never a SIGPIPE that ends
// the process, whether the write would finish at once or wait.
TEST_F(Tcp, ByteStreamWriteToAGonePeerFails) {
  run([&]() -> Task<void> {
    auto pair = co_await byte_stream_pair(io_);
    CO_ASSERT(pair.has_value());
    vtcp::TcpByteStream writer(std::move(pair->first));
    pair->second.close();
    vexo_common::Status st;
    // The first writes may still be taken; the reset comes within a few.
    for (int i = 0; i < 1000 && st; ++i) st = co_await writer.write_all(Bytes(1000, 1));
    CO_ASSERT(!st.ok());
    EXPECT_FALSE(st.error().empty());
    writer.close();
    EXPECT_EQ((co_await writer.write_all(Bytes(10, 1))).error(), "Bad file descriptor");
  });
}

// A stream that opens its large frames on helpers hands every frame over
// whole and in order, whatever their sizes and however it is read (next or
// try_next), keeps the keep-alive, and reports the end only after the last
// frame; both keys carry on, so its own sends still open on the far side.
TEST_F(Tcp, FramesOpenedOnHelpersComeInOrderAndTheEndAfterThem) {
  run([&]() -> Task<void> {
    auto [client, server] = co_await stream_pair();
    key_both(client, server);
    client.reset_message_limits();
    client.use_crypto_helpers(true);
    std::vector<Bytes> sent;
    const std::size_t sizes[] = {100, 70000, 16384, 16383, 200 * 1024, 5, 65536, 65536, 65536, 65536, 65536, 0, 30000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      Bytes b(sizes[i]);
      for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(i * 17 + j);
      sent.push_back(b);
    }
    for (const auto& b : sent) {
      auto st = co_await server.send_bytes(b);
      CO_ASSERT_OK(st);
    }
    auto alive = co_await server.send_raw(Bytes{});  // a keep-alive
    CO_ASSERT_OK(alive);
    auto last = co_await server.send_bytes(tcp_bytes_of("last"));
    CO_ASSERT_OK(last);
    server.close();
    sent.push_back(Bytes{});
    sent.push_back(tcp_bytes_of("last"));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      Result<std::optional<Bytes>> got = std::optional<Bytes>{};
      if (i % 2) {
        got = co_await when_ready(client);
      } else {
        got = co_await client.next();
      }
      CO_ASSERT_MESSAGE(got);
      EXPECT_EQ(**got, sent[i]);
      if (**got != sent[i]) co_return;
    }
    auto end = co_await client.next();
    CO_ASSERT(end.ok());
    EXPECT_FALSE(end->has_value());
  });
}

// A large frame that does not open ends the stream with the decryption
// error, after the frames before it came out; nothing after it does.
TEST_F(Tcp, AFrameThatFailsOnAHelperEndsTheStreamAfterTheOnesBefore) {
  run([&]() -> Task<void> {
    auto pair = co_await raw_pair();
    auto shared = secure::SecretKey::random();
    auto keyed = pair.s.set_key(shared, true, tcp_transcript());
    CO_ASSERT_OK(keyed);
    pair.s.reset_message_limits();
    pair.s.use_crypto_helpers(true);
    auto peer_key = secure::session_key_for(shared, false, tcp_transcript());
    CO_ASSERT_OK(peer_key);
    const Bytes one(40000, 1), two(50000, 2), three(60000, 3), four(100, 4);
    Bytes wire;
    for (const Bytes* b : {&one, &two, &three, &four}) {
      Bytes sealed = secure::encrypt(*peer_key, *b);
      if (b == &three) sealed[sealed.size() / 2] ^= 0x40;
      const Bytes framed = frame_of(sealed);
      wire.insert(wire.end(), framed.begin(), framed.end());
    }
    co_await write_bytes(pair.peer, wire);
    auto first = co_await pair.s.next();
    CO_ASSERT_MESSAGE(first);
    EXPECT_EQ(**first, one);
    auto second = co_await when_ready(pair.s);
    CO_ASSERT_MESSAGE(second);
    EXPECT_EQ(**second, two);
    auto third = co_await pair.s.next();
    CO_ASSERT(!third.ok());
    EXPECT_EQ(third.error(), secure::kDecryptionError);
    auto after = co_await pair.s.next();
    CO_ASSERT(after.ok());
    EXPECT_FALSE(after->has_value());
  });
}

// A stream that seals its large frames on helpers sends every frame whole
// and in order, whatever its size and however it was sent (a copy of a view
// the caller rewrites at once, a keep-alive, several at once), and a close
// right after the last send still lets everything queued out first.
TEST_F(Tcp, FramesSealedOnHelpersGoOutInOrderAndAllBeforeTheClose) {
  run([&]() -> Task<void> {
    auto [client, server] = co_await stream_pair();
    key_both(client, server);
    client.reset_message_limits();
    server.use_crypto_helpers(true);
    std::vector<Bytes> expected;
    auto pattern = [](std::size_t size, std::size_t seed) {
      Bytes b(size);
      for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(seed * 31 + j);
      return b;
    };
    const std::vector<std::size_t> sizes = {65536, 100, 16384, 16383, 200 * 1024, 65536, 65536, 65536, 65536, 65536, 0, 70000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      expected.push_back(pattern(sizes[i], i));
      auto st = co_await server.send_bytes(expected.back());
      CO_ASSERT_OK(st);
    }
    Bytes view = pattern(40000, 99);
    expected.push_back(view);
    auto viewed = co_await server.send_view(view);
    CO_ASSERT_OK(viewed);
    std::fill(view.begin(), view.end(), std::uint8_t{0});
    auto alive = co_await server.send_raw(Bytes{});
    CO_ASSERT_OK(alive);
    expected.push_back(Bytes{});
    auto big = co_await server.send_bytes(pattern(65536, 7));
    CO_ASSERT_OK(big);
    expected.push_back(pattern(65536, 7));
    std::vector<Bytes> two;
    two.push_back(tcp_bytes_of("one"));
    two.push_back(pattern(30000, 5));
    auto many = co_await server.send_many(std::move(two));
    CO_ASSERT_OK(many);
    expected.push_back(tcp_bytes_of("one"));
    expected.push_back(pattern(30000, 5));
    auto last = co_await server.send_bytes(pattern(65536, 8));
    CO_ASSERT_OK(last);
    expected.push_back(pattern(65536, 8));
    server.close();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      auto got = co_await client.next();
      CO_ASSERT_MESSAGE(got);
      EXPECT_EQ(**got, expected[i]);
      if (**got != expected[i]) co_return;
    }
    auto end = co_await client.next();
    CO_ASSERT(end.ok());
    EXPECT_FALSE(end->has_value());
  });
}

// A peer that goes away under a stream sealing on helpers: a later send
// fails (none hangs), every send after it fails too, and the stream's read
// ends rather than waiting on.
TEST_F(Tcp, SendsBehindAFailedWriteOfFramesSealedOnHelpersFail) {
  run([&]() -> Task<void> {
    auto pair = co_await raw_pair();
    auto keyed = pair.s.set_key(secure::SecretKey::random(), true, tcp_transcript());
    CO_ASSERT_OK(keyed);
    pair.s.use_crypto_helpers(true);
    pair.peer.close();
    const Bytes block(65536, 0x33);
    vexo_common::Status st;
    int sends = 0;
    for (; sends < 2000 && st; ++sends) st = co_await pair.s.send_bytes(block);
    CO_ASSERT(!st.ok());
    EXPECT_FALSE(st.error().empty());
    EXPECT_FALSE((co_await pair.s.send_bytes(block)).ok());
    EXPECT_FALSE((co_await pair.s.send_bytes(tcp_bytes_of("small"))).ok());
    auto read = co_await pair.s.next();
    EXPECT_TRUE(!read.ok() || !read->has_value());
  });
}

// A keyed stream handed over to another event loop (as the host does with a
// port forward) goes on there from where it was: frames already read into
// its buffer or waiting in the socket come out in order, and both key
// sequences carry on, so each side still opens what the other seals.
TEST_F(Tcp, AStreamMovedToAnotherLoopKeepsItsBufferedFramesAndItsKeys) {
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  run([&]() -> Task<void> {
    auto [client, server] = co_await stream_pair();
    key_both(client, server);
    client.reset_message_limits();
    const Bytes big(200 * 1024, 0x5a);
    EXPECT_TRUE((co_await server.send_bytes(tcp_bytes_of("one"))).ok());
    EXPECT_TRUE((co_await server.send_view(big)).ok());
    EXPECT_TRUE((co_await server.send_bytes(tcp_bytes_of("three"))).ok());
    auto first = co_await client.next();
    CO_ASSERT_MESSAGE(first);
    EXPECT_EQ(**first, tcp_bytes_of("one"));

    CO_ASSERT(client.move_to(other.get_executor()));
    auto on_other = [&]() -> Task<std::thread::id> {
      auto second = co_await client.next();
      EXPECT_TRUE(second && *second && **second == big);
      auto third = co_await client.next();
      EXPECT_TRUE(third && *third && **third == tcp_bytes_of("three"));
      EXPECT_TRUE((co_await client.send_bytes(tcp_bytes_of("reply"))).ok());
      co_return std::this_thread::get_id();
    };
    const auto ran_on = co_await asio::co_spawn(other, on_other(), asio::use_awaitable);
    EXPECT_EQ(ran_on, other_thread.get_id());
    auto reply = co_await server.next();
    CO_ASSERT_MESSAGE(reply);
    EXPECT_EQ(**reply, tcp_bytes_of("reply"));

    // A closed stream stays where it is.
    client.close();
    EXPECT_FALSE(client.move_to(io_.get_executor()));
  });
  work.reset();
  other_thread.join();
}
