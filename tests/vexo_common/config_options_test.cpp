// Option layers, the small accessors on the second record, and the choice of
// the rendezvous server.
#include "config_test_fixture.h"

namespace fs = std::filesystem;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

TEST_F(ConfigTest, OptionLayers) {
  // Default layer until the user stores another value; the default is never stored.
  EXPECT_EQ(Config::get_option("enable-lan-discovery"), "N");
  Config::set_option("enable-lan-discovery", "Y");
  EXPECT_EQ(Config::get_option("enable-lan-discovery"), "Y");
  Config::set_option("enable-lan-discovery", "N");
  EXPECT_EQ(Config::get_option("enable-lan-discovery"), "N");
  EXPECT_EQ(Config2::load(file2())->options.count("enable-lan-discovery"), 0u);

  // An empty value removes the key; removing an absent key writes nothing.
  Config::set_option("custom", "v");
  EXPECT_EQ(Config::get_option("custom"), "v");
  Config::set_option("custom", "");
  EXPECT_EQ(Config::get_option("custom"), "");
  EXPECT_EQ(Config2::load(file2())->options.count("custom"), 0u);
  fs::remove(file2());
  Config::set_option("custom", "");
  EXPECT_FALSE(fs::exists(file2()));
  // Setting the value the file already holds writes nothing either; a file
  // that lost it (another process, a user) gets it again.
  Config::set_option("same", "1");
  const ino_t inode = ino_of(file2());
  ASSERT_NE(inode, 0u);
  Config::set_option("same", "1");
  EXPECT_EQ(ino_of(file2()), inode);
  fs::remove(file2());
  Config::set_option("same", "1");
  EXPECT_EQ(Config2::load(file2())->options["same"], "1");

  // A fixed key wins, is read-only, and setting it removes the stored value.
  Config::set_option("fixed-key", "user");
  set_map(FIXED_OPTIONS(), {{"fixed-key", "fixed"}, {"fixed-empty", ""}});
  EXPECT_EQ(Config::get_option("fixed-key"), "fixed");
  Config::set_option("fixed-key", "again");
  EXPECT_EQ(Config::get_option("fixed-key"), "fixed");
  EXPECT_EQ(Config2::load(file2())->options.count("fixed-key"), 0u);
  Config::set_option("fixed-empty", "x");
  EXPECT_EQ(Config::get_option("fixed-empty"), "");  // a fixed empty value still wins

  OptionMap all = Config::get_options();
  EXPECT_EQ(all["fixed-key"], "fixed");
  EXPECT_EQ(all["enable-lan-discovery"], "N");
  EXPECT_EQ(all["same"], "1");
}

TEST_F(ConfigTest, SetOptionsDropsFixedAndDefaultValues) {
  set_map(FIXED_OPTIONS(), {{"f", "1"}});
  Config::set_options({{"f", "2"}, {"enable-lan-discovery", "N"}, {"u", "x"}, {"empty", ""}});
  EXPECT_EQ(Config2::load(file2())->options, (OptionMap{{"empty", ""}, {"u", "x"}}));
  fs::remove(file2());
  Config::set_options({{"u", "x"}, {"empty", ""}});  // unchanged: nothing written
  EXPECT_FALSE(fs::exists(file2()));
}

TEST(OptionBoolTest, ReadsByKeyPrefix) {
  struct Case {
    const char* key;
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"enable-x", "", true},         {"enable-x", "N", false},       {"enable-x", "n", true},
      {"allow-x", "", false},         {"allow-x", "Y", true},         {"allow-x", "y", false},
      {"force-always-relay", "", false}, {"direct-server", "", false}, {"stop-service", "Y", true},
      {"other", "", true},            {"other", "N", false},
  };
  for (const auto& c : cases) EXPECT_EQ(option2bool(c.key, c.value), c.expected) << c.key << "=" << c.value;
}

TEST_F(ConfigTest, SerialNatTypeAndBuiltinSwitches) {
  for (auto [stored, expected] : std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {3, 3}, {7, 7}}) {
    testsupport::write_file(file2(), "serial = " + std::to_string(stored) + "\n");
    restart();
    EXPECT_EQ(Config::get_serial(), expected);
  }
  Config::set_nat_type(1);
  EXPECT_EQ(Config::get_nat_type(), 1);
  EXPECT_EQ(Config2::load(file2())->nat_type, 1);

  EXPECT_FALSE(is_disable_change_id());
  EXPECT_EQ(get_buildin_option("allow-hostname-as-id"), "");
  set_map(BUILDIN_OPTIONS(), {{"disable-change-id", "Y"}, {"register-device", "N"}, {"disable-unlock-pin", "Y"}});
  EXPECT_TRUE(is_disable_change_id());
  EXPECT_TRUE(is_disable_register_device());
  Config::set_unlock_pin("1");
  EXPECT_EQ(Config::get_unlock_pin(), "");
}

TEST_F(ConfigTest, ProxyPrecedence) {
  EXPECT_FALSE(Config::is_proxy_set());
  // With nothing configured, even an all-empty record is stored.
  Config::set_socks(Socks5Server{});
  EXPECT_EQ(Config::get_socks(), Socks5Server{});
  EXPECT_TRUE(Config::is_proxy_set());

  Config::set_socks(Socks5Server{"stored:1", "u", "p"});
  set_map(DEFAULT_OPTIONS(), {{"proxy-url", "default:1"}});
  EXPECT_EQ(Config::get_socks()->proxy, "stored:1");  // stored wins over default
  set_map(FIXED_OPTIONS(), {{"proxy-url", "fixed:1"}, {"proxy-username", "fu"}});
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"fixed:1", "fu", ""}));
  Config::set_socks(std::nullopt);  // ignored while fixed
  set_map(FIXED_OPTIONS(), {});
  EXPECT_EQ(Config::get_socks()->proxy, "stored:1");
  Config::set_socks(std::nullopt);
  EXPECT_EQ(Config::get_socks()->proxy, "default:1");
  // A value equal to the defaults is not stored.
  set_map(DEFAULT_OPTIONS(), {{"proxy-url", "default:1"}, {"proxy-username", ""}, {"proxy-password", ""}});
  Config::set_socks(Socks5Server{"default:1", "", ""});
  EXPECT_FALSE(Config2::get().socks.has_value());
}

TEST_F(ConfigTest, RendezvousServerPrecedence) {
  const std::string builtin = RENDEZVOUS_SERVERS[0];
  EXPECT_EQ(Config::get_rendezvous_server(), builtin + ":21116");
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{builtin});

  // Serial 3 ignores the list; serial 4 keeps pieces with a dot, untrimmed.
  Config::set_option("rendezvous-servers", "nodot,a.example, b.example");
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{builtin});
  testsupport::write_file(file2(), "serial = 4\n[options]\nrendezvous-servers = 'nodot,a.example, b.example'\n");
  restart();
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{"a.example", " b.example"}));
  EXPECT_EQ(Config::get_rendezvous_server(), "a.example:21116");

  // The stored choice comes before the list.
  Config::update_latency("stored.example:21116", 30);
  EXPECT_EQ(Config::get_rendezvous_server(), "stored.example:21116");

  Config::set_option("custom-rendezvous-server", "custom.example:9");
  EXPECT_EQ(Config::get_rendezvous_server(), "custom.example:9");
  Config::set_option("custom-rendezvous-server", "::1");
  EXPECT_EQ(Config::get_rendezvous_server(), "::1");  // carries ":" already
  Config::set_option("custom-rendezvous-server", "custom.example");
  EXPECT_EQ(Config::get_rendezvous_server(), "custom.example:21116");
  {
    std::unique_lock lk(BUILTIN_RENDEZVOUS_SERVER().lock);
    BUILTIN_RENDEZVOUS_SERVER().value = "builtin.example";
  }
  EXPECT_EQ(Config::get_rendezvous_server(), "custom.example:21116");
  {
    std::unique_lock lk(FORCED_RENDEZVOUS_SERVER().lock);
    FORCED_RENDEZVOUS_SERVER().value = "forced.example";
  }
  EXPECT_EQ(Config::get_rendezvous_server(), "forced.example:21116");
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{"forced.example"});
}

TEST_F(ConfigTest, LatencyUpdatesSwitchToTheFastestServer) {
  Config::reset_online();
  Config::update_latency("a", 0);
  Config::update_latency("b", -1);
  EXPECT_FALSE(fs::exists(file2()));  // no latency above 0: nothing changes
  Config::update_latency("slow", 50);
  Config::update_latency("fast", 10);
  EXPECT_EQ(Config2::get().rendezvous_server, "fast");
  EXPECT_EQ(Config2::load(file2())->rendezvous_server, "fast");
  fs::remove(file2());
  Config::update_latency("fast", 12);  // already stored: no write
  EXPECT_FALSE(fs::exists(file2()));
  Config::reset_online();
  Config::update_latency("slow", 50);
  EXPECT_EQ(Config2::get().rendezvous_server, "slow");
}
