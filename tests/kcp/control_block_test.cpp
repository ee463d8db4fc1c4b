// The KCP control block: its segment format, the checks on received input,
// the send limits, the parameters a connection gets, and delivery through a
// link that loses, doubles and reorders segments on simulated time.
#include "kcp/ikcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "kcp/endpoint.h"
#include "kcp_pair.h"

namespace kcp {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> segment(SegmentHeader h, std::vector<std::uint8_t> data) {
  h.len = h.len == 0 ? static_cast<std::uint32_t>(data.size()) : h.len;
  std::vector<std::uint8_t> out(IKCP_OVERHEAD);
  encode_segment_header(h, out.data());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct Block {
  IKCPCB* kcb;
  std::vector<std::vector<std::uint8_t>> sent;
  explicit Block(std::uint32_t conv, bool stream = true) : kcb(ikcp_create(conv, this)) {
    kcb->stream = stream ? 1 : 0;
    ikcp_setoutput(kcb, [](const std::uint8_t* buf, int len, IKCPCB*, void* user) {
      static_cast<Block*>(user)->sent.emplace_back(buf, buf + len);
      return 0;
    });
    ikcp_setmtu(kcb, 1200);
    ikcp_wndsize(kcb, 1024, 1024);
    ikcp_nodelay(kcb, 1, 10, 2, 1);
  }
  ~Block() { ikcp_release(kcb); }
};

TEST(KcpSegments, HeaderIsTwentyFourLittleEndianBytes) {
  std::uint8_t out[24];
  encode_segment_header({0x04030201, 81, 2, 0x0605, 0x0A090807, 0x0E0D0C0B, 0x1211100F, 0x16151413}, out);
  const std::uint8_t want[24] = {1, 2, 3, 4, 81, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 24), std::vector<std::uint8_t>(want, want + 24));
  auto back = decode_segment_header(out);
  EXPECT_EQ(back.conv, 0x04030201u);
  EXPECT_EQ(back.wnd, 0x0605);
  EXPECT_EQ(back.len, 0x16151413u);

  // What a flush puts on the wire: one PUSH with the data after the header.
  Block b(77);
  ASSERT_EQ(ikcp_send(b.kcb, reinterpret_cast<const std::uint8_t*>("abc"), 3), 3);
  ikcp_update(b.kcb, 1000);
  ASSERT_EQ(b.sent.size(), 1u);
  ASSERT_EQ(b.sent[0].size(), 27u);
  auto h = decode_segment_header(b.sent[0].data());
  EXPECT_EQ(h.conv, 77u);
  EXPECT_EQ(h.cmd, IKCP_CMD_PUSH);
  EXPECT_EQ(h.sn, 0u);
  EXPECT_EQ(h.ts, 1000u);
  EXPECT_EQ(h.len, 3u);
  EXPECT_EQ(h.wnd, 1024);
}

TEST(KcpSegments, ReceivedInputIsCheckedAgainstTheBytesLeft) {
  const SegmentHeader push{9, IKCP_CMD_PUSH, 0, 1024, 0, 0, 0, 0};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int result;
  };
  auto good = segment(push, {1, 2, 3});
  auto cut = good;
  cut.pop_back();
  auto huge = segment({9, IKCP_CMD_PUSH, 0, 1024, 0, 0, 0, 0xFFFFFFF0u}, {1});
  auto second_cut = good;
  auto tail = segment({9, IKCP_CMD_PUSH, 0, 1024, 0, 1, 0, 10}, {1, 2});
  second_cut.insert(second_cut.end(), tail.begin(), tail.end());
  const std::vector<Row> rows{
      {"empty", {}, -1},
      {"shorter than a header", std::vector<std::uint8_t>(23, 0), -1},
      {"length past the end", cut, -2},
      {"length near 4 GiB", huge, -2},
      {"second segment cut", second_cut, -2},
      {"other conversation", segment({10, IKCP_CMD_PUSH, 0, 1024, 0, 0, 0, 0}, {1}), -1},
      {"unknown command", segment({9, 80, 0, 1024, 0, 0, 0, 0}, {1}), -3},
      {"whole", good, 0},
  };
  for (const auto& row : rows) {
    Block b(9);
    ikcp_update(b.kcb, 0);
    EXPECT_EQ(ikcp_input(b.kcb, row.bytes.data(), static_cast<long>(row.bytes.size())), row.result) << row.name;
    std::uint8_t buf[64];
    int n = ikcp_recv(b.kcb, buf, sizeof buf);
    // Only whole segments deliver; the first segment of "second segment
    // cut" was whole and stays delivered.
    const bool delivers = row.result == 0 || std::string(row.name) == "second segment cut";
    EXPECT_EQ(n, delivers ? 3 : -1) << row.name;
  }
}

TEST(KcpSegments, SendCountsBytesAndRefuses128Fragments) {
  Block msg(1, false);
  std::vector<std::uint8_t> data(1176 * 128);
  EXPECT_EQ(ikcp_send(msg.kcb, data.data(), 1176 * 127), 1176 * 127);
  EXPECT_EQ(ikcp_send(msg.kcb, data.data(), 1176 * 127 + 1), -2);
  EXPECT_EQ(ikcp_send(msg.kcb, data.data(), -1), -1);
  EXPECT_EQ(ikcp_waitsnd(msg.kcb), 127);

  // Stream mode fills the last segment first.
  Block st(1);
  EXPECT_EQ(ikcp_send(st.kcb, data.data(), 1000), 1000);
  EXPECT_EQ(ikcp_send(st.kcb, data.data(), 1000), 1000);
  EXPECT_EQ(ikcp_waitsnd(st.kcb), 2);
  EXPECT_EQ(st.kcb->snd_queue.front().data.size(), 1176u);
}

// Two control blocks on simulated time, the link dropping, doubling and
// reordering a seeded share of datagrams each way.
TEST(KcpSegments, DeliversEverythingInOrderThroughALossyLink) {
  for (double loss : {0.0, 0.1, 0.3}) {
    Block a(5), b(5);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> roll(0, 1);
    std::vector<std::uint8_t> data(3 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    std::size_t queued = 0;
    std::vector<std::uint8_t> got;
    auto carry = [&](Block& from, Block& to) {
      std::deque<std::vector<std::uint8_t>> wire(from.sent.begin(), from.sent.end());
      from.sent.clear();
      while (!wire.empty()) {
        auto d = std::move(wire.front());
        wire.pop_front();
        double r = roll(rng);
        if (r < loss) continue;
        if (r < 1.5 * loss && !wire.empty()) std::swap(d, wire.front());
        ikcp_input(to.kcb, d.data(), static_cast<long>(d.size()));
        if (roll(rng) < loss / 2) ikcp_input(to.kcb, d.data(), static_cast<long>(d.size()));
      }
    };
    std::uint32_t now = 0;
    for (int tick = 0; tick < 200000 && (got.size() < data.size() || ikcp_waitsnd(a.kcb) > 0); ++tick, now += 10) {
      while (queued < data.size() && ikcp_waitsnd(a.kcb) < 2048) {
        int n = std::min<int>(149352, static_cast<int>(data.size() - queued));
        ASSERT_EQ(ikcp_send(a.kcb, data.data() + queued, n), n);
        queued += static_cast<std::size_t>(n);
      }
      ikcp_update(a.kcb, now);
      carry(a, b);
      ikcp_update(b.kcb, now);
      carry(b, a);
      std::uint8_t buf[4096];
      int n;
      while ((n = ikcp_recv(b.kcb, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(got.size(), data.size()) << "loss " << loss;
    EXPECT_TRUE(got == data) << "loss " << loss;
    EXPECT_EQ(ikcp_waitsnd(a.kcb), 0) << "loss " << loss;
  }
}

TEST(KcpConnectionParameters, FactoriesSetTheControlBlock) {
  struct Row {
    const char* name;
    ConfigFactory factory;
    std::uint32_t mtu, snd_wnd, rcv_wnd, interval, nocwnd;
  };
  const std::vector<Row> rows{
      {"default", default_config, 1200, 1024, 1024, 10, 1},
      {"congestion control", congestion_control_config, 1200, 1024, 1024, 10, 0},
      {"unset mtu and windows, interval 5",
       [](std::uint32_t conv) {
         KcpConfig c = default_config(conv);
         c.mtu.reset();
         c.snd_wnd.reset();
         c.rcv_wnd.reset();
         c.interval = 5;
         return c;
       },
       1200, 32, 128, 5, 1},
  };
  for (const auto& row : rows) {
    kcptest::KcpPair pair(0, 1);
    pair.client.set_config_factory(row.factory);
    ASSERT_TRUE(pair.open()) << row.name;
    auto kcb = pair.client.control_block_snapshot(pair.client_stream->conn_id());
    ASSERT_TRUE(kcb) << row.name;
    EXPECT_EQ(kcb->mtu, row.mtu) << row.name;
    EXPECT_EQ(kcb->mss, row.mtu - 24) << row.name;
    EXPECT_EQ(kcb->snd_wnd, row.snd_wnd) << row.name;
    EXPECT_EQ(kcb->rcv_wnd, row.rcv_wnd) << row.name;
    EXPECT_EQ(kcb->interval, row.interval) << row.name;
    EXPECT_EQ(kcb->nocwnd, static_cast<int>(row.nocwnd)) << row.name;
    EXPECT_EQ(kcb->nodelay, 1u) << row.name;
    EXPECT_EQ(kcb->fastresend, 2) << row.name;
    EXPECT_EQ(kcb->stream, 1) << row.name;
  }
}

}  // namespace
}  // namespace kcp
