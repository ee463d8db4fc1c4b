// Permanent password storage (a sealed salted hash) and the temporary
// password policy.
#include <sodium.h>

#include "config_test_fixture.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;
namespace pp = vexo_common::config::permanent_password;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

TEST_F(ConfigTest, PermanentPasswordIsStoredAsSealedSaltedHash) {
  ASSERT_TRUE(Config::set_permanent_password("hunter2"));
  auto [storage, salt] = Config::get_permanent_password_storage();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(PASSWORD_ALPHABET), std::string::npos);
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_TRUE(storage.starts_with("01"));
  // The sealed content is "00" + Base64(SHA-256(password || salt)).
  auto inner = ps::decrypt_str_v01_or_original(storage);
  ASSERT_TRUE(inner.unsealed);
  EXPECT_EQ(inner.text, pp::hash_text("hunter2", salt));
  unsigned char expect[32];
  std::string joined = "hunter2" + salt;
  crypto_hash_sha256(expect, reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
  auto h = pp::permanent_password_hash(storage);
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::equal(h->begin(), h->end(), expect));
  EXPECT_TRUE(pp::has_permanent_password());
  EXPECT_EQ(Config::get_login_salt(), salt);

  // On disk exactly as in memory, and the clear password is nowhere in the file.
  Config disk = Config::load();
  EXPECT_EQ(disk.password, storage);
  EXPECT_EQ(read(main_file()).find("hunter2"), std::string::npos);

  // Restart: still valid; an unchanged store keeps the text.
  restart();
  EXPECT_TRUE(pp::has_permanent_password());
  EXPECT_EQ(Config::get_permanent_password_storage().first, storage);

  // An empty password clears the storage and keeps the salt.
  ASSERT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::get_permanent_password_storage(), std::make_pair(std::string(), salt));
  EXPECT_FALSE(pp::has_permanent_password());
}

TEST_F(ConfigTest, PermanentPasswordChangeCanBeDisabled) {
  set_map(BUILDIN_OPTIONS(), {{"disable-change-permanent-password", "Y"}});
  EXPECT_FALSE(Config::set_permanent_password("x"));
  EXPECT_FALSE(fs::exists(main_file()) && Config::load().password != "");
}

TEST_F(ConfigTest, PermanentPasswordStorageValidity) {
  ps::Bytes random32(32);
  randombytes_buf(random32.data(), random32.size());
  std::string looks_sealed = "00" + ps::base64_encode(random32);
  EXPECT_FALSE(pp::is_valid_permanent_password_storage(looks_sealed, true));
  EXPECT_EQ(count_logs("Permanent password storage looks encrypted but cannot be decrypted"), 1);
  EXPECT_TRUE(pp::is_valid_permanent_password_storage("clear-text", false));
  EXPECT_TRUE(pp::is_valid_permanent_password_storage("x", false));
  EXPECT_FALSE(pp::is_valid_permanent_password_storage("", true));
  auto not_hash = ps::encrypt_str_v01("nope");
  EXPECT_FALSE(pp::is_valid_permanent_password_storage(*not_hash, true));
  EXPECT_EQ(count_logs("Permanent password storage looks current but cannot be decoded as a hash"), 1);
  auto hash = ps::encrypt_str_v01(pp::hash_text("p", "s"));
  EXPECT_TRUE(pp::is_valid_permanent_password_storage(*hash, true));
  EXPECT_FALSE(pp::is_valid_permanent_password_storage(*hash, false));
}

TEST_F(ConfigTest, SaltChangesFollowThePasswordForm) {
  // A clear-text password of an older file: the salt may change.
  Config c = Config::get();
  c.password = "older-clear";
  c.salt = "s1";
  ASSERT_TRUE(Config::set(c));
  EXPECT_TRUE(pp::has_permanent_password());
  Config::set_salt("s2");
  EXPECT_EQ(Config::get_salt(), "s2");

  // A hashed password with a salt: refused.
  ASSERT_TRUE(Config::set_permanent_password("p"));
  std::string salt = Config::get_salt();
  Config::set_salt("other");
  EXPECT_EQ(Config::get_salt(), salt);
  EXPECT_EQ(count_logs("Refusing to set salt because permanent password is hashed"), 1);

  // A hashed password with an empty salt: warned and stored.
  {
    std::unique_lock lk(CONFIG().lock);
    CONFIG().value.salt = "";
  }
  Config::set_salt("new-salt");
  EXPECT_EQ(count_logs("Salt is empty but permanent password is hashed and salt is empty"), 1);
  EXPECT_EQ(Config::load().salt, "new-salt");
}

TEST_F(ConfigTest, StorageSyncFromAnotherProcess) {
  auto hash = ps::encrypt_str_v01(pp::hash_text("p", "salt-a"));
  EXPECT_EQ(Config::set_permanent_password_storage_for_sync(*hash, "").error(),
            "Refusing to persist permanent password storage without salt");
  EXPECT_EQ(Config::set_permanent_password_storage_for_sync("clear", "salt-a").error(),
            "Invalid permanent password storage sync payload");
  EXPECT_TRUE(Config::set_permanent_password_storage_for_sync(*hash, "salt-a").value());
  EXPECT_FALSE(Config::set_permanent_password_storage_for_sync(*hash, "salt-a").value());
  EXPECT_EQ(Config::load().password, *hash);
  EXPECT_TRUE(Config::set_permanent_password_storage_for_sync("", "salt-b").value());
  EXPECT_EQ(Config::get_permanent_password_storage(), std::make_pair(std::string(), std::string("salt-b")));
  EXPECT_FALSE(Config::set_permanent_password_storage_for_sync("", "").value());
}

TEST_F(ConfigTest, PresetPassword) {
  set_map(HARD_OPTIONS(), {{"password", "preset"}});
  EXPECT_TRUE(pp::is_preset_password());
  EXPECT_TRUE(pp::is_permanent_password_preset());
  EXPECT_TRUE(pp::has_permanent_password());
  EXPECT_TRUE(Config::set_permanent_password("preset"));  // matches: preset stays in force
  EXPECT_EQ(Config::get_permanent_password_storage().first, "");
  // A hashed preset with its salt.
  set_map(HARD_OPTIONS(), {{"password", pp::hash_text("hp", "ps")}, {"salt", "ps"}});
  EXPECT_TRUE(pp::is_preset_password());
  EXPECT_EQ(Config::get_login_salt(), "ps");
  set_map(HARD_OPTIONS(), {{"password", "not-a-hash"}, {"salt", "ps"}});
  EXPECT_FALSE(pp::is_preset_password());
  EXPECT_EQ(Config::get_login_salt(), "");
}

TEST_F(ConfigTest, TemporaryPasswordPolicy) {
  struct Case {
    const char* length;
    const char* numeric;
    size_t expected_len;
    std::string_view alphabet;
  };
  const Case cases[] = {
      {"", "", 6, PASSWORD_ALPHABET},    {"8", "", 8, PASSWORD_ALPHABET}, {"10", "Y", 10, DIGITS_ALPHABET},
      {"9", "y", 6, PASSWORD_ALPHABET},
  };
  for (const auto& c : cases) {
    Config::set_option("temporary-password-length", c.length);
    Config::set_option("allow-numeric-one-time-password", c.numeric);
    ps::update_temporary_password();
    std::string pw = ps::temporary_password();
    EXPECT_EQ(pw.size(), c.expected_len) << c.length;
    EXPECT_EQ(pw.find_first_not_of(c.alphabet), std::string::npos) << pw;
  }
  EXPECT_NE(random_string(32, PASSWORD_ALPHABET), random_string(32, PASSWORD_ALPHABET));

  // Which passwords are usable under the verification method.
  ASSERT_TRUE(Config::set_permanent_password("perm"));
  Config::set_option("verification-method", "use-temporary-password");
  EXPECT_TRUE(ps::has_valid_password());
  EXPECT_FALSE(ps::permanent_enabled());
  {
    auto cell = ps::TEMPORARY_PASSWORD();
    std::unique_lock lk(cell->lock);
    cell->value.clear();
  }
  EXPECT_FALSE(ps::has_valid_password());
  Config::set_option("verification-method", "use-permanent-password");
  EXPECT_TRUE(ps::has_valid_password());

  EXPECT_EQ(ps::approve_mode(), ps::ApproveMode::Both);
  Config::set_option("approve-mode", "password");
  EXPECT_FALSE(ps::hide_cm());
  Config::set_option("allow-hide-cm", "Y");
  EXPECT_TRUE(ps::hide_cm());
  Config::set_option("approve-mode", "click");
  EXPECT_EQ(ps::approve_mode(), ps::ApproveMode::Click);
}
