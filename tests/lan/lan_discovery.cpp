// LAN discovery: the id check, the answer's host name, the merge of answers,
// and whole runs against the real listener.
#include "lan/lan.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "config_test_fixture.h"
#include "test_support.h"
#include "vexo_common/config.h"

namespace {

using vexo_common::config::DiscoveryPeer;
using vexo_common::config::LanPeers;
using namespace std::chrono_literals;

TEST(LanPeerIds, ValidityTable) {
  struct Row {
    std::string id;
    bool valid;
  };
  const std::vector<Row> rows{
      {"123456789", true},           {"a:b-c_d.e", true},        {"", false},
      {std::string(253, 'a'), true}, {std::string(254, 'a'), false}, {"a b", false},
      {"a\tb", false},               {"a\xC2\xA0" "b", false},   {"a*b", false},
      {"a|b", false},                {"a/b", false},             {"a\"b", false},
      {"a\x7F", false},              {"a\xC2\x85", false},       {"\xE2\x80\x83", false},
      {"\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& r : rows) EXPECT_EQ(lan::is_valid_peer_id(r.id), r.valid) << r.id;
}

TEST(LanAnswer, HostNameRules) {
  struct Row {
    std::optional<std::string> raw;
    std::string want;
  };
  for (const auto& r : std::vector<Row>{{"Desk-PC", "desk-pc"}, {"LocalHost", "unknown"}, {std::nullopt, "unknown"},
                                        {std::string("bad\xFF"), "unknown"}, {"\xC3\x89" "COLE", "\xC3\x89" "cole"}})
    EXPECT_EQ(lan::answer_hostname(r.raw), r.want) << r.raw.value_or("<none>");
}

TEST(LanMerge, AnswersOfARun) {
  std::vector<DiscoveryPeer> list{
      {"1", "alice", "h", "Linux", false, {{"10.0.0.9", "old"}}},
      {"1", "bob", "h", "Linux", false, {}},
      {"2", "carol", "h", "Linux", false, {}},
  };
  std::set<std::string> seen;
  // First answer of "1"/alice: replaces the stored entry, old pairs dropped.
  lan::merge_answer(list, seen, {"1", "alice", "h", "Linux", true, {{"10.0.0.1", "m1"}}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ip_mac, (std::map<std::string, std::string>{{"10.0.0.1", "m1"}}));
  // The same peer through another interface: one entry with both addresses;
  // for an address in both the earlier answer's MAC stays.
  lan::merge_answer(list, seen, {"1", "alice", "h", "Linux", true, {{"192.168.0.1", "m2"}, {"10.0.0.1", "new"}}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ip_mac, (std::map<std::string, std::string>{{"10.0.0.1", "m1"}, {"192.168.0.1", "m2"}}));
  // Same id, another user: a new entry; bob's stays.
  lan::merge_answer(list, seen, {"2", "dave", "h", "Linux", true, {}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].username, "dave");
  EXPECT_EQ(list[1].username, "alice");
  EXPECT_EQ(list[2].username, "bob");
  EXPECT_EQ(list[3].username, "carol");
}

// Answers from the link are not trusted to be few: a flood of new IDs, or
// of one ID from ever new addresses, leaves a bounded list.
TEST(LanMerge, AFloodOfAnswersIsBounded) {
  std::vector<DiscoveryPeer> list{{"old", "u", "h", "Linux", false, {}}};
  std::set<std::string> seen;
  for (std::size_t i = 0; i < lan::MAX_LAN_PEERS + 10; ++i) {
    const bool taken = lan::merge_answer(list, seen, {"id" + std::to_string(i), "", "h", "Linux", true, {}});
    EXPECT_EQ(taken, i < lan::MAX_LAN_PEERS) << i;
  }
  EXPECT_EQ(list.size(), lan::MAX_LAN_PEERS);
  EXPECT_EQ(seen.size(), lan::MAX_LAN_PEERS);
  EXPECT_EQ(list.front().id, "id" + std::to_string(lan::MAX_LAN_PEERS - 1));
  EXPECT_EQ(list.back().id, "id0");  // the stored peer heard least recently went first
  // An ID the run has heard still gets through.
  for (std::size_t i = 0; i < lan::MAX_LAN_PEER_ADDRESSES + 10; ++i) {
    EXPECT_TRUE(lan::merge_answer(list, seen, {"id0", "", "h", "Linux", true, {{"10.1.0." + std::to_string(i), "m"}}}));
  }
  EXPECT_EQ(list.size(), lan::MAX_LAN_PEERS);
  EXPECT_EQ(list.front().id, "id0");
  EXPECT_EQ(list.front().ip_mac.size(), lan::MAX_LAN_PEER_ADDRESSES);
  EXPECT_TRUE(list.front().ip_mac.contains("10.1.0." + std::to_string(lan::MAX_LAN_PEER_ADDRESSES + 9)));
}

// The whole run happens in a freshly started helper program (see
// lan_run_child.cpp) with a network namespace of its own, so no ping leaves
// this machine's namespace; it shares this test's $HOME, hence its settings
// and the stored list.
class LanDiscoveryRun : public cfgtest::ConfigTest {};

TEST_F(LanDiscoveryRun, TheListenerAnswersOnlyWhenEnabledAndOwnOrInvalidAnswersAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  struct Row {
    const char* name;
    const char* enable;
    const char* details;
    bool stored;        // the listener's answer ends up in the list
    const char* id = nullptr;  // the ID the listener answers with, when not the made one
  };
  const Row rows[] = {
      {"default options: no answer", nullptr, nullptr, false},
      {"enabled: answered and stored", "Y", nullptr, true},
      {"enabled with details: answered and stored", "Y", "Y", true},
      {"enabled, an answer with an invalid ID: skipped", "Y", nullptr, false, "not an id"},
  };
  // The helper reads the ID from the stored settings (with this test's
  // machine id, which encrypts it): make it now.
  const std::string own_id = vexo_common::config::Config::get_id();
  ASSERT_FALSE(own_id.empty());
  for (const auto& row : rows) {
    vexo_common::config::Config::set_option("enable-lan-discovery", row.enable ? row.enable : "");
    vexo_common::config::Config::set_option("allow-lan-discovery-details", row.details ? row.details : "");
    if (row.id) vexo_common::config::Config::set_id(row.id);
    // A peer heard in an earlier run.
    LanPeers::store({{"old-peer", "u", "h", "Linux", true, {}}});
    auto run = testsupport::run_process({LAN_RUN_CHILD, "loopback", "300", machine_id_.string()});
    ASSERT_EQ(run.exit_code, 0) << row.name << ": " << run.err;
    const auto list = LanPeers::load();
    if (row.stored) {
      ASSERT_EQ(list.size(), 2u) << row.name << run.err;
      EXPECT_EQ(list[0].id, own_id) << row.name;
      EXPECT_TRUE(list[0].online) << row.name;
      EXPECT_EQ(list[0].platform, "Linux") << row.name;
      EXPECT_EQ(list[0].ip_mac, (std::map<std::string, std::string>{{"127.0.0.1", ""}})) << row.name;
    } else {
      ASSERT_EQ(list.size(), 1u) << row.name;
    }
    // The peer not heard stays, offline, behind the ones heard.
    EXPECT_EQ(list.back().id, "old-peer") << row.name;
    EXPECT_FALSE(list.back().online) << row.name;
  }
}

// Turned on while the listener runs, discovery answers the next ping, also
// when another listener of the machine (another host server's) shares the
// port and answers nothing.
TEST_F(LanDiscoveryRun, TurnedOnAtRunTimeItAnswersBesideAnotherListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  vexo_common::config::Config::set_option("enable-lan-discovery", "");
  ASSERT_FALSE(vexo_common::config::Config::get_id().empty());
  auto run = testsupport::run_process({LAN_RUN_CHILD, "runtime", "300", machine_id_.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace
