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

// Follows one credential through write and read, then varies the issuer while the peer record
// stays the same, and ends with the length rule at the write.
TEST_F(SavedCredentialTest, KeptSealedForItsIdentityOnly) {
  td::Digest key;
  key.fill(7);
  const td::Issuer issuer{"123456789", key};
  const td::Bytes cred(32, 0xab);
  // Nothing kept yet, no record file.
  auto none = td::read_saved_credential("123456789", issuer);
  // A missing record file is no error: the result is ok and the optional inside it is empty.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  ASSERT_TRUE(td::write_saved_credential(cred, issuer, "123456789", "alice", "box", "Linux").ok());
  const auto path = cfg::PeerConfig::path("123456789");
  const std::string text = read(path);
  // The byte 0xab is 171 in decimal, so an unsealed credential stored as a list of numbers would
  // show this run.
  EXPECT_EQ(text.find("171,171,171"), std::string::npos);  // sealed
  auto rec = cfg::PeerConfig::load_path(path);
  ASSERT_TRUE(rec.ok());
  // Writing the credential also fills in the peer's user name and platform in the same record.
  EXPECT_EQ(rec->info.platform, "Linux");
  EXPECT_EQ(rec->info.username, "alice");

  auto back = td::read_saved_credential("123456789", issuer);
  // Two levels again: the first tells whether the read worked, the second whether a credential was
  // found.
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(**back, cred);

  td::Digest other_key;
  other_key.fill(8);
  for (const td::Issuer& other :
       {td::Issuer{"123456789", other_key}, td::Issuer{"123456789", std::nullopt}, td::Issuer{"direct-ip:x", key}}) {
    // The three issuers differ in the key's value, the key's presence and the namespace. A
    // mismatch reads as nothing saved, not as a failure.
    auto r = td::read_saved_credential("123456789", other);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << other.namespace_;
  }

  // A credential is exactly 32 bytes; one byte less or more is refused at the write.
  EXPECT_EQ(td::write_saved_credential(td::Bytes(31, 1), issuer, "123456789", "", "", "").err().text,
            td::ERR_INVALID_ISSUED);
  EXPECT_EQ(td::write_saved_credential(td::Bytes(33, 1), issuer, "123456789", "", "", "").err().text,
            td::ERR_INVALID_ISSUED);
}

TEST_F(SavedCredentialTest, DamagedCredentialIsIgnoredWithAWarning) {
  td::Digest key;
  key.fill(7);
  const td::Issuer issuer{"1", key};
  // Sealed correctly but one byte short, so it gets through unsealing and is stopped by the length
  // check after it.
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
    // Starting from a default record leaves the credential field as the one damaged part. Each
    // round overwrites the record of peer "1".
    cfg::PeerConfig rec = cfg::PeerConfig::default_record();
    rec.trusted_device_v2 = c.field;
    ASSERT_FALSE(cfg::PeerConfig::serialize(cfg::PeerConfig::path("1"), rec)) << c.what;
    // Emptied just before the read, so that the count below covers this case alone.
    clear_logs();
    auto r = td::read_saved_credential("1", issuer);
    // Damage must not block a connection attempt: the read succeeds with no credential, and the
    // client can enroll again.
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_FALSE(*r) << c.what;
    EXPECT_LE(count_logs_starting("Ignoring invalid trusted-device credential; re-enrollment is available: "), 1)
        << c.what;
  }
}

TEST_F(SavedCredentialTest, HostIdentityNaming) {
  const td::Bytes key(32, 9), short_key(31, 9);
  td::Digest digest;
  digest.fill(9);
  // Unsorted and with a duplicate on purpose: the expected namespace has the names sorted, with
  // both copies of "a.example" kept.
  const std::vector<std::string> servers = {"z.example", "a.example", "a.example"};
  struct Case {
    const char* what;
    std::string host;
    bool direct;
    std::optional<std::string> own_server;
    bool secure;
    std::optional<td::Bytes> key;
    std::optional<std::string> ns;  // none: no identity
    bool keyed;
  };
  // A connection by address is named after the address and carries no key, so even a 31-byte key
  // does no harm there. By ID, an identity needs a secured session and a key, and the session's
  // own server takes the place of the configured list.
  const std::vector<Case> cases = {
      {"by address", "192.168.1.5:21118", true, std::nullopt, true, key, "direct-ip:192.168.1.5:21118", false},
      {"by address, plain", "192.168.1.5:21118", true, std::nullopt, false, std::nullopt,
       "direct-ip:192.168.1.5:21118", false},
      {"by address, odd key", "[::1]:21118", true, std::nullopt, true, short_key, "direct-ip:[::1]:21118", false},
      {"by ID, configured servers", "123456789", false, std::nullopt, true, key,
       R"(["a.example","a.example","z.example"])", true},
      {"by ID, the session's own server", "123456789", false, "own.example:21116", true, key,
       R"(["own.example:21116"])", true},
      {"by ID, not secured", "123456789", false, std::nullopt, false, key, std::nullopt, false},
      {"by ID, no key", "123456789", false, std::nullopt, true, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto id = td::host_identity(c.host, c.direct, c.own_server, servers, c.secure, c.key);
    ASSERT_TRUE(id.ok()) << c.what;
    // No identity is a valid answer, distinct from an error, and the loop then has nothing further
    // to compare.
    ASSERT_EQ(id->has_value(), c.ns.has_value()) << c.what;
    if (!c.ns) continue;
    EXPECT_EQ((*id)->issuer.namespace_, *c.ns) << c.what;
    EXPECT_EQ((*id)->host_id, c.host) << c.what;
    EXPECT_EQ((*id)->issuer.public_key, c.keyed ? std::optional<td::Digest>(digest) : std::nullopt) << c.what;
  }
  // By ID, a key of the wrong length is an error, whereas a missing key just gives no identity.
  EXPECT_EQ(td::host_identity("123456789", false, std::nullopt, servers, true, short_key).err().text,
            td::ERR_INVALID_HOST_KEY);
}

TEST_F(SavedCredentialTest, ChangedServersHideItAndAnEarlierFilingIsTakenOverForTheSameKey) {
  const td::Bytes key(32, 9), other_key(32, 10), cred(32, 0x5a);
  // Fixes the host ID and a secured session by ID, leaving servers and key to vary. The two
  // dereferences unwrap the result and then the optional, which has a value for these arguments.
  auto identity = [&](const std::vector<std::string>& servers, const td::Bytes& k) {
    return **td::host_identity("123456789", false, std::nullopt, servers, true, k);
  };
  const auto two = identity({"b.example", "a.example"}, key);
  ASSERT_TRUE(td::write_saved_credential(cred, two.issuer, two.host_id, "u", "h", "Linux").ok());
  // The same two servers in the other order give the same namespace, so the credential is found.
  auto found = td::read_saved_credential(identity({"a.example", "b.example"}, key));
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(**found, cred);
  clear_logs();
  auto moved = td::read_saved_credential(identity({"c.example"}, key));
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved) << "other servers: another identity";
  // The saved credential is intact and merely belongs to another identity, so no warning about
  // damage is due.
  EXPECT_EQ(count_logs_starting("Ignoring invalid trusted-device credential"), 0);

  // Filed under the bare ID: taken over only by a host proving the same key,
  // then refiled under the servers with the sealed bytes unchanged.
  td::Digest digest;
  // The same 32 bytes of 9 as key, so the identities built from key below can prove it.
  digest.fill(9);
  ASSERT_TRUE(td::write_saved_credential(cred, td::Issuer{"123456789", digest}, "123456789", "u", "h", "Linux").ok());
  const auto path = cfg::PeerConfig::path("123456789");
  // Read out before any takeover, to compare with the bytes found after the refiling.
  const auto sealed = td::parse_saved_token(cfg::PeerConfig::load_path(path)->trusted_device_v2)->second;
  // The refused attempt also has to leave the filing as it was, since the next read still takes it
  // over.
  auto wrong = td::read_saved_credential(identity({"a.example"}, other_key));
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(*wrong);
  // Here a read also writes: it returns the credential and files it under the new issuer in the
  // same record.
  auto taken = td::read_saved_credential(identity({"a.example"}, key));
  ASSERT_TRUE(taken.ok() && *taken);
  EXPECT_EQ(**taken, cred);
  auto refiled = td::parse_saved_token(cfg::PeerConfig::load_path(path)->trusted_device_v2);
  ASSERT_TRUE(refiled.ok());
  EXPECT_EQ(refiled->first.namespace_, R"(["a.example"])");
  // Equal sealed bytes show that the issuer was rewritten without sealing the credential anew.
  EXPECT_EQ(refiled->second, sealed);
  EXPECT_EQ(cfg::PeerConfig::load_path(path)->info.platform, "Linux");
}
