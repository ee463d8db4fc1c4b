// The second record: reading rules, trust fields owned by the file, sealed
// secrets and the rate-limited store errors.
#include <functional>

#include "config_test_fixture.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

TEST_F(ConfigTest, SecondRecordReadingRules) {
  struct Case {
    std::string name;
    std::string toml;
    std::function<void(const std::optional<Config2>&)> check;
  };
  auto unreadable = [](const std::optional<Config2>& c) { EXPECT_FALSE(c.has_value()); };
  std::string deep_grants = "serial = 4\n[trusted_devices_v2";
  for (int i = 0; i < 300; ++i) deep_grants += ".a";
  deep_grants += "]\nx = 1\n";
  const std::vector<Case> cases = {
      {"server as integer", "rendezvous_server = 5\nnat_type = 2\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         EXPECT_EQ(c->rendezvous_server, "");
         EXPECT_EQ(c->nat_type, 2);
       }},
      {"numbers out of type", "nat_type = 4294967296\nserial = '7'\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         EXPECT_EQ(c->nat_type, 0);
         EXPECT_EQ(c->serial, 0);
       }},
      {"options with entries of other kinds", "[options]\na = 'x'\nb = 1\nc = [1, 2]\nd = 'y'\n[options.e]\nf = 'z'\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         EXPECT_EQ(c->options, (OptionMap{{"a", "x"}, {"d", "y"}}));
       }},
      {"options as an array", "options = ['a']\nserial = 4\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         EXPECT_TRUE(c->options.empty());
         EXPECT_EQ(c->serial, 4);
       }},
      {"options", "options = { a = 'x', b = 'y' }\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         EXPECT_EQ(c->options, (OptionMap{{"a", "x"}, {"b", "y"}}));
       }},
      {"socks as integer", "socks = 5\n", unreadable},
      {"server twice", "rendezvous_server = 'a'\nrendezvous_server = 'b'\n", unreadable},
      {"socks with proxy only", "[socks]\nproxy = 'p:1'\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->socks);
         EXPECT_EQ(*c->socks, (Socks5Server{"p:1", "", ""}));
       }},
      // Written back inline, grants this deep would make the whole file unreadable.
      {"grants nested past what reads back", deep_grants,
       [](auto& c) {
         ASSERT_TRUE(c);
         EXPECT_FALSE(c->trusted_devices_v2);
         EXPECT_EQ(c->serial, 4);
         EXPECT_TRUE(Config2::from_toml(*c->to_toml()));
       }},
      {"nested grants", "[trusted_devices_v2.a.b]\nx = 1\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->trusted_devices_v2);
         auto again = Config2::from_toml(*c->to_toml());
         ASSERT_TRUE(again);
         EXPECT_EQ(again->trusted_devices_v2, c->trusted_devices_v2);
       }},
      {"unknown key, grants as integer", "foo = [1]\ntrusted_devices_v2 = 3\n",
       [](auto& c) {
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->trusted_devices_v2);
         EXPECT_FALSE(c->trusted_devices_v2->is_string);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Config2::from_toml(c.toml));
  }
}

// An option put outside its table is no setting of the file: said once as
// the file is loaded, and gone at the next store, which keeps the rest.
TEST_F(ConfigTest, AnOptionOutsideItsTableIsSaidAndNotKept) {
  testsupport::write_file(file2(), "whitelist = '10.0.0.1'\n[options]\na = 'b'\n");
  EXPECT_EQ(Config::get_option("whitelist"), "");
  Config::set_option("c", "d");
  EXPECT_EQ(count_logs("Ignoring configuration entry 'whitelist' of '" + file2().string() +
                       "': no setting of this file reads it, and it is not kept"),
            1);
  EXPECT_EQ(Config2::load(file2())->options, (OptionMap{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(read(file2()).find("whitelist"), std::string::npos);
}

TEST_F(ConfigTest, StoresNeverWriteStaleTrustFields) {
  Config::set_option("a", "1");  // CONFIG2 is now loaded in this process
  // Another process writes grants.
  {
    Config2 trust;
    trust.trusted_devices_v2 = TomlValue::from_string("grants-v2");
    trust.trusted_devices = "first-gen";
    Config2 disk = *Config2::load(file2());
    disk.trusted_devices_v2 = trust.trusted_devices_v2;
    disk.trusted_devices = trust.trusted_devices;
    ASSERT_FALSE(store_path(file2(), disk).has_value());
  }
  // This process's copy holds other (stale) trust fields and changes an option.
  Config2 stale = Config2::get();
  stale.trusted_devices_v2 = TomlValue::from_string("old");
  EXPECT_TRUE(Config2::set(stale));  // only the trust fields differ: stores anyway
  Config::set_option("b", "2");
  auto disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->options, (OptionMap{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(disk->trusted_devices_v2);
  EXPECT_EQ(disk->trusted_devices_v2->string_value, "grants-v2");
  EXPECT_EQ(disk->trusted_devices, "first-gen");
  EXPECT_EQ(mode_of(file2()), 0600u);

  // With the file removed, a store writes no trust fields at all.
  fs::remove(file2());
  Config::set_option("c", "3");
  std::string text = read(file2());
  EXPECT_EQ(text.find("trusted_devices"), std::string::npos);
  EXPECT_NE(text.find("c = '3'"), std::string::npos);
}

TEST_F(ConfigTest, SetTrustedDevices) {
  // Missing file: created from the default record plus the grants.
  Config::set_option("x", "1");
  fs::remove(file2());
  Config2 trust;
  trust.trusted_devices_v2 = TomlValue::from_string("g1");
  ASSERT_TRUE(Config2::set_trusted_devices(trust).ok());
  auto disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  EXPECT_TRUE(disk->options.empty());
  EXPECT_EQ(Config2::get().trusted_devices_v2, trust.trusted_devices_v2);
  auto pair = Config2::load_trusted_devices_from_disk();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->first, "g1");
  EXPECT_EQ(pair->second, "");
  EXPECT_TRUE(*Config2::has_trusted_devices_on_disk());

  // A grants value that is not a text is refused.
  Config2 bad;
  bad.trusted_devices_v2 = TomlValue{false, "", "3"};
  EXPECT_EQ(Config2::set_trusted_devices(bad).error(), "Invalid trusted-device grants field");

  // Empty grants text on disk.
  testsupport::write_file(file2(), "trusted_devices_v2 = ''\n");
  EXPECT_FALSE(*Config2::has_trusted_devices_on_disk());
  EXPECT_EQ(Config2::load_trusted_devices_from_disk()->first, "");

  // Grants of another type on disk: reported, and dropped by the next store.
  testsupport::write_file(file2(), "trusted_devices_v2 = 3\n");
  EXPECT_EQ(Config2::load_trusted_devices_from_disk().error(), "Invalid trusted-device grants field");
  EXPECT_TRUE(*Config2::has_trusted_devices_on_disk());
  Config::set_option("y", "2");
  EXPECT_EQ(count_logs("Invalid trusted-device grants field; saving settings without V2 trust credentials"), 1);
  EXPECT_FALSE(Config2::load(file2())->trusted_devices_v2.has_value());
}

// A plain value where the proxy's table belongs is no record as the file
// is read for a store, but the load takes the rest of it and writes it
// again whole; damaged so after the load, the next store keeps what this
// process holds, without the trust fields it cannot read.
TEST_F(ConfigTest, APlainProxyCostsOnlyTheProxy) {
  testsupport::write_file(file2(), "socks = 5\nserial = 9\n");
  EXPECT_EQ(Config::get_serial(), 9);
  EXPECT_FALSE(Config::get_socks().has_value());
  EXPECT_EQ(count_logs_starting("Configuration file '" + file2().string() +
                                "' is damaged: read back from it: serial; there is no last good copy to take the "
                                "rest from; lost: socks;"),
            1);
  EXPECT_EQ(Config2::load(file2())->serial, 9);
  testsupport::write_file(file2(), "socks = 5\ntrusted_devices = 't'\n");
  EXPECT_EQ(Config2::load(file2()).error(), "Invalid configuration file");
  Config::set_option("k", "v");
  EXPECT_EQ(count_logs("Invalid configuration file; saving settings without trust credentials"), 1);
  const auto disk = Config2::load(file2());
  EXPECT_EQ(disk->options, (OptionMap{{"k", "v"}}));
  EXPECT_EQ(disk->serial, 9);
  EXPECT_EQ(disk->trusted_devices, "");
}

TEST_F(ConfigTest, UnreadableSecondFileSkipsSavesWithThrottledErrors) {
  using namespace std::chrono;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  set_throttle_clock_for_tests(clock);
  Config::get_option("warm-up");  // CONFIG2 built while the file is missing
  fs::create_directories(file2());  // a directory in the file's place: it cannot be read
  const std::string msg = "Failed to read config2; skipping save: Failed to read configuration file";
  for (int i = 0; i < 4; ++i) {
    clock->advance(seconds(std::vector<int>{0, 10, 10, 11}[i]));  // at 0, 10, 20 and 31 s
    Config::set_option("k", std::to_string(i));
  }
  EXPECT_EQ(count_logs(msg), 1);
  EXPECT_EQ(count_logs(msg + " (x3)"), 1);
  EXPECT_TRUE(fs::is_directory(file2()));
  EXPECT_EQ(Config::get_option("k"), "3");  // memory keeps the new value
}

TEST_F(ConfigTest, SecretsAreSealedAndStableInTheSecondFile) {
  Config::set_unlock_pin("1234");
  Socks5Server socks{"proxy:1080", "user", "pw"};
  Config::set_socks(socks);
  auto disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  EXPECT_TRUE(disk->unlock_pin.starts_with("00"));
  ASSERT_TRUE(disk->socks);
  EXPECT_TRUE(disk->socks->password.starts_with("00"));
  EXPECT_EQ(ps::decrypt_str_or_original(disk->unlock_pin, "00").text, "1234");
  std::string pin_text = disk->unlock_pin;
  Config::set_nat_type(2);  // another store: sealed texts are kept unchanged
  EXPECT_EQ(Config2::load(file2())->unlock_pin, pin_text);
  EXPECT_EQ(Config2::load(file2())->socks->password, disk->socks->password);

  // Restart with sealed values: nothing rewritten; clear values in memory.
  std::string before = read(file2());
  restart();
  EXPECT_EQ(Config::get_unlock_pin(), "1234");
  EXPECT_EQ(Config::get_socks(), socks);
  EXPECT_EQ(read(file2()), before);

  // A plain-text PIN left in the file is sealed once at start.
  testsupport::write_file(file2(), "unlock_pin = '9999'\n");
  restart();
  EXPECT_EQ(Config::get_unlock_pin(), "9999");
  EXPECT_TRUE(Config2::load(file2())->unlock_pin.starts_with("00"));
}

TEST_F(ConfigTest, SetWithEqualRecordWritesNothing) {
  Config::set_option("a", "1");
  std::string before = read(file2());
  fs::remove(file2());
  EXPECT_FALSE(Config2::set(Config2::get()));
  EXPECT_FALSE(fs::exists(file2()));
  (void)before;
}
