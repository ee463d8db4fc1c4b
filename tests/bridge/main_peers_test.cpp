// The main window's peer operations against real record files in a
// temporary home, with the "main" event stream registered by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "event_hub/global_events.h"
#include "bridge/ui_api_main_peers.h"
#include "config_test_fixture.h"
#include "test_support.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vexo_common::config::PeerConfig;

class MainPeersTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    event_hub::start_global_event_stream("main", [this](std::string e) {
      std::lock_guard lock(mu_);
      events_.push_back(json::parse(e));
      return true;
    });
  }
  void TearDown() override {
    event_hub::stop_global_event_stream("main");
    vexo_common::config::reset_local_config_for_tests();
    ConfigTest::TearDown();
  }
  std::vector<json> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // A stored record with peer details, written through the store.
  static void store_peer(const std::string& id, const std::string& platform = "Linux",
                         std::vector<std::uint8_t> password = {}) {
    PeerConfig rec = PeerConfig::load(id);
    rec.info = {"user-" + id, "host-" + id, platform};
    rec.password = std::move(password);
    rec.store(id);
  }
  static void set_mtime(const std::string& id, int seconds_ago) {
    fs::last_write_time(PeerConfig::path(id), fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  std::mutex mu_;
  std::vector<json> events_;
};

TEST_F(MainPeersTest, WholeRecordKeepsMemberOrderAndDefaults) {
  const json fresh = json::parse(ui_api::main_get_peer_sync("never-stored"));
  EXPECT_EQ(fresh["password"], json::array());
  EXPECT_EQ(fresh["info"], json({{"username", ""}, {"hostname", ""}, {"platform", ""}}));
  EXPECT_EQ(fresh["ui_ui"], json::object());
  EXPECT_FALSE(fresh.contains("options") && fresh["options"].empty());

  PeerConfig rec = PeerConfig::load("p1");
  rec.password = {1, 2, 255};
  rec.port_forwards = {{8080, "db", 5432}};
  rec.custom_resolutions["0"] = {1920, 1080};
  rec.keyboard_mode = "map";
  rec.ui_options["tab"] = "x";
  rec.info = {"u", "h", "Linux"};
  rec.store("p1");
  ui_api::main_set_peer_option("p1", "alias", "Box");

  const std::string text = ui_api::main_get_peer_sync("p1");
  const auto order = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : order.items()) keys.push_back(k);
  const std::vector<std::string> expected_prefix = {"password", "size", "size_ft", "size_pf"};
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4), expected_prefix);
  // Present members follow the record's order; the last five are fixed.
  std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"custom_resolutions", "options", "ui_ui", "info", "transfer"}));
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("edge_scroll_edge_thickness"), pos("show_remote_cursor"));
  EXPECT_LT(pos("port_forwards"), pos("direct_failures"));
  EXPECT_LT(pos("keyboard_mode"), pos("view_only"));
  EXPECT_LT(pos("sync-init-clipboard"), pos("trackpad-speed"));
  EXPECT_EQ(order["password"], json::array({1, 2, 255}));
  EXPECT_EQ(order["port_forwards"], json::parse(R"([[8080,"db",5432]])"));
  EXPECT_EQ(json::parse(order["custom_resolutions"].dump()), json::parse(R"({"0":{"w":1920,"h":1080}})"));
  EXPECT_EQ(order["options"]["alias"], "Box");
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact JSON";
}

TEST_F(MainPeersTest, OptionsAliasPasswordAndRemoval) {
  // Setting an empty option on a peer without a record still writes it.
  EXPECT_FALSE(ui_api::main_peer_exists("p2"));
  ui_api::main_set_peer_option("p2", "k", "");
  EXPECT_TRUE(ui_api::main_peer_exists("p2"));

  ui_api::main_set_peer_option("p2", "k", "v");
  EXPECT_EQ(ui_api::main_get_peer_option("p2", "k"), "v");
  ui_api::main_set_peer_alias("p2", "Alias");
  EXPECT_EQ(ui_api::main_get_peer_option("p2", "alias"), "Alias");
  ui_api::main_set_peer_alias("p2", "");
  EXPECT_EQ(ui_api::main_get_peer_option("p2", "alias"), "");
  EXPECT_FALSE(json::parse(ui_api::main_get_peer_sync("p2"))["options"].contains("alias"));

  ui_api::main_set_peer_ui_option("p2", "ui", "1");
  EXPECT_EQ(ui_api::main_get_peer_ui_option("p2", "ui"), "1");
  ui_api::main_set_peer_ui_option("p2", "ui", "");
  EXPECT_EQ(ui_api::main_get_peer_ui_option("p2", "ui"), "");

  // Forgetting the password keeps every option.
  PeerConfig rec = PeerConfig::load("p2");
  rec.password = {9, 9};
  rec.store("p2");
  EXPECT_TRUE(ui_api::main_peer_has_password("p2"));
  ui_api::main_forget_password("p2");
  EXPECT_FALSE(ui_api::main_peer_has_password("p2"));
  EXPECT_EQ(ui_api::main_get_peer_option("p2", "k"), "v");

  ui_api::main_remove_peer("p2");
  EXPECT_FALSE(ui_api::main_peer_exists("p2"));
  ui_api::main_remove_peer("p2");  // a missing file is no error
}

TEST_F(MainPeersTest, NewStoredPeersAreDrainedOnce) {
  (void)ui_api::main_get_new_stored_peers();
  store_peer("a");
  store_peer("b");
  store_peer("a");
  auto ids = json::parse(ui_api::main_get_new_stored_peers()).get<std::vector<std::string>>();
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_EQ(ui_api::main_get_new_stored_peers(), "[]");
  ui_api::main_set_peer_option("c", "x", "");
  EXPECT_EQ(ui_api::main_get_new_stored_peers(), R"(["c"])");
}

TEST_F(MainPeersTest, FavouritesWrittenOnlyWhenTheListChanges) {
  ui_api::main_store_fav({"a", "b"});
  const fs::path local = vexo_common::config::Config::file_with_suffix("_local");
  ASSERT_TRUE(fs::exists(local));
  const auto first = fs::last_write_time(local);
  fs::last_write_time(local, first - std::chrono::seconds(100));
  const auto backdated = fs::last_write_time(local);
  ui_api::main_store_fav({"a", "b"});
  EXPECT_EQ(fs::last_write_time(local), backdated) << "same list rewrote the file";
  ui_api::main_store_fav({"b", "a"});
  EXPECT_NE(fs::last_write_time(local), backdated);
  EXPECT_EQ(ui_api::main_get_fav(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(MainPeersTest, RelayMarkerTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789\\r", "123456789"}, {"123456789/r", "123456789"}, {"r", "r"},   {"", ""},
      {"123456789\r", "123456789\r"}, {"\\r", ""},                  {"/r", ""},  {"1\\r\\r", "1\\r"},
      {"12 3/r", "12 3"},             {"abc\\R", "abc\\R"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ui_api::main_handle_relay_id(in), out) << json(in).dump();
}

TEST_F(MainPeersTest, RecentPeersPushedNewestFirst) {
  ui_api::main_load_recent_peers();
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["name"], "load_recent_peers");
  EXPECT_EQ(ev[0]["peers"], "") << "no record file at all";

  store_peer("old", "Linux", {'p', 'w'});
  store_peer("new");
  ui_api::main_set_peer_alias("new", "N");
  set_mtime("old", 100);
  set_mtime("new", 10);
  ui_api::main_load_recent_peers();
  ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  const json peers = json::parse(ev[0]["peers"].get<std::string>());
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], json({{"id", "new"}, {"username", "user-new"}, {"hostname", "host-new"}, {"platform", "Linux"},
                            {"alias", "N"}, {"hash", ""}}));
  EXPECT_EQ(peers[1]["id"], "old");
  EXPECT_EQ(peers[1]["hash"], "cHc=");
  EXPECT_FALSE(ev[0].contains("ids"));
}

TEST_F(MainPeersTest, ListingDeletesOnlyReadableRecordsWithoutPlatform) {
  ui_api::main_set_peer_option("bare", "k", "v");  // a record without peer details
  const fs::path broken = PeerConfig::path("broken");
  { std::ofstream(broken) << "password = [1, 2\nthis is not toml"; }
  ui_api::main_load_recent_peers();
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["peers"], "[]");
  EXPECT_FALSE(fs::exists(PeerConfig::path("bare")));
  EXPECT_TRUE(fs::exists(broken)) << "a record that failed to load lost its file";
}

TEST_F(MainPeersTest, RecentPeersForAddressBookFilter) {
  store_peer("a");
  store_peer("b");
  auto ids_of = [](const std::string& text) {
    std::vector<std::string> ids;
    for (const auto& p : json::parse(text)) ids.push_back(p["id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> all = {"a", "b"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["a"])", {"a"}}, {R"(  ["b","zz"] )", {"b"}}, {"[]", all},   {"not json", all},
      {R"({"a":1})", all}, {R"(["a"] x)", all},         {"[1]", all},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(ids_of(ui_api::main_load_recent_peers_for_ab(filter)), want) << filter;
  EXPECT_TRUE(take_events().empty());
}

TEST_F(MainPeersTest, FavouritesPushStoredThenLanOnly) {
  ui_api::main_load_fav_peers();
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["name"], "load_fav_peers");
  EXPECT_EQ(ev[0]["peers"], "[]");

  store_peer("stored");
  store_peer("both");
  store_peer("notfav");
  vexo_common::config::LanPeers::store({{"lanonly", "lu", "lh", "Linux", true, {}}, {"both", "x", "y", "Windows", true, {}}});
  ui_api::main_store_fav({"lanonly", "both", "stored", "missing"});
  ui_api::main_load_fav_peers();
  ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  const json peers = json::parse(ev[0]["peers"].get<std::string>());
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[2], json({{"id", "lanonly"}, {"username", "lu"}, {"hostname", "lh"}, {"platform", "Linux"},
                            {"alias", ""}, {"hash", ""}}));
  EXPECT_EQ(peers[0]["platform"], "Linux");
  EXPECT_NE(peers[0]["id"], "notfav");
  EXPECT_EQ(peers[0]["id"] == "both" ? peers[0]["username"] : peers[1]["username"], "user-both");
}

TEST_F(MainPeersTest, LanPeersListRemoveAndPush) {
  EXPECT_EQ(ui_api::main_get_lan_peers(), "[]");
  EXPECT_EQ(count_logs_starting("Failed to load lan peers: "), 1);
  const std::vector<ui_api::DiscoveryPeer> lan = {
      {"x", "u1", "h1", "Linux", true, {{"10.0.0.1", "aa:bb:cc:dd:ee:ff"}}},
      {"y", "u2", "h2", "Mac OS", false, {}},
      {"x", "u3", "h3", "Linux", false, {}},
  };
  vexo_common::config::LanPeers::store(lan);
  EXPECT_EQ(vexo_common::config::LanPeers::load(), lan);
  EXPECT_EQ(ui_api::main_get_lan_peers(),
            R"([{"hostname":"h1","id":"x","platform":"Linux","username":"u1"},)"
            R"({"hostname":"h2","id":"y","platform":"Mac OS","username":"u2"},)"
            R"({"hostname":"h3","id":"x","platform":"Linux","username":"u3"}])");
  ui_api::main_load_lan_peers();
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["peers"], ui_api::main_get_lan_peers());

  ui_api::main_remove_discovered("x");
  EXPECT_EQ(vexo_common::config::LanPeers::load(), (std::vector<ui_api::DiscoveryPeer>{lan[1]}));
  const fs::path file = vexo_common::config::Config::file_with_suffix("_lan_peers");
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(100));
  const auto before = fs::last_write_time(file);
  ui_api::main_remove_discovered("unknown");
  EXPECT_NE(fs::last_write_time(file), before) << "the list is written back also when nothing was removed";
  EXPECT_EQ(vexo_common::config::LanPeers::load(), (std::vector<ui_api::DiscoveryPeer>{lan[1]}));
}

// The answers come from the runner itself (its own tests); without one a
// query fails and pushes nothing.
TEST_F(MainPeersTest, OnlineQueryWithoutRunnerFails) {
  const auto queued = ui_api::query_onlines({"a", "b"});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "No tx_query_onlines");
  EXPECT_TRUE(take_events().empty());
}

TEST(WakeOnLan, MacTexts) {
  const std::vector<std::uint8_t> mac = {0xaa, 0xbb, 0xcc, 0x0d, 0xee, 0xff};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"aa:bb:cc:0d:ee:ff", true}, {"AA-BB-CC-0D-EE-FF", true}, {"aa:bb:cc:0d:ee:f", false},
      {"aa:bb:cc:0d:ee:ff0", false}, {"aa:bb:cc:0d:ee:gg", false}, {"aa:bb:cc:+d:ee:ff", true},
      {"aa:bbccc:0d:ee:ff", false},  {"aa.bb.cc.0d.ee.ff", true},
  };
  for (const auto& [text, ok] : cases) {
    auto parsed = ui_api::parse_wol_mac(text);
    EXPECT_EQ(parsed.has_value(), ok) << text;
    if (parsed && text != "aa:bb:cc:+d:ee:ff") {
      EXPECT_EQ(*parsed, mac) << text;
    }
  }
  const auto packet = ui_api::wol_magic_packet(mac);
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 6), std::vector<std::uint8_t>(6, 0xFF));
  EXPECT_EQ(std::vector<std::uint8_t>(packet.end() - 6, packet.end()), mac);
}

// The packet really goes out: a listener on UDP port 9 in a private network
// namespace receives the broadcast magic packet.
TEST_F(MainPeersTest, WakeOnLanPacketArrivesInPrivateNetwork) {
  testsupport::PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(9);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << strerror(errno);

  vexo_common::config::LanPeers::store({{"other", "", "", "", false, {{"10.0.0.9", "bad"}}},
                           {"target", "", "", "", false, {{"10.0.0.2", "02-42-ac-11-00-07"}, {"10.0.0.3", "zz"}}}});
  EXPECT_EQ(ui_api::wol_send("nobody"), 0);
  const int sent = ui_api::wol_send("target");
  EXPECT_GE(sent, 1);
  EXPECT_GE(count_logs_starting("Send wol to 02:42:ac:11:00:07 of "), 1);

  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no magic packet arrived";
  std::uint8_t buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + std::max<ssize_t>(n, 0)),
            ui_api::wol_magic_packet({0x02, 0x42, 0xac, 0x11, 0x00, 0x07}));
}

}  // namespace
