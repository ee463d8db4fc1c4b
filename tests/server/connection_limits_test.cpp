// Failure limits per address and IPv6 prefix, and the process-wide
// connection registries.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "server/connection/connection_policy.h"
#include "server/connection/connection_registry.h"
#include "server/connection/login_failure_check.h"
#include "server/connection/switch_sides.h"
#include "server/services/cursor_service.h"
#include "server/services/host_context.h"
#include "server/services/input_service.h"
#include "server_test_util.h"

namespace servertest {
namespace {

namespace lfc = server::login_failure_check;
namespace cn = server::connection;

// The failure tables are process-wide and outlive a test, so they are cleared on both sides of
// each one. Minutes are plain numbers handed in by the tests; no clock is involved.
class FailureLimits : public ::testing::Test {
 protected:
  void SetUp() override { lfc::clear_for_tests(); }
  void TearDown() override { lfc::clear_for_tests(); }

  // One failed attempt; returns the refusal text when blocked.
  std::optional<std::string> fail(const std::string& ip, std::int32_t minute, std::size_t table = 0) {
    // The check already counts the attempt by reserving a place in the records. Settling with
    // false lets that reservation stand as a failure, while a blocked check leaves nothing to
    // settle.
    auto c = lfc::check_and_reserve(table, ip, minute);
    if (auto* b = std::get_if<lfc::Blocked>(&c)) return b->text;
    lfc::settle(table, ip, std::get<lfc::Allowed>(c), false);
    return std::nullopt;
  }
};

// Two limits apply to one address: seven failures within a minute, and a total that carries over
// from minute to minute.
TEST_F(FailureLimits, PerMinuteAndTotalPerAddress) {
  const std::string ip = "198.51.100.7";
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fail(ip, 100), std::nullopt) << i;
  EXPECT_EQ(fail(ip, 100), "Please try 1 minute later");
  // The fields are the minute, the failures in that minute and the total.
  EXPECT_EQ(lfc::record_of(0, ip), (lfc::FailureRecord{100, 7, 7}));  // a blocked attempt is not counted
  EXPECT_EQ(fail(ip, 101), std::nullopt);
  // A new minute restarts the middle count at 1, while the total goes on from 7 to 8.
  EXPECT_EQ(lfc::record_of(0, ip), (lfc::FailureRecord{101, 1, 8}));
  // One failure per minute stays clear of the minute limit, so only the total grows, from 8 to 31.
  // The attempt made at a total of 30 still passes; at 31 the address is blocked, and the jump to
  // minute 500 does not lift that.
  for (int m = 102; lfc::record_of(0, ip).total < 31; ++m) (void)fail(ip, m);
  EXPECT_EQ(fail(ip, 500), "Too many wrong attempts");
  // IPv4 has no prefix keys; the tables are independent.
  EXPECT_EQ(lfc::login_failure_keys(ip), std::vector<std::string>{ip});
  EXPECT_EQ(fail(ip, 500, 1), std::nullopt);
}

TEST_F(FailureLimits, Ipv6PrefixKeys) {
  // A /56 keeps only the upper eight bits of the fourth group. Here that group is 0x0002, so those
  // bits are zero and the /56 text looks like the /48 one apart from its length.
  EXPECT_EQ(lfc::ipv6_prefixes("2001:db8:1:2:3:4:5:6"),
            (std::array<std::string, 3>{"2001:db8:1:2::/64", "2001:db8:1::/56", "2001:db8:1::/48"}));
  // The zone stays in the key of the address itself but is dropped from the prefix keys.
  EXPECT_EQ(lfc::login_failure_keys("fe80::1%eth0"),
            (std::vector<std::string>{"fe80::1%eth0", "fe80::/64", "fe80::/56", "fe80::/48"}));
  // An IPv4-mapped address counts as IPv6. Its ffff and IPv4 parts lie beyond the first 64 bits,
  // so every mapped address shares these three prefixes.
  EXPECT_EQ(lfc::ipv6_prefixes("::ffff:192.168.1.5"), (std::array<std::string, 3>{"::/64", "::/56", "::/48"}));
  EXPECT_FALSE(lfc::ipv6_prefixes("192.168.1.5"));
  EXPECT_FALSE(lfc::ipv6_prefixes("host.example"));

  // 61 failures from many addresses of one /64 block a fresh address there.
  for (int i = 1; i <= 61; ++i) EXPECT_EQ(fail("2001:db8:1:2::" + std::to_string(i), i), std::nullopt);
  EXPECT_EQ(fail("2001:db8:1:2::ffff", 70), "Too many wrong attempts for IPv6 prefix /64");
  // The /56 and /48 records also hold the 61 failures by now, yet this address passes: that number
  // fills a /64 but not the wider prefixes.
  EXPECT_EQ(fail("2001:db8:1:3::1", 70), std::nullopt);  // another /64 of the same /56
}

// What a success clears depends on whether the address had failures of its own when the check ran.
TEST_F(FailureLimits, SuccessForgetsOnlyWhatTheCheckSaw) {
  const std::string v6 = "2001:db8::9";
  (void)fail("2001:db8::1", 5);  // a prefix record from a neighbour
  auto c = lfc::check_and_reserve(0, v6, 6);
  lfc::settle(0, v6, std::get<lfc::Allowed>(c), true);
  // No record of its own before: the reservation is taken back and the
  // prefix keeps the neighbour's failure.
  EXPECT_EQ(lfc::record_of(0, v6), lfc::FailureRecord{});
  EXPECT_EQ(lfc::record_of(0, "2001:db8::/64").total, 1);

  (void)fail(v6, 7);
  // This time the check finds an earlier failure of the address itself. The success then clears
  // its record and the whole /64 record, including the neighbour's failure that the first success
  // had left in place.
  c = lfc::check_and_reserve(0, v6, 7);
  lfc::settle(0, v6, std::get<lfc::Allowed>(c), true);
  EXPECT_EQ(lfc::record_of(0, v6), lfc::FailureRecord{});
  EXPECT_EQ(lfc::record_of(0, "2001:db8::/64"), lfc::FailureRecord{});
}

TEST_F(FailureLimits, ConcurrentAttemptsCannotAllPassTheCheck) {
  // Twenty attempts from one address check at the same moment; only seven
  // may go on in that minute, however they interleave.
  constexpr int kThreads = 20;
  std::barrier sync(kThreads);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // The barrier lets the threads go together, so that checks overlap before any result is
      // settled. A check that only read the count could let all twenty through; reserving during
      // the check is what holds them to seven.
      sync.arrive_and_wait();
      auto c = lfc::check_and_reserve(0, "203.0.113.1", 42);
      if (auto* a = std::get_if<lfc::Allowed>(&c)) {
        ++allowed;
        lfc::settle(0, "203.0.113.1", *a, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 7);
  // The thirteen refused attempts leave no trace in the total.
  EXPECT_EQ(lfc::record_of(0, "203.0.113.1").total, 7);
}

TEST_F(FailureLimits, ExpiryOfTheAllowListTable) {
  (void)fail("192.0.2.1", 10, 2);
  // The last two arguments are the current minute and the age at which a record goes. The failure
  // is from minute 10, so at 19 it is nine minutes old and stays; at 20 it is ten and goes.
  lfc::expire(2, "192.0.2.1", 19, 10);
  EXPECT_EQ(lfc::record_of(2, "192.0.2.1").total, 1);
  lfc::expire(2, "192.0.2.1", 20, 10);
  EXPECT_EQ(lfc::record_of(2, "192.0.2.1").total, 0);

  // A matching ID takes its reservation back: the records are as they were,
  // minute included, so they still expire ten minutes after the failure.
  const std::string v6 = "2001:db8::7";
  (void)fail(v6, 30, 2);
  auto c = lfc::check_and_reserve(2, v6, 35);
  lfc::release(2, v6, std::get<lfc::Allowed>(c));
  EXPECT_EQ(lfc::record_of(2, v6), (lfc::FailureRecord{30, 1, 1}));
  EXPECT_EQ(lfc::record_of(2, "2001:db8::/48"), (lfc::FailureRecord{30, 1, 1}));
  // Had the released check left its minute 35 behind, the records would be only five minutes old
  // here and would stay. Expiring the address also expires its prefix records, as the /48 shows.
  lfc::expire(2, v6, 40, 10);
  EXPECT_EQ(lfc::record_of(2, v6).total, 0);
  EXPECT_EQ(lfc::record_of(2, "2001:db8::/48").total, 0);
}

// These registries are process-wide as well, so entries left by one test would change the counts
// and answers of the next.
class Registries : public ::testing::Test {
 protected:
  void SetUp() override { cn::clear_registries_for_tests(); }
  void TearDown() override { cn::clear_registries_for_tests(); }
  // Puts the entry straight into the registry under its lock, with no guard, so nothing takes it
  // out again unless the test makes a guard for that id.
  static void authorize(std::int32_t id, cn::ConnType type, const cn::SessionKey& key) {
    auto& a = cn::AUTHORIZED_CONNECTIONS();
    std::lock_guard lk(a.lock);
    a.value.push_back(cn::AuthorizedConnection{key, {}, id, type, false});
  }
  static void add_recent(const cn::SessionKey& key) {
    auto& r = cn::RECENT_SESSIONS();
    std::lock_guard lk(r.lock);
    r.value[key].last_activity = std::make_shared<cn::SharedInstant>();
  }
  static bool has_recent(const cn::SessionKey& key) {
    auto& r = cn::RECENT_SESSIONS();
    std::lock_guard lk(r.lock);
    return r.value.contains(key);
  }
};

TEST_F(Registries, RecentSessionStaysWhileItsDesktopSessionLives) {
  const cn::SessionKey key{"peer", "name", 7};
  add_recent(key);
  authorize(5, cn::ConnType::Remote, key);
  authorize(6, cn::ConnType::FileTransfer, key);
  // The file transfer shares its key with remote connection 5, so its end must not drop the recent
  // session. Once 5 ends, no other remote connection holds the key and the entry goes.
  cn::remove_recent_session(6, key);
  EXPECT_TRUE(has_recent(key));
  cn::remove_recent_session(5, key);
  EXPECT_FALSE(has_recent(key));
}

TEST_F(Registries, GuardsAndRemoteModify) {
  EXPECT_EQ(cn::control_permissions_remote_modify(), std::nullopt);
  jqb::ControlPermissions on, off;
  // Bits 22 and 23 form one two-bit state: 2 allows remote modification and 1 forbids it.
  on.set_permissions(2ull << 22);
  off.set_permissions(1ull << 22);
  {
    auto live = cn::register_live_connection(3);
    auto live2 = cn::register_live_connection(4);
    auto g1 = cn::register_control_permissions(3, on);
    EXPECT_EQ(cn::control_permissions_remote_modify(), true);
    auto g2 = cn::register_control_permissions(4, off);
    // One controller that forbids outweighs another that allows.
    EXPECT_EQ(cn::control_permissions_remote_modify(), false);
    // Without permissions there is nothing to register, so the guard comes back empty.
    auto none = cn::register_control_permissions(5, std::nullopt);
    EXPECT_FALSE(none.present());
    EXPECT_EQ(cn::ACTIVE_CONN_IDS().value, (std::vector<std::int32_t>{3, 4}));
  }
  EXPECT_TRUE(cn::ACTIVE_CONN_IDS().value.empty());
  EXPECT_TRUE(cn::CONTROL_PERMISSION_OVERRIDES().value.empty());
}

TEST_F(Registries, SwitchSidesTokenWorksOnceAndFor10Seconds) {
  vexo_common::ManualClock clock;
  const std::string uuid = "6f1c1d9e-2b7a-4c1e-9d3f-0a1b2c3d4e5f";
  EXPECT_FALSE(cn::check_switch_sides_uuid(uuid, false, "peer", clock));
  cn::record_switch_sides_uuid("peer", uuid, clock);
  // A failed attempt with the wrong peer does not use the token up, even though it asks to; the
  // right peer still finds it below.
  EXPECT_FALSE(cn::check_switch_sides_uuid(uuid, true, "other", clock));
  EXPECT_FALSE(cn::check_switch_sides_uuid("00000000-0000-0000-0000-000000000000", true, "peer", clock));
  EXPECT_TRUE(cn::check_switch_sides_uuid(uuid, false, "peer", clock));  // a look does not use it
  EXPECT_TRUE(cn::check_switch_sides_uuid(uuid, false, "peer", clock));
  EXPECT_TRUE(cn::check_switch_sides_uuid(uuid, true, "peer", clock));
  EXPECT_FALSE(cn::check_switch_sides_uuid(uuid, true, "peer", clock));
  EXPECT_FALSE(cn::check_switch_sides_uuid(uuid, false, "peer", clock));

  cn::record_switch_sides_uuid("late", uuid, clock);
  // The ten seconds run from the second recording. At 9999 ms the token still works, and at
  // exactly 10000 ms it is refused.
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_TRUE(cn::check_switch_sides_uuid(uuid, false, "late", clock));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(cn::check_switch_sides_uuid(uuid, true, "late", clock));
  EXPECT_TRUE(cn::SWITCH_SIDES_UUIDS().value.empty());  // expired entries are gone
}

TEST_F(Registries, RemoteModifyFollowsTheLiveControllers) {
  auto perms = [](unsigned state) {
    jqb::ControlPermissions p;
    p.set_permissions(std::uint64_t(state) << 22 | 2u);  // keyboard allowed too: only bits 22-23 count
    return p;
  };
  struct Case {
    std::vector<unsigned> states;
    std::optional<bool> want;
  };
  // States 0 and 3 express no opinion: {3, 2} follows the 2, and {0, 3} yields no answer at all. A
  // 1 forbids in either position, so the order of registration does not matter.
  const Case cases[] = {
      {{2, 1}, false}, {{1, 2}, false}, {{2, 0}, true}, {{3, 2}, true}, {{0, 3}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The guards live for one case only; their destruction empties the registry before the next
    // case registers the same ids.
    std::vector<cn::ControlPermissionsGuard> guards;
    guards.reserve(c.states.size());
    for (std::size_t i = 0; i < c.states.size(); ++i)
      guards.push_back(cn::register_control_permissions(std::int32_t(i + 1), perms(c.states[i])));
    EXPECT_EQ(cn::control_permissions_remote_modify(), c.want) << testing::PrintToString(c.states);
  }
  // Releasing one controller leaves the others' say; an id registered twice
  // goes with its first release.
  auto five = cn::register_control_permissions(5, perms(1));
  auto seven = cn::register_control_permissions(7, perms(2));
  auto five_again = cn::register_control_permissions(5, perms(1));
  EXPECT_EQ(cn::control_permissions_remote_modify(), false);
  // Removal goes by connection id, so this takes out both entries of 5 and leaves only the
  // allowing 7. The later release of five_again finds nothing to remove.
  five.release();
  EXPECT_EQ(cn::control_permissions_remote_modify(), true);
  ASSERT_EQ(cn::CONTROL_PERMISSION_OVERRIDES().get().size(), 1u);
  EXPECT_EQ(cn::CONTROL_PERMISSION_OVERRIDES().get()[0].conn_id, 7);
  five_again.release();
  seven.release();
  EXPECT_EQ(cn::control_permissions_remote_modify(), std::nullopt);
}

// The hook stays registered after its test, so it reaches the test's local vector through this
// pointer and does nothing while it is null.
std::vector<cn::ConnType>* g_restored = nullptr;

TEST_F(Registries, AuthorizedReleaseCountsWakeLockAndRestoresAfterTheLastDesktop) {
  std::vector<cn::ConnType> restored;
  g_restored = &restored;
  // The static initializer runs once per process, so repeating the test does not add a second hook
  // that would record each restore twice.
  static const bool hooked = [] {
    cn::add_last_remote_session_hook([](cn::ConnType k) {
      if (g_restored) g_restored->push_back(k);
    });
    return true;
  }();
  (void)hooked;
  const cn::SessionKey key{"p", "n", 1};
  authorize(1, cn::ConnType::Remote, key);
  authorize(2, cn::ConnType::Remote, key);
  authorize(3, cn::ConnType::PortForward, key);
  cn::update_wake_lock_count();
  // The first number counts all authorized connections, the second only the remote ones; the port
  // forward is in the first alone.
  EXPECT_EQ(cn::WAKE_LOCK_SENDER().counts, (std::pair<std::size_t, std::size_t>{3, 2}));
  // The local pointer poller serves the remote sessions: it stops with the last.
  auto& polling = server::cursor_service::POINTER_POLL_RUNNING();
  polling.store(true);
  {
    auto host = std::make_shared<server::HostContext>();
    cn::AuthorizedConnGuard g1(1, cn::ConnType::Remote, host);
    cn::AuthorizedConnGuard g2(2, cn::ConnType::Remote, host);
    cn::AuthorizedConnGuard none;
    server::input_service::set_relative_mouse_mode(1, true);
    server::input_service::set_relative_mouse_mode(2, true);
    none.release();
    g1.release();
    g1.release();  // once only
    EXPECT_TRUE(restored.empty());
    // The released connection's relative mouse mode goes with it, the other's stays.
    EXPECT_EQ(server::input_service::RELATIVE_MOUSE_CONNS().get(), (std::set<std::int32_t>{2}));
    EXPECT_TRUE(polling.load());
  }
  // The second guard's destructor ended the last remote session, which runs the hook exactly once.
  EXPECT_EQ(restored, std::vector<cn::ConnType>{cn::ConnType::Remote});
  EXPECT_FALSE(polling.load());
  // Connection 3 never had a guard, so it is still counted.
  EXPECT_EQ(cn::WAKE_LOCK_SENDER().counts, (std::pair<std::size_t, std::size_t>{1, 0}));
  g_restored = nullptr;
}

}  // namespace
}  // namespace servertest
