// The credit accounting of a port-forward channel.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "port_forward_mux/port_forward_mux.h"

namespace pfm = port_forward_mux;
namespace asio = boost::asio;

TEST(PortForwardWindow, ChargeHasAFloorAndSaturates) {
  struct Case {
    std::uint64_t len;
    std::uint32_t charge;
  };
  for (const auto& c : {Case{0, 64}, Case{1, 64}, Case{64, 64}, Case{65, 65}, Case{65536, 65536},
                        Case{4294967296ull, 4294967295u}}) {
    EXPECT_EQ(pfm::charge(c.len), c.charge) << c.len;
  }
  EXPECT_EQ(pfm::saturating_add(4294967290u, 10), 4294967295u);
}

TEST(PortForwardWindow, CreditIsCappedOnGrantAndAGrantWakesTheReader) {
  pfm::SendWindow w(65536);
  w.grant(1000000);
  EXPECT_EQ(w.credit(), pfm::MAX_WINDOW);
  // A grant between the reader's look at the credit and its wait still
  // wakes it.
  asio::io_context io;
  auto waiter = w.watch(io.get_executor());
  w.grant(0);
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> vexo_common::Task<void> {
        co_await waiter.wait();
        woke = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

TEST(PortForwardWindow, ReceiverRefusesOverrunAndBatchesUpdates) {
  pfm::RecvWindow r(pfm::INITIAL_WINDOW);
  // 1024 one-byte chunks use the whole first window.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(r.take(1)) << i;
  EXPECT_FALSE(r.take(1));
  EXPECT_EQ(r.allowance, 0u);

  pfm::RecvWindow big(pfm::MAX_WINDOW);
  ASSERT_TRUE(big.take(65536));
  ASSERT_TRUE(big.take(65536));
  EXPECT_FALSE(big.consume(65536));
  EXPECT_EQ(big.consume(65536), 131072u) << "the update follows the second chunk";
  EXPECT_EQ(big.consumed, 0u);
  EXPECT_EQ(big.allowance, pfm::MAX_WINDOW);
}

TEST(PortForwardWindow, DataForAChannelFollowsItsAllowance) {
  pfm::ChannelTable table;
  auto events = std::make_shared<pfm::EventQueue>();
  table.emplace(3, pfm::ChannelEntry{pfm::EventSender(events), std::make_shared<pfm::SendWindow>(65536),
                                     std::make_shared<pfm::RecvWindow>(100), false, nullptr});
  jqb::PortForwardData d;
  d.set_channel_id(3);
  d.set_data("x");
  pfm::receive_data(table, d, pfm::LOG_TARGET);
  auto first = events->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, pfm::ChannelEvent::Kind::Data);
  EXPECT_EQ(*first->bytes, "x");
  // 36 left: the next chunk overruns, the channel goes and is told so.
  d.set_data("x");
  pfm::receive_data(table, d, pfm::LOG_TARGET);
  EXPECT_TRUE(table.empty());
  auto second = events->try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, pfm::ChannelEvent::Kind::Violation);
  EXPECT_TRUE(events->closed());
  // Unknown channels are dropped.
  d.set_channel_id(9);
  pfm::receive_data(table, d, pfm::LOG_TARGET);
}

namespace {

// Records what a channel queues; refuses while `full`.
class RecordingWriter final : public pfm::ChannelWriter {
 public:
  vexo_common::Task<vexo_common::Status> send(jqb::Message msg) override {
    sent.push_back(std::move(msg));
    co_return vexo_common::Ok();
  }
  vexo_common::Status push_update(jqb::Message msg) override {
    updates.push_back(std::move(msg));
    return vexo_common::Ok();
  }
  bool try_send(jqb::Message& msg) override {
    if (full) return false;
    sent.push_back(std::move(msg));
    return true;
  }
  std::string data() const {
    std::string all;
    for (const auto& m : sent) all += m.port_forward_channel().data().data();
    return all;
  }
  std::vector<jqb::Message> sent, updates;
  bool full = false;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

}  // namespace

TEST(PortForwardWindow, ParkedBytesLeaveInOrderWithinTheCredit) {
  auto writer = std::make_shared<RecordingWriter>();
  pfm::SendWindow w(100);
  w.attach(7, writer);
  const std::string text = pattern(300);
  w.park(text.substr(0, 250));
  w.park(text.substr(250));
  EXPECT_FALSE(w.drain());
  ASSERT_EQ(writer->sent.size(), 1u);
  EXPECT_EQ(writer->sent[0].port_forward_channel().data().channel_id(), 7);
  EXPECT_EQ(writer->data(), text.substr(0, 100)) << "no more than the credit";
  EXPECT_EQ(w.parked(), 200u);
  w.grant(63);
  EXPECT_EQ(writer->sent.size(), 1u) << "a frame waits for at least 64 bytes of credit";
  w.grant(1);
  EXPECT_EQ(writer->data(), text.substr(0, 164)) << "a grant sends parked bytes by itself";
  EXPECT_EQ(w.credit(), 0u);

  // A writer without room: the grant keeps the bytes and the credit, the
  // reader gets the next message to send waiting, and nothing overtakes it.
  writer->full = true;
  w.grant(1000);
  EXPECT_EQ(w.credit(), 1000u);
  EXPECT_EQ(w.parked(), 136u);
  auto held = w.drain();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->port_forward_channel().data().data(), text.substr(164)) << "every parked piece the credit allows";
  writer->full = false;
  w.grant(10);
  EXPECT_EQ(writer->sent.size(), 2u) << "parked bytes wait for the handed-back message";
  writer->sent.push_back(std::move(*held));
  w.resume();
  EXPECT_FALSE(w.drain());
  EXPECT_EQ(writer->data(), text);
  EXPECT_EQ(w.parked(), 0u);
  EXPECT_EQ(w.credit(), 1010u - 136u);
  pfm::SendWindow tail(1000);
  tail.attach(9, writer);
  tail.park("fifty bytes or so, fewer in fact");
  EXPECT_FALSE(tail.drain());
  EXPECT_EQ(tail.credit(), 1000u - 64u) << "a short message still costs 64";

  // Pieces of any size go out together, READ_CHUNK and the credit at most a
  // message, in the order they were read.
  writer->sent.clear();
  pfm::SendWindow merged(40000);
  merged.attach(10, writer);
  const std::string read = pattern(140120);
  std::size_t at = 0;
  for (const std::size_t n : {100, 30000, 50000, 20, 60000}) {
    merged.park(read.substr(at, n));
    at += n;
  }
  EXPECT_FALSE(merged.drain());
  merged.grant(pfm::MAX_WINDOW);
  ASSERT_EQ(writer->sent.size(), 3u);
  EXPECT_EQ(writer->sent[0].port_forward_channel().data().data().size(), 40000u);
  EXPECT_EQ(writer->sent[1].port_forward_channel().data().data().size(), pfm::READ_CHUNK);
  EXPECT_EQ(writer->data(), read);
  EXPECT_EQ(merged.parked(), 0u);

  // Frames carry READ_CHUNK at most; release drops what is parked.
  writer->sent.clear();
  pfm::SendWindow big(pfm::MAX_WINDOW);
  big.attach(8, writer);
  big.park(pattern(200000));
  EXPECT_FALSE(big.drain());
  ASSERT_EQ(writer->sent.size(), 4u);
  for (const auto& m : writer->sent) EXPECT_LE(m.port_forward_channel().data().data().size(), pfm::READ_CHUNK);
  EXPECT_EQ(writer->data(), pattern(200000));
  big.park("late");
  big.release();
  EXPECT_EQ(big.parked(), 0u);
  big.grant(100);
  EXPECT_EQ(writer->sent.size(), 4u);
}

// The host's channel: the dispatch and the channel run on one thread here,
// as they share the connection's strand on the host.
TEST(PortForwardWindow, AnIdleSinkTakesChunksAtOnceAndLeavesTheRestToItsWriter) {
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket local(io);
  local.connect(acceptor.local_endpoint());
  tcp::socket target = acceptor.accept();
  target.non_blocking(true);

  pfm::ChannelTable table;
  auto events = std::make_shared<pfm::EventQueue>();
  auto sink = std::make_shared<pfm::InlineSink>();
  auto recv = std::make_shared<pfm::RecvWindow>(pfm::MAX_WINDOW);
  auto writer = std::make_shared<RecordingWriter>();
  auto stop = std::make_shared<pfm::StopSignal>();
  table.emplace(5, pfm::ChannelEntry{pfm::EventSender(events), std::make_shared<pfm::SendWindow>(0), recv, false,
                                     sink});
  bool ended = false;
  asio::co_spawn(io,
                 pfm::handle_channel(std::move(local), "", 5, writer, stop, std::make_shared<pfm::SendWindow>(0),
                                     recv, events, {}, sink),
                 [&](std::exception_ptr) { ended = true; });
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  settle();
  ASSERT_TRUE(sink->idle) << "the writer waits with nothing in hand";

  // Chunk i is 64 KiB of the letter 'a' + i % 23, so that order shows.
  std::string expected;
  auto deliver = [&](std::size_t i) {
    jqb::PortForwardData d;
    d.set_channel_id(5);
    d.set_data(std::string(pfm::READ_CHUNK, static_cast<char>('a' + i % 23)));
    expected += d.data();
    pfm::receive_data(table, d, pfm::LOG_TARGET, writer.get());
  };
  std::string got;
  auto read_target = [&] {
    char buf[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = target.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) return;
      got.append(buf, n);
    }
  };
  deliver(0);
  deliver(1);
  EXPECT_TRUE(events->empty()) << "both were written by the dispatch";
  ASSERT_EQ(writer->updates.size(), 1u);
  EXPECT_EQ(writer->updates[0].port_forward_channel().window_update().add(), pfm::UPDATE_THRESHOLD)
      << "the update goes as soon as it is due";

  // The target reads nothing now: once the socket is full, the rest of a
  // chunk goes to the writer, marked with what was written, and so does the
  // chunk after it, written by the writer once the target reads again.
  std::size_t i = 2;
  while (events->empty() && i < 100000) deliver(i++);
  ASSERT_FALSE(events->empty());
  EXPECT_FALSE(sink->idle);
  deliver(i++);
  for (int round = 0; got.size() < expected.size() && round < 1000000; ++round) {
    read_target();
    settle();
  }
  EXPECT_TRUE(got == expected) << "every byte once and in order";
  EXPECT_TRUE(sink->idle);
  std::uint64_t added = 0;
  for (const auto& u : writer->updates) added += u.port_forward_channel().window_update().add();
  EXPECT_EQ(added + recv->consumed, i * pfm::READ_CHUNK) << "each chunk counts once";

  table.erase(5);  // the tunnel gone: the channel ends
  settle();
  EXPECT_TRUE(ended);
}
