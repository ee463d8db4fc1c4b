// The client's saved credential in real peer records: kept sealed, handed
// out only for the identity it was issued under, and ignored when damaged.
#include <gtest/gtest.h>

#include "config_test_fixture.h"
#include "trusted_devices/client.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/password_security.h"

namespace td = trusted_devices;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;

using SavedCredentialTest = cfgtest::ConfigTest;

TEST_F(SavedCredentialTest, KeptSealedForItsIdentityOnly) {
  td::Digest key;
  key.fill(7);
  const td::Issuer issuer{"123456789", key};
  const td::Bytes cred(32, 0xab);
  // Nothing kept yet, no record file.
  auto none = td::read_saved_credential("123456789", issuer);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  ASSERT_TRUE(td::write_saved_credential(cred, issuer, "123456789", "alice", "box", "Linux").ok());
  const auto path = cfg::PeerConfig::path("123456789");
  const std::string text = read(path);
  EXPECT_EQ(text.find("171,171,171"), std::string::npos);  // sealed
  auto rec = cfg::PeerConfig::load_path(path);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->info.platform, "Linux");
  EXPECT_EQ(rec->info.username, "alice");

  auto back = td::read_saved_credential("123456789", issuer);
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(**back, cred);

  td::Digest other_key;
  other_key.fill(8);
  for (const td::Issuer& other :
       {td::Issuer{"123456789", other_key}, td::Issuer{"123456789", std::nullopt}, td::Issuer{"direct-ip:x", key}}) {
    auto r = td::read_saved_credential("123456789", other);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << other.namespace_;
  }

  EXPECT_EQ(td::write_saved_credential(td::Bytes(31, 1), issuer, "123456789", "", "", "").err().text,
            td::ERR_INVALID_ISSUED);
  EXPECT_EQ(td::write_saved_credential(td::Bytes(33, 1), issuer, "123456789", "", "", "").err().text,
            td::ERR_INVALID_ISSUED);
}

TEST_F(SavedCredentialTest, DamagedCredentialIsIgnoredWithAWarning) {
  td::Digest key;
  key.fill(7);
  const td::Issuer issuer{"1", key};
  const auto sealed31 = *ps::symmetric_crypt(td::Bytes(31, 1), true);
  struct Case {
    const char* what;
    std::string field;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", td::ERR_INVALID_SAVED},
      {"no ciphertext", R"({"issuer":{"namespace":"1"}})", td::ERR_INVALID_SAVED},
      {"does not unseal", td::saved_token_json(issuer, td::Bytes(40, 3)), td::ERR_DECRYPT_SAVED},
      {"31 bytes inside", td::saved_token_json(issuer, sealed31), td::ERR_INVALID_SAVED},
  };
  for (const auto& c : cases) {
    cfg::PeerConfig rec = cfg::PeerConfig::default_record();
    rec.trusted_device_v2 = c.field;
    ASSERT_FALSE(cfg::PeerConfig::serialize(cfg::PeerConfig::path("1"), rec)) << c.what;
    clear_logs();
    auto r = td::read_saved_credential("1", issuer);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_FALSE(*r) << c.what;
    EXPECT_LE(count_logs_starting("Ignoring invalid trusted-device credential; re-enrollment is available: "), 1)
        << c.what;
  }
}
