// The plain forward's two directions between a local TCP end and a sealed
// stream, over real sockets on loopback: blocks larger than the sockets'
// buffers arrive whole and in order both ways, each direction names its
// end, and frames the local end has not taken yet when the peer goes away
// still reach it.
#include "vexo_common/forward_pump.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "coro_assert.h"
#include "vexo_common/async_util.h"
#include "vexo_common/secure.h"
#include "vexo_common/tcp.h"
#include "vexo_common/connect_direct.h"

using namespace vexo_common;
using Sock = boost::asio::ip::tcp::socket;
namespace pump = vexo_common::forward_pump;
using stream::Bytes;
using stream::Stream;

namespace {

SocketAddr loopback() { return SocketAddr::v4({127, 0, 0, 1}, 0); }

// `n` bytes that differ from one block to the next, so a lost, doubled or
// reordered block shows.
Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i / 4093) * 31 + i + salt);
  return b;
}

// A keyed stream pair (the forwarder's end and its peer) and a connected
// pair of plain sockets (the local application and the forwarder's local end).
struct World {
  Stream forwarder, peer;
  Sock app, local;
};

Task<World> world() {
  auto listener = co_await tcp::new_listener(loopback(), false);
  EXPECT_TRUE(listener.ok()) << listener.error();
  const auto port = listener->local_endpoint().port();
  auto client = co_await tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 5000);
  EXPECT_TRUE(client.ok()) << client.error();
  auto server = co_await tcp::accept(*listener);
  EXPECT_TRUE(server.ok()) << server.error();
  secure::KeyExchangeTranscript t;
  t.initiator_public_key = Bytes(32, 0x11);
  t.acceptor_public_key = Bytes(32, 0x22);
  t.offered_version = t.chosen_version = 1;
  auto shared = secure::SecretKey::random();
  EXPECT_TRUE(client->set_key(shared, true, t).ok());
  EXPECT_TRUE(server->set_key(shared, false, t).ok());
  client->reset_message_limits();
  server->reset_message_limits();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor plain(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Sock app(ex);
  co_await app.async_connect(plain.local_endpoint(), asio::use_awaitable);
  Sock local = co_await plain.async_accept(asio::use_awaitable);
  co_return World{std::move(*client), std::move(*server), std::move(app), std::move(local)};
}

// Both directions as the forwards run them; the reason of the first to end.
Task<std::string> forward(World& w, const pump::Options& options) {
  using namespace asio::experimental::awaitable_operators;
  auto which = co_await (pump::local_to_stream(w.local, w.forwarder, options) ||
                         pump::stream_to_local(w.local, w.forwarder, options));
  co_return std::visit([](std::string& why) { return std::move(why); }, which);
}

class ForwardPump : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    async_util::block_on(io_, body());
  }
  asio::io_context io_;
};

}  // namespace

TEST_F(ForwardPump, LargeBlocksCrossWholeAndInOrderBothWaysAndTheLocalEndNamesItsEnd) {
  run([&]() -> Task<void> {
    World w = co_await world();
    auto ex = co_await asio::this_coro::executor;
    pump::Options options;
    options.read_max = 64 * 1024;
    std::optional<std::string> ended;
    asio::co_spawn(ex, [&]() -> Task<void> { ended = co_await forward(w, options); }, asio::detached);
    // Up: 3 MiB written at once arrive as frames of at most read_max.
    const Bytes up = pattern(3 << 20, 1);
    asio::co_spawn(ex, asio::async_write(w.app, asio::buffer(up), asio::use_awaitable), asio::detached);
    Bytes got;
    while (got.size() < up.size()) {
      auto frame = co_await w.peer.next();
      CO_ASSERT_MESSAGE(frame);
      EXPECT_LE((*frame)->size(), options.read_max);
      got.insert(got.end(), (*frame)->begin(), (*frame)->end());
    }
    EXPECT_TRUE(got == up);
    // Down: frames larger than the local socket takes at once.
    Bytes down;
    for (std::uint8_t i = 0; i < 8; ++i) {
      Bytes frame = pattern(300 * 1024 + i, i);
      down.insert(down.end(), frame.begin(), frame.end());
      CO_ASSERT_OK(co_await w.peer.send_bytes(std::move(frame)));
    }
    Bytes read(down.size());
    co_await asio::async_read(w.app, asio::buffer(read), asio::use_awaitable);
    EXPECT_TRUE(read == down);
    // The local application goes: the forward ends, naming the local end.
    w.app.close();
    while (!ended) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(*ended, pump::kLocalEnded);
  });
}

TEST_F(ForwardPump, FramesTheLocalEndHasNotTakenWhenThePeerGoesStillReachIt) {
  run([&]() -> Task<void> {
    World w = co_await world();
    auto ex = co_await asio::this_coro::executor;
    pump::Options options;
    options.write_limit_ms = 60000;
    std::optional<std::string> ended;
    asio::co_spawn(ex, [&]() -> Task<void> { ended = co_await forward(w, options); }, asio::detached);
    // The peer sends more than the local sockets hold and goes, while the
    // local application reads slowly: frames are still on their way to it
    // when the stream ends.
    Bytes sent;
    for (std::uint8_t i = 0; i < 16; ++i) {
      const Bytes frame = pattern(256 * 1024, i);
      sent.insert(sent.end(), frame.begin(), frame.end());
    }
    bool peer_gone = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          for (std::size_t off = 0; off < sent.size(); off += 256 * 1024)
            EXPECT_TRUE((co_await w.peer.send_bytes(Bytes(sent.begin() + off, sent.begin() + off + 256 * 1024))).ok());
          w.peer.close();
          peer_gone = true;
        },
        asio::detached);
    Bytes read(sent.size());
    std::size_t have = 0;
    while (!peer_gone && have < read.size()) {
      have += co_await w.app.async_read_some(asio::buffer(read.data() + have, std::min<std::size_t>(4096, read.size() - have)),
                                             asio::use_awaitable);
      for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
    }
    co_await asio::async_read(w.app, asio::buffer(read.data() + have, read.size() - have), asio::use_awaitable);
    EXPECT_TRUE(read == sent);
    while (!ended) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(*ended, pump::kStreamEnded);
  });
}
