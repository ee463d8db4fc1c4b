// List, Clear, Remove and Renew, the options policy and the permanent
// password and salt changes, over real configuration files.
#include <gtest/gtest.h>

#include "auth_2fa/auth_2fa.h"
#include "config_test_fixture.h"
#include "trusted_devices/management.h"
#include "vexo_common/password_security.h"

namespace td = trusted_devices;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;

namespace {

// options_ holds the starting options with the second factor on. Tests that change the policy edit
// a copy and pass the whole map, so unrelated options stay as they are.
class ManagementTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    cfg::Config::set_salt("salt1");
    ASSERT_TRUE(cfg::Config::set_permanent_password("pw-123456"));
    options_ = cfg::Config2::get().options;
    options_["2fa"] = two_factor_value("0123456789abcdef0123");
    cfg::Config::set_options(options_);
  }
  // The secret is a parameter so that a test can switch to another second factor, which changes
  // the scope.
  static std::string two_factor_value(const std::string& secret) {
    auth_2fa::TOTPInfo info;
    info.name = "123456789";
    info.secret = *ps::encrypt_vec_or_original(auth_2fa::Bytes(secret.begin(), secret.end()), "00", 1024);
    return auth_2fa::totp_info_to_json(info);
  }
  // Grants bound to the current settings holding these records.
  void put(std::vector<td::Record> records) {
    // One guard covers reading the scope, the reset and the store. Reset binds the grants to the
    // settings in force, so put() has to be called again after a change that revokes them.
    auto guard = td::lock_trusted_device_storage();
    td::Grants g;
    ASSERT_TRUE(g.reset(td::read_auth_settings()->scope).ok());
    g.records = std::move(records);
    ASSERT_TRUE(td::Grants::store(g).ok());
  }
  // Returns a copy taken under the lock. A failed load is recorded as a test failure and yields
  // empty grants, so callers can read the result without checking it.
  td::Grants grants() {
    auto guard = td::lock_trusted_device_storage();
    auto g = td::Grants::load();
    EXPECT_TRUE(g.ok());
    return g ? *g : td::Grants{};
  }
  // Makes a record that can be told apart by v: rec(1, 0) has a verifier of 1s and the name "dev1"
  // as its ID. The record id depends on neither time field, so a test can call rec() again later
  // to obtain the id of a stored record.
  static td::Record rec(std::uint8_t v, std::optional<std::int64_t> expires, std::string id = "") {
    td::Record r;
    r.verifier.fill(v);
    // Created a day ago plus v milliseconds, so a higher v is slightly newer. An expiry of 0 means
    // never.
    r.info = {td::now_ms() - td::DAY_MS + v, expires, id.empty() ? "dev" + std::to_string(v) : id, "pc", "Linux"};
    return r;
  }
  // Joins the two stored fields into one string, so one comparison shows whether either changed on
  // disk.
  static std::string fields_text() {
    auto f = cfg::Config2::load_trusted_devices_from_disk();
    return f ? f->first + "|" + f->second : "error";
  }
  static std::string list() {
    auto r = td::run_trusted_device_management(td::request::List{});
    EXPECT_TRUE(r.ok()) << (r ? "" : r.err().text);
    return r ? std::get<td::Devices>(*r).json : "";
  }
  cfg::OptionMap options_;
};

}  // namespace

TEST_F(ManagementTest, ListRemoveRenewClear) {
  EXPECT_EQ(list(), R"({"devices":[]})");
  EXPECT_FALSE(cfg::Config2::has_trusted_devices_on_disk().value());  // nothing created

  const std::int64_t far = td::now_ms() + 60 * td::DAY_MS;
  td::Record upgraded = rec(3, 0);
  upgraded.origin = rec(1, 0).verifier;  // shares the record id of record 1
  // One record of each kind: a live one, one that expired a millisecond ago, one that shares the
  // first one's record id, and one that never expires.
  put({rec(1, far), rec(2, td::now_ms() - 1), upgraded, rec(4, 0)});
  const std::string json = list();
  EXPECT_NE(json.find(R"("id":"dev1")"), std::string::npos);
  EXPECT_EQ(json.find(R"("id":"dev2")"), std::string::npos);  // expired
  EXPECT_EQ(json.find(R"("id":"dev3")"), std::string::npos);  // same record id as dev1
  EXPECT_TRUE(json.starts_with(R"({"devices":[{"expires_at":)" + std::to_string(far) + R"(,"id":"dev1","name":"pc")"))
      << json;
  const td::Digest id1 = td::record_id(rec(1, 0));
  const td::Digest id4 = td::record_id(rec(4, 0));
  // Cuts the first record_id array out of the JSON. The key with its colon is 12 characters long,
  // so the text starts at the "[" after it; subtracting 11 makes the length include the closing
  // "]". The outer brackets turn that one id into a list of ids.
  auto ids = td::parse_record_ids("[" + json.substr(json.find("\"record_id\":") + 12, json.find("],\"time\"") -
                                                                                         json.find("\"record_id\":") - 11) +
                                  "]");
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0], id1);

  // Renew: one stale id renews neither; valid ids restart the lifetime.
  auto stale = td::run_trusted_device_management(td::request::Renew{{id1, td::record_id(rec(2, 0))}});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.err().text, td::ERR_STALE_ID);
  // An empty selection is an error of its own, not a renewal that does nothing.
  EXPECT_EQ(td::run_trusted_device_management(td::request::Renew{}).err().text, td::ERR_SELECT_ONE);
  // The record never expired before; renewing gives it the period now in force, counted from the
  // present.
  ASSERT_TRUE(td::run_trusted_device_management(td::request::Renew{{id4}}).ok());
  for (const auto& r : grants().records)
    if (r.info.id == "dev4") {
      EXPECT_GT(*r.info.expires_at, td::now_ms() + 89 * td::DAY_MS);
    }

  // Remove: unknown ids write nothing; known ones go (both records of id1).
  const std::string before = read(file2());
  // Unlike Renew, Remove accepts an id that matches nothing, and the file stays the same byte for
  // byte.
  ASSERT_TRUE(td::run_trusted_device_management(td::request::Remove{{td::Digest{}}}).ok());
  EXPECT_EQ(read(file2()), before);
  // dev3 goes along with dev1 because its origin gives it the same record id. The expired dev2 may
  // still be stored, although List hides it.
  ASSERT_TRUE(td::run_trusted_device_management(td::request::Remove{{id1}}).ok());
  for (const auto& r : grants().records) EXPECT_TRUE(r.info.id == "dev2" || r.info.id == "dev4") << r.info.id;

  // Clear while the settings cannot be read (files and memory apart) still
  // revokes everything, leaving the grants without a scope.
  const std::string text = read(file2());
  // Cuts the options from the file while the loaded settings keep them, which puts the two out of
  // step.
  testsupport::write_file(file2(), text.substr(0, text.find("[options]")));
  ASSERT_TRUE(td::run_trusted_device_management(td::request::Clear{}).ok());
  auto g = grants();
  EXPECT_TRUE(g.records.empty());
  // With the settings unreadable there is no current scope to bind to, so the emptied grants carry
  // none.
  EXPECT_FALSE(g.scope);
}

TEST_F(ManagementTest, PolicyFollowsSecondFactorAndPeriod) {
  // Taken before the records are made, so the bounds below are relative to the same instant as
  // their expiry times.
  const std::int64_t now = td::now_ms();
  put({rec(1, now + 60 * td::DAY_MS), rec(2, now + 2 * td::DAY_MS), rec(3, 0)});
  const auto generation = grants().generation;

  // Only the period: 90 -> 7 shortens, keeps shorter ones, caps never.
  auto opts = options_;
  opts[td::OPTION_EXPIRATION_DAYS] = "7";
  ASSERT_TRUE(td::trusted_device_settings_changed(opts));
  ASSERT_TRUE(td::refresh_trusted_device_policy_blocking(opts).ok());
  auto g = grants();
  // A change of period adjusts the records in place; the generation changes when grants are
  // revoked, as the new secret shows further down.
  EXPECT_EQ(g.generation, generation);
  ASSERT_EQ(g.records.size(), 3u);
  // The 60-day record is cut to about 7 days from the refresh. The upper bound uses the present
  // time and the lower one a day less than the period, so the time the test takes does not matter.
  EXPECT_LE(*g.records[0].info.expires_at, td::now_ms() + 7 * td::DAY_MS);
  EXPECT_GT(*g.records[0].info.expires_at, now + 6 * td::DAY_MS);
  // Two days is already within the new limit, so this expiry must stay exactly as it was.
  EXPECT_EQ(*g.records[1].info.expires_at, now + 2 * td::DAY_MS);
  EXPECT_LE(*g.records[2].info.expires_at, td::now_ms() + 7 * td::DAY_MS);
  // A record still at 0 would pass the upper bound above, so it is ruled out separately.
  EXPECT_NE(*g.records[2].info.expires_at, 0);

  // 7 -> 0 lifts every limit; Renew then has nothing to restart.
  opts[td::OPTION_EXPIRATION_DAYS] = "0";
  ASSERT_TRUE(td::refresh_trusted_device_policy_blocking(opts).ok());
  // Even the record that had 2 days left becomes unlimited.
  for (const auto& r : grants().records) EXPECT_EQ(*r.info.expires_at, 0);
  EXPECT_EQ(td::run_trusted_device_management(td::request::Renew{{td::record_id(rec(1, 0))}}).err().text,
            td::ERR_NEVER_EXPIRE);

  // An unrelated option changes nothing in the grants file.
  const std::string before = fields_text();
  opts["unrelated"] = "x";
  // Compared with the options that the previous refresh put in force, so the period of 0 no longer
  // counts as a change.
  ASSERT_FALSE(td::trusted_device_settings_changed(opts));
  ASSERT_TRUE(td::refresh_trusted_device_policy_blocking(opts).ok());
  EXPECT_EQ(fields_text(), before);

  // A new secret revokes every grant and rebinds to the new settings.
  opts["2fa"] = two_factor_value("another-secret-0123456");
  ASSERT_TRUE(td::refresh_trusted_device_policy_blocking(opts).ok());
  g = grants();
  EXPECT_TRUE(g.records.empty());
  // A new generation marks the revocation, in contrast to the period changes above, which kept the
  // old one.
  EXPECT_NE(g.generation, generation);
  EXPECT_EQ(g.scope, td::read_auth_settings()->scope);
  EXPECT_EQ(list(), R"({"devices":[]})");
}

TEST_F(ManagementTest, PasswordAndSaltChangesRevokeOnlyWhenTheScopeChanges) {
  put({rec(1, 0)});
  // Setting the salt to its present value leaves the scope alike, so the grant survives.
  ASSERT_TRUE(td::change_salt("salt1", true).ok());  // the same salt
  EXPECT_EQ(grants().records.size(), 1u);

  // Asked before the change, while the old password is still the one to compare with.
  EXPECT_TRUE(td::password_change_revokes_grants("new-password-1"));
  ASSERT_TRUE(td::change_permanent_password("new-password-1", true).ok());
  auto g = grants();
  EXPECT_TRUE(g.records.empty());
  // The emptied grants are bound to the scope of the new password, ready for new devices.
  EXPECT_EQ(g.scope, td::read_auth_settings()->scope);

  // Needed again because the password change removed the record; this one is bound to the new
  // password's scope.
  put({rec(1, 0)});
  ASSERT_TRUE(td::change_salt("salt2", true).ok());
  EXPECT_TRUE(grants().records.empty());

  // Settings out of sync: the pre-check refuses and nothing changes.
  put({rec(1, 0)});
  const std::string text = read(file2());
  testsupport::write_file(file2(), text.substr(0, text.find("[options]")));
  auto refused = td::change_permanent_password("third-password", true);
  ASSERT_FALSE(refused.ok());
  // The refusal names the mismatch between file and memory, the same state in which Clear still
  // goes through.
  EXPECT_EQ(refused.err().text, td::ERR_SETTINGS_OUT_OF_SYNC);
}
