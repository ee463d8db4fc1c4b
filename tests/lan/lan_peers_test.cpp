// The "_lan_peers" file: the reading rules, round trips and failures.
#include "vexo_common/config/lan_peers.h"

#include <gtest/gtest.h>

#include "config_test_fixture.h"

namespace {

using vexo_common::config::DiscoveryPeer;
using vexo_common::config::LanPeers;

// Exercises the peer list through a real file: a stored list must load back equal, hand-written
// texts must load by tolerant rules, and an absent file must give an empty list. Tests write or
// inspect the text at file(), the path load reads. A failed load also returns an empty list, so
// log counts tell the two apart.
class LanPeersFile : public cfgtest::ConfigTest {
 protected:
  std::filesystem::path file() { return vexo_common::config::Config::file_with_suffix("_lan_peers"); }
};

TEST_F(LanPeersFile, StoredListsLoadBackWithFieldOrderAndMode) {
  // The first two share an id but differ in username, so both must survive; the quotes in the
  // second need escaping.
  const std::vector<DiscoveryPeer> peers{
      {"123456789", "alice", "desk", "Linux", true, {{"192.168.1.5", "aa:bb:cc:dd:ee:ff"}, {"fe80::1", "aa:bb:cc:dd:ee:ff"}}},
      {"123456789", "bob \"b\"", "desk", "Linux", false, {}},
      {"987654321", "", "", "", false, {}},
  };
  LanPeers::store(peers);
  EXPECT_EQ(LanPeers::load(), peers);
  EXPECT_EQ(mode_of(file()), 0600u);
  const std::string text = read(file());
  EXPECT_LT(text.find("id = "), text.find("username = "));
  EXPECT_LT(text.find("platform = "), text.find("online = "));

  // An empty list must still produce readable text, hence the check that no load error was logged.
  LanPeers::store({});
  EXPECT_TRUE(LanPeers::load().empty());
  EXPECT_EQ(count_logs_starting("Failed to load lan peers"), 0);
}

TEST_F(LanPeersFile, ReadingRules) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<DiscoveryPeer> want;
    int load_errors;
  };
  const std::vector<Row> rows{
      {"online of the wrong type",
       "[[peers]]\nid = \"1\"\nonline = \"yes\"\n[[peers]]\nid = \"2\"\nusername = \"u\"\nonline = true\n",
       {{"1", "", "", "", false, {}}, {"2", "u", "", "", true, {}}}, 0},
      {"peers as one table", "[peers]\nid = \"1\"\n", {}, 0},
      {"an element that is no table", "peers = [\"x\"]\n", {}, 0},
      {"ip_mac with an integer", "[[peers]]\nid = \"1\"\n[peers.ip_mac]\n\"10.0.0.1\" = \"m\"\n\"10.0.0.2\" = 5\n",
       {{"1", "", "", "", false, {}}}, 0},
      {"unknown keys and a byte-order mark", "\xEF\xBB\xBF" "x = 1\n[[peers]]\nid = \"1\"\nextra = 2\n",
       {{"1", "", "", "", false, {}}}, 0},
      {"not TOML", "[[peers\n", {}, 1},
  };
  for (const auto& row : rows) {
    testsupport::write_file(file(), row.text);
    // Without this, the error from one row would count against the next.
    clear_logs();
    EXPECT_EQ(LanPeers::load(), row.want) << row.name;
    EXPECT_EQ(count_logs("Failed to load lan peers: Bad TOML data"), row.load_errors) << row.name;
  }
}

TEST_F(LanPeersFile, AMissingFileIsAnEmptyListAndOneLogLine) {
  EXPECT_TRUE(LanPeers::load().empty());
  EXPECT_EQ(count_logs("Failed to load lan peers: Failed to load configuration file"), 1);
}

}  // namespace
