// Two endpoints over real loopback UDP through the lossy relay.
#include <gtest/gtest.h>

#include "kcp_pair.h"
#include "vexo_common/tcp.h"

namespace kcptest {
namespace {

using vexo_common::Task;

constexpr std::uint64_t kTotal = 64ull << 20;

Task<void> write_pattern(kcp::KcpStream& s, std::uint32_t seed, std::uint64_t total, bool& done) {
  std::vector<std::uint8_t> chunk(64 << 10);
  for (std::uint64_t off = 0; off < total; off += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(seed, off + i);
    auto r = co_await s.write(chunk);
    if (!r) break;
  }
  s.shutdown();
  done = true;
}

// Reads to the end of data; counts bytes and the first mismatch.
Task<void> read_pattern(kcp::KcpStream& s, std::uint32_t seed, std::uint64_t& got, std::uint64_t& bad_at,
                        bool& ended) {
  std::vector<std::uint8_t> buf(50000);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r || *r == 0) break;
    for (std::size_t i = 0; i < *r; ++i)
      if (buf[i] != pattern(seed, got + i) && bad_at == UINT64_MAX) bad_at = got + i;
    got += *r;
  }
  ended = true;
}

class KcpTransfer : public ::testing::TestWithParam<double> {};

TEST_P(KcpTransfer, MovesSixtyFourMebibytesEachWayByteExactThenEnds) {
  KcpPair pair(GetParam(), 1234);
  ASSERT_TRUE(pair.open({'h', 'i'}));
  EXPECT_EQ(pair.server_stream->conn_data(), (kcp::Bytes{'h', 'i'}));

  bool wrote_c = false, wrote_s = false, end_c = false, end_s = false;
  std::uint64_t got_c = 0, got_s = 0, bad_c = UINT64_MAX, bad_s = UINT64_MAX;
  asio::co_spawn(pair.io, write_pattern(*pair.client_stream, 1, kTotal, wrote_c), asio::detached);
  asio::co_spawn(pair.io, write_pattern(*pair.server_stream, 2, kTotal, wrote_s), asio::detached);
  asio::co_spawn(pair.io, read_pattern(*pair.server_stream, 1, got_s, bad_s, end_s), asio::detached);
  asio::co_spawn(pair.io, read_pattern(*pair.client_stream, 2, got_c, bad_c, end_c), asio::detached);
  // Each side's shutdown sends FIN once its data was acknowledged; the other
  // side's reader then sees the end of data.
  ASSERT_TRUE(pair.run_until([&] { return end_c && end_s; }))
      << "server got " << got_s << ", client got " << got_c;
  EXPECT_TRUE(wrote_c && wrote_s);
  EXPECT_EQ(got_s, kTotal);
  EXPECT_EQ(got_c, kTotal);
  EXPECT_EQ(bad_s, UINT64_MAX);
  EXPECT_EQ(bad_c, UINT64_MAX);
  if (GetParam() > 0) {
    EXPECT_GT(pair.relay.dropped(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpTransfer, ::testing::Values(0.0, 0.02, 0.10),
                         [](const auto& info) { return "Percent" + std::to_string(int(info.param * 100)); });

}  // namespace
}  // namespace kcptest
