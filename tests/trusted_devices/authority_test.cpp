// The host's login steps over real configuration files: password proof,
// lookup, confirmation and issue, and what a change of settings or a Clear in
// between does to a login.
#include <gtest/gtest.h>

#include "auth_2fa/auth_2fa.h"
#include "config_test_fixture.h"
#include "trusted_devices/authority.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"

namespace td = trusted_devices;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
namespace pp = vexo_common::password_proof;

namespace {

// The device of `login()` below, as its grants are issued to it.
const td::DeviceIdentity kDevice{"1001", "pc", "Linux"};

// The salt and password set here appear again as literals in login(), so the host's stored
// settings and the proof the tests compute agree. Changing either literal means changing both
// places, or every login() fails its password check.
class AuthorityTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    cfg::Config::set_salt("salt1");
    ASSERT_TRUE(cfg::Config::set_permanent_password("pw-123456"));
    set_option("2fa", two_factor_value());
  }
  // Builds the text of the "2fa" option: the secret bytes are sealed first and the sealed form
  // goes into the JSON. SetUp uses it to turn the second factor on, and
  // PasswordCheckAndSettingsChanges uses it to turn it on again after blanking the option.
  static std::string two_factor_value() {
    auth_2fa::TOTPInfo info;
    info.name = "123456789";
    const std::string secret = "0123456789abcdef0123";
    auto sealed = ps::encrypt_vec_or_original(auth_2fa::Bytes(secret.begin(), secret.end()), "00", 1024);
    info.secret = *sealed;
    return auth_2fa::totp_info_to_json(info);
  }
  // Reads the whole Config2, changes one key and stores it all back, so the other options survive.
  static void set_option(const std::string& key, const std::string& value) {
    cfg::Config2 c2 = cfg::Config2::get();
    c2.options[key] = value;
    cfg::Config2::set(c2);
  }
  // Plays the client's side of a login. Another password yields a proof that the check refuses,
  // while the token and hwid become the verifier and legacy_key that the lookups take.
  td::TrustedDeviceLogin login(std::string_view token = "", std::string password = "pw-123456",
                               std::string_view hwid = "") {
    const std::string challenge = "challenge";
    // Two stages: the password is hashed with the salt, then that hash is bound to the challenge.
    // The same challenge has to go to prepare_trusted_device_login, or the proof does not match.
    const auto proof = pp::proof(pp::salted_hash(password, "salt1"), challenge);
    return td::prepare_trusted_device_login(std::string(pp::as_view(proof)), "salt1", challenge, token, hwid, "1001",
                                            "pc", "Linux", true);
  }
  // An ok result may still be empty, which means that trusted devices do not apply, so both levels
  // are tested before use. ASSERT macros need a void function, hence EXPECT and a blank digest on
  // failure.
  td::Digest scope() {
    auto p = td::check_trusted_device_password(login());
    EXPECT_TRUE(p.ok() && p.value()) << (p.ok() ? "not applicable" : p.failure().text);
    return p.ok() && p.value() ? p.value()->settings.scope : td::Digest{};
  }
  static std::string text(const td::Digest& d) { return std::string(d.begin(), d.end()); }
  // The lock is held from the reset to the store. The grants are reset under the scope already in
  // force, so a login that spans this call meets ERR_REVOKED and not ERR_SETTINGS_CHANGED.
  static void clear_grants() {
    auto guard = td::lock_trusted_device_storage();
    ASSERT_TRUE(guard.ok());
    td::Grants g;
    ASSERT_TRUE(g.reset(td::read_auth_settings()->scope).ok());
    ASSERT_TRUE(td::Grants::store(g).ok());
  }
};

}  // namespace

TEST_F(AuthorityTest, IssuedCredentialSkipsTheCodeUntilRevoked) {
  const td::Digest s = scope();
  // With neither a verifier nor a legacy key the lookup still succeeds. Its NotTrusted answer
  // carries the binding that confirm and issue need afterwards.
  auto first = td::lookup_trusted_device(s, std::nullopt, std::nullopt, kDevice);
  ASSERT_TRUE(first.ok()) << first.failure().text;
  EXPECT_EQ(first.value().outcome, td::TrustedDeviceOutcome::NotTrusted);
  ASSERT_TRUE(td::confirm_trusted_device(td::TrustedDeviceOutcome::NotTrusted, first.value().binding, std::nullopt,
                                         std::nullopt, kDevice)
                  .ok());
  auto cred = td::issue_trusted_device_credential(first.value().binding, "1001", "pc", "Linux", false, std::nullopt);
  ASSERT_TRUE(cred.ok()) << cred.failure().text;
  // A second issue for the same device replaces its grant.
  auto cred2 = td::issue_trusted_device_credential(first.value().binding, "1001", "pc", "Linux", false, std::nullopt);
  ASSERT_TRUE(cred2.ok());
  {
    // The inner block drops the guard before the lookups below, which depend on the same storage
    // lock, as the poisoned-lock case in the next test shows.
    auto guard = td::lock_trusted_device_storage();
    auto g = td::Grants::load();
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g->records.size(), 1u);
    // With no period configured a grant lasts 90 days; comparing with 89 leaves a day of slack for
    // the time that passes between issue and check.
    EXPECT_GT(*g->records[0].info.expires_at, td::now_ms() + 89 * td::DAY_MS);
  }

  // The raw credential goes in as the token and comes out as next.verifier, which stands for it in
  // the lookups and confirms that follow.
  auto next = login(text(cred2.value()));
  auto trusted = td::lookup_trusted_device(s, next.verifier, std::nullopt, kDevice);
  ASSERT_TRUE(trusted.ok()) << trusted.failure().text;
  EXPECT_EQ(trusted.value().outcome, td::TrustedDeviceOutcome::TrustedByCredential);
  EXPECT_TRUE(
      td::confirm_trusted_device(td::TrustedDeviceOutcome::TrustedByCredential, trusted.value().binding, next.verifier,
                                 std::nullopt, kDevice)
          .ok());
  // The same credential presented by another device is no credential there.
  for (const td::DeviceIdentity& other : {td::DeviceIdentity{"2002", "pc", "Linux"},
                                          td::DeviceIdentity{"1001", "other", "Linux"},
                                          td::DeviceIdentity{"1001", "pc", "Mac OS"}}) {
    // Each identity differs from kDevice in one field: the ID, the name or the platform. One
    // mismatch is enough to make the verifier worthless, and it is reported as NotTrusted, not as
    // an error.
    auto elsewhere = td::lookup_trusted_device(s, next.verifier, std::nullopt, other);
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_EQ(elsewhere.value().outcome, td::TrustedDeviceOutcome::NotTrusted) << other.id << other.name;
    // Confirm checks the device again for itself: even a trusted outcome with the genuine binding
    // found for kDevice is refused when another identity presents it.
    EXPECT_FALSE(td::confirm_trusted_device(td::TrustedDeviceOutcome::TrustedByCredential, trusted.value().binding,
                                            next.verifier, std::nullopt, other)
                     .ok());
  }
  // The first credential lost its grant when the second was issued, so it now reads as unknown.
  auto replaced = td::lookup_trusted_device(s, login(text(cred.value())).verifier, std::nullopt, kDevice);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced.value().outcome, td::TrustedDeviceOutcome::NotTrusted);

  // A credential of 31 or 33 bytes counts as none.
  const std::string t = text(cred2.value());
  EXPECT_FALSE(login(t.substr(0, 31)).verifier);
  EXPECT_FALSE(login(t + "x").verifier);

  // A Clear between lookup and confirm ends that login.
  clear_grants();
  // These are the same arguments that passed confirm earlier in this test; the Clear is what makes
  // them fail.
  auto confirm = td::confirm_trusted_device(td::TrustedDeviceOutcome::TrustedByCredential, trusted.value().binding,
                                            next.verifier, std::nullopt, kDevice);
  ASSERT_FALSE(confirm.ok());
  EXPECT_EQ(confirm.failure().text, td::ERR_REVOKED);
  // The store could be read and gave a definite answer, so a revoked login is kept apart from an
  // unavailable store.
  EXPECT_FALSE(confirm.failure().authority_unavailable);
  // A fresh lookup after the Clear gives a plain NotTrusted, so the next login can go on with the
  // code.
  auto after = td::lookup_trusted_device(s, next.verifier, std::nullopt, kDevice);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value().outcome, td::TrustedDeviceOutcome::NotTrusted);
}

TEST_F(AuthorityTest, PasswordCheckAndSettingsChanges) {
  auto wrong = td::check_trusted_device_password(login("", "not-the-password"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.failure().text, td::ERR_PASSWORD_CHANGED);

  // Taken under the old password. The scope depends on the password, so this digest goes stale at
  // the next change.
  const td::Digest s = scope();
  // A new password between the password check and the lookup.
  ASSERT_TRUE(cfg::Config::set_permanent_password("another-1"));
  auto changed = td::lookup_trusted_device(s, std::nullopt, std::nullopt, kDevice);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.failure().text, td::ERR_SETTINGS_CHANGED);

  // Without a second factor there is nothing to skip.
  set_option("2fa", "");
  auto off = td::check_trusted_device_password(login());
  ASSERT_TRUE(off.ok());
  // Success with no value: the password was right, but there is no second factor to skip.
  EXPECT_FALSE(off.value());
  // The binding is made by hand and its scope is stale by now, yet the error named is the missing
  // second factor.
  auto issue = td::issue_trusted_device_credential({s, {}}, "1", "pc", "Linux", false, std::nullopt);
  ASSERT_FALSE(issue.ok());
  EXPECT_EQ(issue.failure().text, td::ERR_REQUIRES_2FA);

  // Files and memory apart: every step fails, and not as an unavailable store.
  set_option("2fa", two_factor_value());
  // Read afresh because s belongs to the earlier password; with s the lookup could fail for the
  // wrong reason.
  const td::Digest s2 = td::read_auth_settings()->scope;
  // Kept so that the file can be restored before the poisoned-lock case. The cut version loses
  // everything from "[options]" on, while the settings in memory still have it.
  std::string text2 = read(file2());
  testsupport::write_file(file2(), text2 + "\n[options]\n");
  testsupport::write_file(file2(), text2.substr(0, text2.find("[options]")));
  auto apart = td::lookup_trusted_device(s2, std::nullopt, std::nullopt, kDevice);
  ASSERT_FALSE(apart.ok());
  EXPECT_EQ(apart.failure().text, td::ERR_SETTINGS_OUT_OF_SYNC);
  EXPECT_FALSE(apart.failure().authority_unavailable);

  // A poisoned lock is an unavailable store.
  testsupport::write_file(file2(), text2);
  td::poison_storage_lock_for_tests(true);
  auto poisoned = td::lookup_trusted_device(s2, std::nullopt, std::nullopt, kDevice);
  // Undone before the assertions: a failing ASSERT returns from the test at once and would leave
  // the lock poisoned for later tests in the process.
  td::poison_storage_lock_for_tests(false);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_TRUE(poisoned.failure().authority_unavailable);
}

TEST_F(AuthorityTest, LegacyDeviceIsUpgradedAndLosesItsLegacyRecord) {
  const std::string hwid = "\x01\x02";
  // The key comes from the two hwid bytes together with the ID, name and platform, so login() has
  // to be given the same four values to arrive at it.
  const auto key = *td::legacy_device_key({1, 2}, "1001", "pc", "Linux");
  const td::Digest s = scope();
  {
    auto guard = td::lock_trusted_device_storage();
    auto g = td::Grants::load_for_scope(s);
    ASSERT_TRUE(g.ok());
    td::Record legacy;
    // A legacy record has the derived key itself as its verifier, and the flag tells it from a
    // record made for an issued credential. The expiry of 0 below means that it never expires.
    legacy.verifier = key;
    legacy.info = {td::now_ms() - td::DAY_MS, 0, "1001", "pc", "Linux"};
    legacy.legacy = true;
    g->records.push_back(legacy);
    ASSERT_TRUE(td::Grants::store(*g).ok());
  }
  auto l = login("", "pw-123456", hwid);
  ASSERT_EQ(l.legacy_key, key);
  auto found = td::lookup_trusted_device(s, std::nullopt, l.legacy_key, kDevice);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().outcome, td::TrustedDeviceOutcome::TrustedByLegacyKey);
  ASSERT_TRUE(td::confirm_trusted_device(td::TrustedDeviceOutcome::TrustedByLegacyKey, found.value().binding,
                                         std::nullopt, l.legacy_key, kDevice)
                  .ok());
  // Passing the legacy key lets the issue replace the old record instead of adding a second one
  // beside it.
  auto cred = td::issue_trusted_device_credential(found.value().binding, "1001", "pc", "Linux", true, l.legacy_key);
  ASSERT_TRUE(cred.ok()) << cred.failure().text;

  // Both proofs are presented, as by a client that still sends its hwid; the credential decides
  // the outcome.
  auto next = td::lookup_trusted_device(s, login(text(cred.value())).verifier, l.legacy_key, kDevice);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().outcome, td::TrustedDeviceOutcome::TrustedByCredential);
  auto guard = td::lock_trusted_device_storage();
  auto g = td::Grants::load();
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->records.size(), 1u);
  EXPECT_FALSE(g->records[0].legacy);
  // The new record remembers the legacy key as its origin, so its link to the record it replaced
  // is not lost.
  EXPECT_EQ(g->records[0].origin, key);
}
