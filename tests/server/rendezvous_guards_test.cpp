// The request guards and the mediators' pure rules: repeat filter, slots,
// decline throttling, relay checks, host prefixes, keep-alive arithmetic and
// the UDP registration schedule, all on a manual clock.
#include <gtest/gtest.h>

#include <limits>

#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/mediator.h"
#include "rendezvous_mediator/punch.h"
#include "server_test_util.h"

namespace servertest {
namespace {

namespace rm = rendezvous_mediator;
using namespace std::chrono_literals;
using vexo_common::SocketAddr;

class GuardsTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    clock_ = std::make_shared<vexo_common::ManualClock>();
    rm::set_mediator_clock_for_tests(clock_);
    rm::reset_repeat_filter_for_tests();
    rm::reset_decline_throttles_for_tests();
    rm::reset_offered_relay_servers_for_tests();
  }
  void TearDown() override {
    rm::set_mediator_clock_for_tests(nullptr);
    ServerEnvTest::TearDown();
  }
  std::shared_ptr<vexo_common::ManualClock> clock_;
};

TEST_F(GuardsTest, RepeatFilterDropsTheSameAddressWithin100Ms) {
  const auto a = SocketAddr::v4({10, 0, 0, 1}, 5000);
  const auto b = SocketAddr::v4({10, 0, 0, 2}, 5000);
  EXPECT_FALSE(rm::is_repeated_request(a));
  clock_->advance(50ms);
  EXPECT_TRUE(rm::is_repeated_request(a));  // repeat; the record moves to now
  clock_->advance(150ms);
  EXPECT_FALSE(rm::is_repeated_request(a));
  clock_->advance(10ms);
  EXPECT_FALSE(rm::is_repeated_request(b));  // another address resets the record
  clock_->advance(10ms);
  EXPECT_FALSE(rm::is_repeated_request(a));
  // The same address with another port is another request.
  clock_->advance(10ms);
  EXPECT_FALSE(rm::is_repeated_request(SocketAddr::v4({10, 0, 0, 1}, 5001)));
}

TEST_F(GuardsTest, SlotsAreBoundedAndComeBackWhenDropped) {
  for (auto* counter : {&rm::UDP_PUNCH_SLOTS(), &rm::TCP_PUNCH_SLOTS(), &rm::WEBRTC_ANSWER_SLOTS()}) {
    std::vector<rm::PunchSlot> held;
    for (std::size_t i = 0; i < counter->limit; ++i) {
      auto s = rm::try_take_slot(*counter);
      ASSERT_TRUE(s);
      held.push_back(std::move(*s));
    }
    EXPECT_FALSE(rm::try_take_slot(*counter)) << "slot beyond the limit " << counter->limit;
    rm::PunchSlot moved = std::move(held.back());
    held.pop_back();
    EXPECT_FALSE(rm::try_take_slot(*counter)) << "a moved slot is still held";
    moved.release();
    moved.release();  // gives back once only
    auto again = rm::try_take_slot(*counter);
    EXPECT_TRUE(again);
    again.reset();
    held.clear();
    EXPECT_EQ(counter->count.load(), 0u);
  }
}

TEST_F(GuardsTest, DeclineLinesAreThrottledAndCountTheHeldBackOnes) {
  for (int i = 0; i < 40; ++i) rm::log_punch_decline(rm::DeclineKind::Tcp);
  EXPECT_EQ(count_logged("declined a TCP punch: 32 TCP punches already in flight"), 1);
  rm::log_punch_decline(rm::DeclineKind::Udp);  // each kind has its own throttle
  EXPECT_TRUE(logged("declined a UDP punch: 32 UDP punches already in flight"));
  clock_->advance(60s);
  rm::log_punch_decline(rm::DeclineKind::Tcp);
  EXPECT_TRUE(logged("declined a TCP punch: 32 TCP punches already in flight (x40)"));
}

TEST_F(GuardsTest, RelayUuidRule) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"0b1c-AZ_9", true},           {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false},                   {"a.b", false},                {"a b", false},
      {std::string("a\0b", 3), false}, {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& [uuid, ok] : rows) {
    auto st = rm::check_relay_uuid(uuid);
    EXPECT_EQ(static_cast<bool>(st), ok) << uuid;
    if (!ok) {
      EXPECT_EQ(st.error(), "invalid relay uuid (length " + std::to_string(uuid.size()) + ")");
    }
  }
}

TEST_F(GuardsTest, OnlyOfferedOrOwnRelayServersAreAccepted) {
  const std::string rendezvous = "rs.example.net:21116";
  rm::remember_relay_server("relay.example.net", clock_->now());
  clock_->advance(300s);
  EXPECT_TRUE(rm::check_offered_relay_server("relay.example.net", rendezvous));
  EXPECT_TRUE(rm::check_offered_relay_server("relay.example.net:21117", rendezvous));
  EXPECT_FALSE(rm::check_offered_relay_server("relay.example.net:9999", rendezvous));
  clock_->advance(300s);  // 600 s after the offer
  auto st = rm::check_offered_relay_server("relay.example.net", rendezvous);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "relay server relay.example.net was not offered by this peer");
  // The relay server this machine uses itself: the one next to its rendezvous
  // server, or the "relay-server" option.
  EXPECT_TRUE(rm::check_offered_relay_server("rs.example.net:21117", rendezvous));
  cfg::Config::set_option("relay-server", "own.example.net");
  EXPECT_TRUE(rm::check_offered_relay_server("own.example.net", rendezvous));
  EXPECT_TRUE(rm::check_offered_relay_server("own.example.net:21117", rendezvous));
  EXPECT_FALSE(rm::check_offered_relay_server("rs.example.net:21117", rendezvous));

  // Only the last 32 offers are kept.
  for (int i = 0; i < 40; ++i) rm::remember_relay_server("r" + std::to_string(i) + ".example", clock_->now());
  EXPECT_FALSE(rm::check_offered_relay_server("r7.example", rendezvous));
  EXPECT_TRUE(rm::check_offered_relay_server("r8.example", rendezvous));
  EXPECT_TRUE(rm::check_offered_relay_server("r39.example", rendezvous));
}

TEST(MediatorRules, HostPrefix) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"rs.example.net:21116", "rs"},       {"192.168.1.5:21116", "192.168.1.5:21116"},
      {"localhost:21116", "localhost:21116"}, {"-5.example", "-5.example"},
      {"+7.example", "+7.example"},         {"99999999999.example", "99999999999"},
      {".example", ""},
  };
  for (const auto& [host, want] : rows) EXPECT_EQ(rm::get_host_prefix(host), want) << host;
}

TEST(MediatorRules, KeepAliveArithmeticHasNoOverflow) {
  EXPECT_FALSE(rm::keep_alive_expired(rm::DEFAULT_KEEP_ALIVE_MS, 90000));
  EXPECT_TRUE(rm::keep_alive_expired(rm::DEFAULT_KEEP_ALIVE_MS, 90001));
  EXPECT_EQ(rm::next_keep_alive_ms(60000, 30), 30000);
  EXPECT_EQ(rm::next_keep_alive_ms(60000, 0), 60000);
  EXPECT_EQ(rm::next_keep_alive_ms(60000, -5), 60000);
  const std::int64_t huge = rm::next_keep_alive_ms(60000, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(huge, 2147483647000);
  // A huge server value means a long, not a negative, limit.
  EXPECT_FALSE(rm::keep_alive_expired(huge, 90001));
  EXPECT_TRUE(rm::keep_alive_expired(huge, huge * 3 / 2 + 1));
}

TEST(MediatorRules, TcpPunchPauses) {
  const std::vector<int> want = {150, 225, 338, 506, 759, 1139, 1709, 2000, 2000};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(rm::punch_pause(static_cast<int>(i)).count(), want[i], 1) << i;
  }
}

// Default server silent: registrations at 0, 3, 9, 18, 30, 45, 63 s; the
// latency is reported 0 at the 2nd and 3rd failure and -1 from the 4th; the
// socket is renewed at the first failure more than 60 s after it was made.
TEST(UdpSchedule, SilentServerBacksOff) {
  for (bool custom : {false, true}) {
    SCOPED_TRACE(custom);
    vexo_common::ManualClock clock;
    const auto t0 = clock.now();
    rm::UdpRegistration reg;
    reg.socket_time = t0;
    std::vector<int> sent_at, reported_zero_at, reported_failed_at, renewed_at;
    for (int s = 0; s <= 70; ++s) {
      const auto now = t0 + std::chrono::seconds(s);
      auto out = reg.on_tick(now, custom);
      if (out.report_latency == 0) reported_zero_at.push_back(s);
      if (out.report_latency == -1) reported_failed_at.push_back(s);
      if (out.renew_socket) renewed_at.push_back(s);
      if (out.action == rm::UdpRegistration::Action::Register) {
        sent_at.push_back(s);
        reg.registered(now);
      }
    }
    if (!custom) {
      EXPECT_EQ(sent_at, (std::vector<int>{0, 3, 9, 18, 30, 45, 63}));
      EXPECT_EQ(reported_zero_at, (std::vector<int>{9, 18}));
      EXPECT_EQ(reported_failed_at, (std::vector<int>{30, 45, 63}));
      EXPECT_EQ(renewed_at, (std::vector<int>{63}));
    } else {
      ASSERT_GE(sent_at.size(), 20u);  // every 3 s
      for (std::size_t i = 1; i < sent_at.size(); ++i) EXPECT_EQ(sent_at[i] - sent_at[i - 1], 3);
      EXPECT_EQ(renewed_at, (std::vector<int>{63}));
    }
  }
}

TEST(UdpSchedule, AnswersAreAveragedAndReportedPastTheThreshold) {
  vexo_common::ManualClock clock;
  rm::UdpRegistration reg;
  auto t = clock.now();
  ASSERT_EQ(reg.on_tick(t, false).action, rm::UdpRegistration::Action::Register);
  reg.registered(t);
  EXPECT_EQ(reg.on_response(t + 40ms), 40000);
  EXPECT_EQ(reg.reg_timeout_ms, 3000);
  // Not due again until 15 s after the answer.
  EXPECT_EQ(reg.on_tick(t + 14s, false).action, rm::UdpRegistration::Action::None);
  t += 16s;
  ASSERT_EQ(reg.on_tick(t, false).action, rm::UdpRegistration::Action::Register);
  reg.registered(t);
  EXPECT_EQ(reg.on_response(t + 100ms), std::nullopt);  // 41999 is within the threshold
  EXPECT_EQ(reg.latency_us, 41999);
  // An answer with nothing pending counts as a zero sample.
  EXPECT_EQ(reg.on_response(t + 200ms), std::nullopt);
  EXPECT_EQ(reg.latency_us, 41999 * 29 / 30);
  // An answer after more than a second resets the counters but gives no sample.
  t += 20s;
  reg.registered(t);
  reg.fails = 2;
  EXPECT_EQ(reg.on_response(t + 1500ms), std::nullopt);
  EXPECT_EQ(reg.fails, 0);
  EXPECT_EQ(reg.latency_us, 41999 * 29 / 30);
}

}  // namespace
}  // namespace servertest
