// The byte stream over a connection's two queues, the framed message stream
// on top of it, and the close order on a link whose packets the test moves.
#include "kcp/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kcp_pair.h"
#include "log_capture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/stream.h"
#include "vexo_common/tcp.h"

namespace kcp {
namespace {

using namespace std::chrono_literals;
using vexo_common::async_util::block_on;
namespace asio = boost::asio;

struct Queues {
  std::shared_ptr<vexo_common::Channel<Bytes>> out = std::make_shared<vexo_common::Channel<Bytes>>(kByteQueueCapacity, vexo_common::Overflow::Refuse);
  std::shared_ptr<vexo_common::Channel<Bytes>> in = std::make_shared<vexo_common::Channel<Bytes>>(kByteQueueCapacity, vexo_common::Overflow::Refuse);
  std::unique_ptr<KcpStream> stream = KcpStream::over_queues({1, 0, 0}, out, in);
  void deliver(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    ASSERT_EQ(in->try_send(b), vexo_common::SendResult::Sent);
  }
};

TEST(KcpStreamReads, LeftoversComeFirstAndTheEndFollowsTheLastByte) {
  asio::io_context io;
  Queues q;
  q.deliver(25, 0);
  q.deliver(4, 100);
  std::vector<std::uint8_t> small(10);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) sizes.push_back(block_on(io, q.stream->read(small)).value());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 9}));  // 10, 10, then the 5 left and the next 4
  EXPECT_EQ(small[4], 24);
  EXPECT_EQ(small[5], 100);

  // Three small buffers land in one read.
  for (int i = 0; i < 3; ++i) q.deliver(5, static_cast<std::uint8_t>(10 * i));
  std::vector<std::uint8_t> big(20);
  EXPECT_EQ(block_on(io, q.stream->read(big)).value(), 15u);

  // Closed with bytes left: they come, then "stream closed" (0 for ByteStream).
  q.deliver(13, 0);
  q.in->close();
  EXPECT_EQ(block_on(io, q.stream->read(small)).value(), 10u);
  EXPECT_EQ(block_on(io, q.stream->read(small)).value(), 3u);
  auto end = block_on(io, q.stream->read(small));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "stream closed");
  EXPECT_TRUE(end.is(vexo_common::ErrorKind::Closed));
  EXPECT_EQ(block_on(io, q.stream->read_some(small)).value(), 0u);
}

TEST(KcpStreamWrites, WholeBuffersAndTheClosedSide) {
  asio::io_context io;
  Queues q;
  std::vector<std::uint8_t> data(300000, 7);
  EXPECT_EQ(block_on(io, q.stream->write(data)).value(), 300000u);
  EXPECT_EQ(block_on(io, q.stream->write({})).value(), 0u);
  EXPECT_EQ(q.out->try_receive()->size(), 300000u);
  EXPECT_EQ(q.out->try_receive()->size(), 0u);  // an empty write is one empty item

  q.stream->shutdown();
  q.stream->shutdown();
  auto r = block_on(io, q.stream->write(data));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream closed");
  EXPECT_TRUE(q.out->closed());

  // The connection's send task went away: a waiting writer fails too.
  Queues q2;
  q2.out->close();
  EXPECT_FALSE(block_on(io, q2.stream->write(data)));
}

// Two endpoints whose packets the test moves by hand, so that it can hold
// one direction back.
struct ManualLink {
  asio::io_context io;
  KcpEndpoint a, b;
  std::shared_ptr<vexo_common::Channel<KcpPacket>> a_out = a.take_output_receiver();
  std::shared_ptr<vexo_common::Channel<KcpPacket>> b_out = b.take_output_receiver();
  std::vector<std::uint8_t> a_flags;  // every flag a sent

  ManualLink() {
    a.run(io.get_executor());
    b.run(io.get_executor());
  }
  void step(bool b_to_a = true) {
    io.run_for(2ms);
    while (auto p = a_out->try_receive()) {
      a_flags.push_back(p->flag());
      b.input_sender()->try_send(*p);
    }
    while (auto p = b_out->try_receive())
      if (b_to_a) a.input_sender()->try_send(*p);
  }
};

TEST(KcpClose, FinOnlyOnceEverythingIsAcknowledgedAndThePeerReadsTheEnd) {
  ManualLink link;
  std::optional<ConnectResult> acc, con;
  asio::co_spawn(link.io, kcptest::KcpPair::store(link.b.accept(), acc), asio::detached);
  asio::co_spawn(link.io, kcptest::KcpPair::store(link.a.connect(5s, {}), con), asio::detached);
  for (int i = 0; i < 500 && !(acc && con); ++i) link.step();
  ASSERT_TRUE(acc && *acc && con && *con);
  auto sa = KcpStream::open(link.a, *con->id);
  auto sb = KcpStream::open(link.b, *acc->id);
  ASSERT_TRUE(sa && sb);
  {
    testsupport::LogCapture logs;
    EXPECT_FALSE(KcpStream::open(link.a, *con->id));
    EXPECT_TRUE(logs.contains("send sender is not set"));
  }

  std::vector<std::uint8_t> data(200000, 0x5A);
  std::optional<vexo_common::Result<std::size_t>> wrote;
  asio::co_spawn(
      link.io,
      [](KcpStream& s, std::vector<std::uint8_t>& d, std::optional<vexo_common::Result<std::size_t>>& out)
          -> vexo_common::Task<void> { out = co_await s.write(d); }(*sa, data, wrote),
      asio::detached);
  // b's acknowledgements are held back: a must not close yet.
  link.a_flags.clear();
  for (int i = 0; i < 20; ++i) link.step(false);
  sa->shutdown();
  for (int i = 0; i < 100; ++i) link.step(false);
  ASSERT_TRUE(wrote && *wrote);
  for (auto f : link.a_flags) EXPECT_EQ(f & flags::FIN, 0) << flag_text(f);
  EXPECT_EQ(link.a.state_of(*con->id), KcpFsm::Established);
  // Let them through: FIN follows, a is LocalClosed, b PeerClosed.
  for (int i = 0; i < 300 && link.b.state_of(*acc->id) != KcpFsm::PeerClosed; ++i) link.step();
  EXPECT_NE(std::find(link.a_flags.begin(), link.a_flags.end(), flags::FIN), link.a_flags.end());
  EXPECT_EQ(link.a.state_of(*con->id), KcpFsm::LocalClosed);
  EXPECT_EQ(link.b.state_of(*acc->id), KcpFsm::PeerClosed);

  // b reads all of it, then the end.
  std::size_t got = 0;
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 1000; ++i) {
    auto r = sb->try_read_some(buf);
    if (r && r->value() == 0) break;
    if (r) got += r->value();
    link.step();
  }
  EXPECT_EQ(got, data.size());
  // b closes too: its FIN takes a to Closed, and b ends Closed as well.
  sb->shutdown();
  for (int i = 0; i < 300 && link.a.has_connection(*con->id); ++i) link.step();
  EXPECT_FALSE(link.a.has_connection(*con->id));
  EXPECT_EQ(link.a.state_of(*con->id), KcpFsm::Closed);
  EXPECT_EQ(link.b.state_of(*acc->id), KcpFsm::Closed);
}

// b's reader is slow, so most of what a sent (and b acknowledged) still sits
// in b's control block when b's own close removes the connection: it must
// still reach the reader.
TEST(KcpClose, AcknowledgedDataOutlivesTheConnectionsRemoval) {
  ManualLink link;
  std::optional<ConnectResult> acc, con;
  asio::co_spawn(link.io, kcptest::KcpPair::store(link.b.accept(), acc), asio::detached);
  asio::co_spawn(link.io, kcptest::KcpPair::store(link.a.connect(5s, {}), con), asio::detached);
  for (int i = 0; i < 500 && !(acc && con); ++i) link.step();
  ASSERT_TRUE(acc && *acc && con && *con);
  auto sa = KcpStream::open(link.a, *con->id);
  auto sb = KcpStream::open(link.b, *acc->id);
  std::vector<std::uint8_t> data(1 << 20, 0x33);
  std::optional<vexo_common::Result<std::size_t>> wrote;
  asio::co_spawn(
      link.io,
      [](KcpStream& s, std::vector<std::uint8_t>& d, std::optional<vexo_common::Result<std::size_t>>& out)
          -> vexo_common::Task<void> {
        out = co_await s.write(d);
        s.shutdown();
      }(*sa, data, wrote),
      asio::detached);
  for (int i = 0; i < 500 && link.b.state_of(*acc->id) != KcpFsm::PeerClosed; ++i) link.step();
  ASSERT_EQ(link.b.state_of(*acc->id), KcpFsm::PeerClosed);
  sb->shutdown();  // PeerClosed -> Closed: b's connection is removed
  for (int i = 0; i < 50 && link.b.has_connection(*acc->id); ++i) link.step();
  ASSERT_FALSE(link.b.has_connection(*acc->id));
  std::size_t got = 0;
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 2000; ++i) {
    auto r = sb->try_read_some(buf);
    if (r && r->value() == 0) break;
    if (r) got += r->value();
    link.step();
  }
  EXPECT_EQ(got, data.size());
}

TEST(KcpFramedStream, MessagesRunOverKcpAsOverTcpAndAPeerCloseEndsThem) {
  kcptest::KcpPair pair(0.02, 99);
  ASSERT_TRUE(pair.open());
  vexo_common::stream::Stream client(std::make_unique<vexo_common::tcp::FramedStream>(
      std::move(pair.client_stream), vexo_common::SocketAddr()));
  vexo_common::stream::Stream server(std::make_unique<vexo_common::tcp::FramedStream>(
      std::move(pair.server_stream), vexo_common::SocketAddr()));
  server.reset_message_limits();  // as after a login: frames above 64 KiB
  // Sizes around the frame header's steps and large ones.
  const std::vector<std::size_t> sizes{0, 1, 63, 64, 16383, 16384, 65539, 300000};
  bool sent = false;
  std::vector<std::size_t> got;
  bool ended = false;
  asio::co_spawn(
      pair.io,
      [](vexo_common::stream::Stream& s, const std::vector<std::size_t>& sizes, bool& done) -> vexo_common::Task<void> {
        for (auto n : sizes) {
          auto st = co_await s.send_bytes(vexo_common::stream::Bytes(n, static_cast<std::uint8_t>(n)));
          if (!st) ADD_FAILURE() << st.error();
          if (!st) co_return;
        }
        s.close();
        done = true;
      }(client, sizes, sent),
      asio::detached);
  asio::co_spawn(
      pair.io,
      [](vexo_common::stream::Stream& s, std::vector<std::size_t>& got, bool& ended) -> vexo_common::Task<void> {
        for (;;) {
          auto r = co_await s.next();
          if (!r) ADD_FAILURE() << r.error();
          if (!r || !*r) break;
          bool uniform = std::all_of((*r)->begin(), (*r)->end(),
                                     [&](std::uint8_t b) { return b == static_cast<std::uint8_t>((*r)->size()); });
          got.push_back(uniform ? (*r)->size() : SIZE_MAX);
        }
        ended = true;
      }(server, got, ended),
      asio::detached);
  ASSERT_TRUE(pair.run_until([&] { return ended; }, 60s));
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, sizes);
}

}  // namespace
}  // namespace kcp
