// The main record: its TOML form, first-use repair of the device ID, the key
// pair and how stores seal what they write.
#include <unistd.h>

#include <functional>

#include "config_test_fixture.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

TEST_F(ConfigTest, MainRecordReadingRules) {
  struct Case {
    std::string name;
    std::string toml;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"three halves", "salt = 's'\nkey_pair = [[1], [2], [3]]\n",
       [](const Config& c) {
         EXPECT_TRUE(c.key_pair.secret_key.empty());
         EXPECT_TRUE(c.key_pair.public_key.empty());
         EXPECT_EQ(c.salt, "s");
       }},
      {"byte out of range", "key_pair = [[1, 256], [2]]\n",
       [](const Config& c) { EXPECT_TRUE(c.key_pair.empty()); }},
      {"good pair", "key_pair = [[1, 255], [2]]\n",
       [](const Config& c) {
         EXPECT_EQ(c.key_pair.secret_key, (std::vector<std::uint8_t>{1, 255}));
         EXPECT_EQ(c.key_pair.public_key, (std::vector<std::uint8_t>{2}));
       }},
      {"bool as text", "key_confirmed = 'yes'\npassword = 'p'\n",
       [](const Config& c) {
         EXPECT_FALSE(c.key_confirmed);
         EXPECT_EQ(c.password, "p");
       }},
      {"mixed confirmations", "[keys_confirmed]\na = true\nb = 1\nc = 'true'\nd = false\n",
       [](const Config& c) {
         EXPECT_EQ(c.keys_confirmed, (std::map<std::string, bool>{{"a", true}, {"d", false}}));
       }},
      {"confirmations", "[keys_confirmed]\n'rs.example.org' = true\nb = false\n",
       [](const Config& c) {
         EXPECT_EQ(c.keys_confirmed, (std::map<std::string, bool>{{"rs.example.org", true}, {"b", false}}));
       }},
      {"unknown key and wrong types", "foo = 1\nenc_id = 5\nsalt = 'x'\n",
       [](const Config& c) {
         EXPECT_EQ(c.enc_id, "");
         EXPECT_EQ(c.salt, "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Config::from_toml(c.toml);
    ASSERT_TRUE(rec.has_value());
    c.check(*rec);
  }
  EXPECT_FALSE(Config::from_toml("salt = 'a'\nsalt = 'b'\n").has_value());
}

TEST_F(ConfigTest, MainRecordWrittenForm) {
  Config c;
  c.id = "";
  c.enc_id = "e";
  c.password = "it's";
  c.key_pair.secret_key = {1, 2};
  c.key_pair.public_key = {3, 4};
  auto text = c.to_toml();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "enc_id = 'e'\n"
            "password = \"it's\"\n"
            "salt = ''\n"
            "key_pair = [\n"
            "    [\n        1,\n        2,\n    ],\n"
            "    [\n        3,\n        4,\n    ],\n"
            "]\n"
            "key_confirmed = false\n"
            "\n[keys_confirmed]\n");
  auto back = Config::from_toml(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, AutoIdFromHardwareAddress) {
  const std::uint8_t docker[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  const std::uint8_t ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(auto_id_from_mac(docker), 202440706u);
  EXPECT_EQ(auto_id_from_mac(ones), 536870911u);
}

TEST_F(ConfigTest, HostNameAsIdOnlyWithExactY) {
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  std::string expected(buf);
  for (char& ch : expected)
    if (ch == ' ') ch = '-';
  set_map(BUILDIN_OPTIONS(), {{"allow-hostname-as-id", "Y"}});
  EXPECT_EQ(Config::gen_id(), expected);
  set_map(BUILDIN_OPTIONS(), {{"allow-hostname-as-id", "y"}});
  EXPECT_EQ(Config::gen_id(), get_auto_id());
}

TEST_F(ConfigTest, FirstUseGeneratesIdAndStoresItSealed) {
  set_map(BUILDIN_OPTIONS(), {{"allow-hostname-as-id", "Y"}});
  std::string id = Config::get_id();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(count_logs("ID is invalid, generating new one"), 1);
  EXPECT_EQ(level_of("ID is invalid, generating new one"), vexo_common::log::Level::Info) << "a first start";
  EXPECT_EQ(count_logs_starting("Failed to load config"), 0);
  std::string text = read(main_file());
  EXPECT_EQ(text.find("\nid ="), std::string::npos);
  EXPECT_EQ(mode_of(main_file()), 0600u);
  Config disk = Config::load();
  EXPECT_TRUE(disk.enc_id.starts_with("00"));
  EXPECT_EQ(ps::decrypt_str_or_original(disk.enc_id, "00").text, id);

  // A restart unseals the same ID and writes nothing.
  auto before = read(main_file());
  restart();
  clear_logs();
  EXPECT_EQ(Config::get_id(), id);
  EXPECT_EQ(count_logs("ID is invalid, generating new one"), 0);
  EXPECT_EQ(read(main_file()), before);
}

TEST_F(ConfigTest, OlderPlainIdMovesIntoEncId) {
  testsupport::write_file(main_file(), "id = '123456789'\n");
  Config loaded = Config::load();
  EXPECT_EQ(loaded.id, "123456789");
  EXPECT_EQ(loaded.enc_id, "");
  EXPECT_EQ(Config::get_id(), "123456789");
  Config disk = Config::load();
  EXPECT_EQ(disk.id, "");
  EXPECT_TRUE(disk.enc_id.starts_with("00"));
  EXPECT_EQ(ps::decrypt_str_or_original(disk.enc_id, "00").text, "123456789");
}

TEST_F(ConfigTest, IdSealedOnAnotherMachineIsReplaced) {
  // The new ID comes from the hardware address of an interface this test
  // makes, not from whatever interfaces the machine has (none in a container).
  testsupport::PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  auto sealed = ps::encrypt_str_or_original("987654321");
  ASSERT_TRUE(sealed.ok());
  testsupport::write_file(main_file(), "enc_id = '" + *sealed + "'\n");
  // Another machine: a different machine ID.
  testsupport::write_file(machine_id_, "ffffffffffffffffffffffffffffffff\n");
  restart();
  EXPECT_EQ(Config::get_id(), std::to_string(auto_id_from_mac(testsupport::PrivateNetwork::kMac)));
  EXPECT_EQ(count_logs("ID is invalid, generating new one"), 1);
  EXPECT_EQ(level_of("ID is invalid, generating new one"), vexo_common::log::Level::Warn) << "the ID changed";
}

TEST_F(ConfigTest, AutoIdFollowsTheInterfacesThereAre) {
  for (bool with_interfaces : {true, false}) {
    testsupport::PrivateNetwork net(with_interfaces);
    if (!net.ok()) GTEST_SKIP() << net.why();
    // Loopback alone has no hardware address: no ID rather than a made-up one.
    const std::optional<std::string> want =
        with_interfaces ? std::optional(std::to_string(auto_id_from_mac(testsupport::PrivateNetwork::kMac)))
                        : std::nullopt;
    EXPECT_EQ(get_auto_id(), want) << "with interfaces: " << with_interfaces;
  }
}

TEST_F(ConfigTest, KeyPairIsStoredBeforeUseAndSurvivesRestart) {
  set_map(BUILDIN_OPTIONS(), {{"allow-hostname-as-id", "Y"}});
  ASSERT_FALSE(Config::get_id().empty());  // CONFIG is built before the pair exists
  KeyPair kp = Config::get_key_pair();
  ASSERT_EQ(kp.secret_key.size(), 64u);
  ASSERT_EQ(kp.public_key.size(), 32u);
  // Already in the file when get_key_pair returns.
  EXPECT_EQ(Config::load().key_pair, kp);
  // A record loaded before the pair existed never erases it when stored.
  Config::set_id("42");
  EXPECT_EQ(Config::load().key_pair, kp);
  EXPECT_EQ(Config::get().key_pair, kp);
  restart();
  EXPECT_EQ(Config::get_key_pair(), kp);
  EXPECT_EQ(Config::get_id(), "42");
}

TEST_F(ConfigTest, StoreKeepsSealedPasswordTextStable) {
  Config c = Config::get();
  c.password = "legacy-clear";
  ASSERT_TRUE(Config::set(c));
  std::string first = Config::load().password;
  EXPECT_TRUE(first.starts_with("00"));
  Config::set_key_confirmed(true);  // another store of the same password
  EXPECT_EQ(Config::load().password, first);
  // The in-memory record keeps the clear text; a restart unseals it again.
  restart();
  EXPECT_EQ(Config::get_permanent_password_storage().first, "legacy-clear");
}

TEST_F(ConfigTest, InvalidPasswordStorageIsClearedOnlyInTheFile) {
  // "01" sealed content that is not a hash text.
  auto bad = ps::encrypt_str_v01("not a hash");
  ASSERT_TRUE(bad.ok());
  Config c = Config::get();
  c.password = *bad;
  c.salt = "salt";
  ASSERT_TRUE(Config::set(c));
  EXPECT_EQ(count_logs_starting("Clearing invalid permanent password storage before storing config: "), 1);
  Config disk = Config::load();
  EXPECT_EQ(disk.password, "");
  EXPECT_EQ(disk.salt, "");
  EXPECT_EQ(Config::get().password, *bad);
}

TEST_F(ConfigTest, OverlongSecretFailsTheStoreInsteadOfVanishing) {
  Config::set_id("111");
  std::string before = read(main_file());
  Config::set_id(std::string(129, '7'));
  EXPECT_EQ(read(main_file()), before);
  EXPECT_EQ(count_logs("Failed to store  config: Value too long to seal (more than 128 characters)"), 1);
}

TEST_F(ConfigTest, KeyConfirmationsAndUnchangedSettersWriteNothing) {
  Config::set_id("500");
  Config::set_host_key_confirmed("rs1", true);
  EXPECT_TRUE(Config::get_host_key_confirmed("rs1"));
  EXPECT_FALSE(Config::get_host_key_confirmed("rs2"));
  fs::remove(main_file());
  Config::set_id("500");
  Config::set_key_confirmed(false);  // already false: confirmations stay, nothing written
  Config::set_host_key_confirmed("rs1", true);
  EXPECT_FALSE(fs::exists(main_file()));
  EXPECT_TRUE(Config::get_host_key_confirmed("rs1"));
  Config::set_key_confirmed(true);
  EXPECT_TRUE(Config::load().key_confirmed);
  Config::set_key_confirmed(false);  // clearing forgets every host
  EXPECT_FALSE(Config::get_host_key_confirmed("rs1"));
  EXPECT_TRUE(Config::load().keys_confirmed.empty());
}
