// The authentication settings that grants are bound to: option readings, the
// scope and the agreement of memory and files.
#include <gtest/gtest.h>

#include "config_test_fixture.h"
#include "trusted_devices/config.h"
#include "trusted_devices/storage.h"
#include "vexo_common/config/permanent_password.h"

namespace td = trusted_devices;
namespace cfg = vexo_common::config;

using SettingsTest = cfgtest::ConfigTest;

TEST_F(SettingsTest, OptionReadings) {
  struct Case {
    const char* value;  // nullptr: absent
    std::uint32_t days;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 90, false}, {"", 90, false}, {"0", 0, false}, {"1", 1, false},
                                         {"7", 7, false}, {"30", 30, false}, {"90", 90, false}, {"14", 90, true},
                                         {"07", 90, true}, {"-1", 90, true}}) {
    clear_logs();
    td::OptionMap m;
    if (c.value) m[td::OPTION_EXPIRATION_DAYS] = c.value;
    EXPECT_EQ(td::trusted_device_expiration_days(m), c.days) << (c.value ? c.value : "absent");
    if (c.warns) {
      // The throttle may fold a repeat into a later line; the first is written.
      EXPECT_LE(count_logs_starting("Invalid trusted-device expiration period; using the default of 90 days"), 1);
    } else {
      EXPECT_EQ(count_logs_starting("Invalid trusted-device expiration period"), 0);
    }
  }
  EXPECT_TRUE(td::trusted_devices_enabled({{td::OPTION_ENABLE, "n"}}));
  EXPECT_FALSE(td::trusted_devices_enabled({{td::OPTION_ENABLE, "N"}}));
  EXPECT_TRUE(td::trusted_devices_enabled({}));

  EXPECT_FALSE(td::auth_settings_differ({{"2fa", "x"}, {"other", "1"}}, {{"2fa", "x"}}));
  EXPECT_TRUE(td::auth_settings_differ({{"2fa", ""}}, {}));
  EXPECT_TRUE(td::auth_settings_differ({{td::OPTION_ENABLE, "Y"}}, {{td::OPTION_ENABLE, "N"}}));
}

TEST_F(SettingsTest, ScopeFollowsPasswordSaltSecretAndFlagButNotThePeriod) {
  const auto base = td::build_auth_settings("", "salt", {{"2fa", "secret"}}, false);
  EXPECT_FALSE(base.password_hash);
  EXPECT_EQ(base.scope, td::sha256(R"([null,"salt","secret",true])"));
  EXPECT_TRUE(base.usable());
  EXPECT_EQ(td::build_auth_settings("", "salt", {{"2fa", "secret"}, {td::OPTION_EXPIRATION_DAYS, "7"}}, false).scope,
            base.scope);
  for (const auto& changed :
       {td::build_auth_settings("", "salt2", {{"2fa", "secret"}}, false),
        td::build_auth_settings("", "salt", {{"2fa", "secret2"}}, false),
        td::build_auth_settings("", "salt", {{"2fa", "secret"}, {td::OPTION_ENABLE, "N"}}, false),
        td::build_auth_settings("clear-password", "salt", {{"2fa", "secret"}}, false)})
    EXPECT_NE(changed.scope, base.scope);
  EXPECT_FALSE(td::build_auth_settings("", "salt", {}, false).usable());

  // A password stored in its current hashed form enters with its hash.
  cfg::Config::set_salt("salt");
  ASSERT_TRUE(cfg::Config::set_permanent_password("pw12345678"));
  auto [stored, salt] = cfg::Config::get_permanent_password_storage();
  const auto hashed = td::build_auth_settings(stored, salt, {}, false);
  ASSERT_TRUE(hashed.password_hash);
  EXPECT_EQ(hashed.password_hash, td::scope_password_hash(stored, salt, true).first);

  // A preset password without a preset salt is clear and built in: no hash.
  {
    std::unique_lock lk(cfg::HARD_OPTIONS().lock);
    cfg::HARD_OPTIONS().value["password"] = "preset";
  }
  EXPECT_FALSE(td::scope_password_hash("", "salt", false).first);
}

TEST_F(SettingsTest, MemoryAndFilesMustAgree) {
  cfg::Config2 c2 = cfg::Config2::get();
  c2.options["2fa"] = "secret";
  cfg::Config2::set(c2);
  auto agreed = td::read_auth_settings();
  ASSERT_TRUE(agreed.ok()) << agreed.err().text;
  EXPECT_EQ(agreed->two_factor, "secret");

  // Another process changed the file; this one has not synced yet.
  std::string text = read(file2());
  const auto at = text.find("secret");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "other!");
  testsupport::write_file(file2(), text);
  auto differ = td::read_auth_settings();
  ASSERT_FALSE(differ.ok());
  EXPECT_EQ(differ.err().text, td::ERR_SETTINGS_OUT_OF_SYNC);

  testsupport::write_file(file2(), "options = [");
  auto unreadable = td::read_auth_settings();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.err().text.starts_with("Read trusted-device authentication settings")) << unreadable.err().text;

  // A missing second file is its defaults.
  std::filesystem::remove(file2());
  restart();
  EXPECT_TRUE(td::read_auth_settings().ok());
}
