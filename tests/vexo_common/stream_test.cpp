// The message stream between two processes: this test accepts, a helper
// process (stream_peer) connects, and both seal with keys derived on each
// side from the same key exchange. Also the time-out idiom the streams use.
#include "vexo_common/stream.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "coro_assert.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/secure.h"
#include "vexo_common/tcp.h"

using namespace vexo_common;
using stream::Bytes;

namespace {

Bytes stream_bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& b) {
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}

Bytes stream_random_bytes(std::size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

// One accepted connection from a stream_peer process in `mode`, keyed as the
// accepting side after the peer's first (plain) frame.
class PeerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    shared_ = stream_random_bytes(32);
    t_.initiator_public_key = stream_random_bytes(32);
    t_.acceptor_public_key = stream_random_bytes(32);
    t_.offered_version = 1;
    t_.chosen_version = 1;
  }

  // Starts the peer and hands the keyed stream to `body`.
  template <class Body>
  testsupport::ProcessResult with_peer(const std::string& mode, Body body) {
    std::unique_ptr<testsupport::Child> child;
    async_util::block_on(io_, [&]() -> Task<void> {
      auto listener = co_await tcp::new_listener(SocketAddr::v4({127, 0, 0, 1}, 0), false);
      CO_ASSERT_OK(listener);
      const auto port = listener->local_endpoint().port();
      child = std::make_unique<testsupport::Child>(std::vector<std::string>{
          testsupport::build_path("tests/vexo_common/stream_peer").string(), mode, std::to_string(port),
          hex(shared_), hex(t_.initiator_public_key), hex(t_.acceptor_public_key)});
      // A guard against a peer that never comes, not a measurement.
      auto accepted = co_await async_util::run_with_timeout(30000, tcp::accept(*listener));
      CO_ASSERT_OK(accepted);
      auto s = std::move(*accepted);
      auto hello = co_await s.next();
      CO_ASSERT_MESSAGE(hello);
      EXPECT_EQ(**hello, stream_bytes_of("hello"));
      auto key = secure::SecretKey::from_bytes(shared_);
      CO_ASSERT_OK(key);
      CO_ASSERT_OK(s.set_key(std::move(*key), false, t_));
      s.reset_message_limits();
      co_await body(s);
    }());
    if (!child) return {};
    return child->wait();
  }

  asio::io_context io_;
  Bytes shared_;
  secure::KeyExchangeTranscript t_;
};

}  // namespace

TEST_F(PeerProcess, ExchangesSealedMessagesWithAnotherProcess) {
  auto result = with_peer("echo", [](stream::Stream& s) -> Task<void> {
    const std::vector<Bytes> messages = {stream_bytes_of("first"), Bytes{}, Bytes(100'000, 0xAB),
                                         stream_bytes_of("last")};
    for (const auto& m : messages) {
      CO_ASSERT_OK(co_await s.send_bytes(m));
      auto reply = co_await s.next();
      CO_ASSERT_MESSAGE(reply);
      Bytes expect = stream_bytes_of("echo:");
      expect.insert(expect.end(), m.begin(), m.end());
      EXPECT_EQ(**reply, expect);
    }
    s.close();
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "closed\n");
}

TEST_F(PeerProcess, TamperedFrameIsDetectedAndClosesTheStream) {
  auto result = with_peer("tamper", [](stream::Stream& s) -> Task<void> {
    auto first = co_await s.next();
    CO_ASSERT_MESSAGE(first);
    EXPECT_EQ(**first, stream_bytes_of("first"));
    auto second = co_await s.next();
    CO_ASSERT(!second.ok());
    EXPECT_EQ(second.error(), "decryption error");
    auto after = co_await s.next();
    CO_ASSERT_OK(after);
    EXPECT_FALSE(after->has_value());
  });
  // The peer saw the connection end.
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "closed\n");
}

TEST(RunWithTimeout, ResultOrDeadlineElapsed) {
  asio::io_context io;
  auto never = []() -> Task<Result<int>> {
    co_await async_util::sleep_ms(24ull * 3600 * 1000);
    co_return 1;
  };
  auto now = []() -> Task<Result<int>> { co_return 7; };
  auto fails = []() -> Task<Result<int>> { co_return Err("own error"); };

  auto r = async_util::block_on(io, async_util::run_with_timeout(1, never()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "deadline has elapsed");
  EXPECT_TRUE(async_util::is_deadline_elapsed(r));

  // A bound of 0 still gives the result of an operation that is ready at once.
  r = async_util::block_on(io, async_util::run_with_timeout(0, now()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  r = async_util::block_on(io, async_util::run_with_timeout(1000, fails()));
  EXPECT_EQ(r.error(), "own error");

  // A bound too large for the clock is far away, not an overflow.
  const auto far = async_util::deadline_after(~0ull);
  EXPECT_GT(far, std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 29));
}
