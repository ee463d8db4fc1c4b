// Sealing of stored secrets with the machine key.
#include <sodium.h>

#include "config_test_fixture.h"

namespace ps = vexo_common::password_security;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

namespace {
ps::Bytes to_bytes(const std::string& s) { return ps::Bytes(s.begin(), s.end()); }
std::string b64(const ps::Bytes& b) { return ps::base64_encode(b); }
}  // namespace

TEST_F(ConfigTest, SealRoundTripWithFreshNonces) {
  auto a = ps::encrypt_str_or_original("secret");
  auto b = ps::encrypt_str_or_original("secret");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  for (const auto& s : {*a, *b}) {
    EXPECT_TRUE(s.starts_with("00"));
    auto raw = ps::base64_decode(std::string_view(s).substr(2));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 6u + 41u);  // version byte, nonce, MAC, message
    EXPECT_EQ((*raw)[0], 1);
    auto d = ps::decrypt_str_or_original(s, "00");
    EXPECT_TRUE(d.unsealed);
    EXPECT_FALSE(d.store_again);
    EXPECT_EQ(d.text, "secret");
    EXPECT_TRUE(ps::decrypt_str_or_original(s, "01").store_again);
  }
}

TEST_F(ConfigTest, OlderZeroNonceLayoutStillOpens) {
  // Bare secretbox output under an all-zero nonce, with the machine key.
  ps::Bytes uid = ps::get_machine_uid();
  unsigned char key[crypto_secretbox_KEYBYTES] = {};
  std::copy_n(uid.begin(), std::min(uid.size(), sizeof key), key);
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  std::string msg = "older";
  ps::Bytes boxed(msg.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(boxed.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), nonce, key);
  auto d = ps::decrypt_str_or_original("00" + b64(boxed), "00");
  EXPECT_TRUE(d.unsealed);
  EXPECT_EQ(d.text, "older");

  // A 40-byte input starting with 1 is only tried as the older layout: find
  // a 24-byte message whose boxed form starts with the byte 1.
  ps::Bytes boxed40(24 + crypto_secretbox_MACBYTES);
  std::string m24;
  for (int i = 0; i < 100000; ++i) {
    m24 = std::string(16, 'z') + std::to_string(10000000 + i);
    crypto_secretbox_easy(boxed40.data(), reinterpret_cast<const unsigned char*>(m24.data()), m24.size(), nonce,
                          key);
    if (boxed40[0] == 1) break;
  }
  ASSERT_EQ(boxed40[0], 1);
  ASSERT_EQ(boxed40.size(), 40u);
  EXPECT_EQ(ps::symmetric_crypt(boxed40, false), to_bytes(m24));
}

TEST_F(ConfigTest, NeverDoubleSealedAndNothingStoredInTheClear) {
  auto sealed = ps::encrypt_str_or_original("x");
  ASSERT_TRUE(sealed.ok());
  auto again = ps::encrypt_str_or_original(*sealed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *sealed);
  EXPECT_EQ(count_logs("Duplicate encryption!"), 1);

  // The limit counts characters, not bytes: 128 two-byte characters seal.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(ps::encrypt_str_or_original(wide).ok());
  auto too_long = ps::encrypt_str_or_original(wide + "e");
  EXPECT_FALSE(too_long.ok());
  EXPECT_EQ(ps::encrypt_str_or_original("").value(), "");

  auto vec = ps::encrypt_vec_or_original(to_bytes("pw"), "00", 128);
  ASSERT_TRUE(vec.ok());
  auto dv = ps::decrypt_vec_or_original(*vec, "00");
  EXPECT_TRUE(dv.unsealed);
  EXPECT_EQ(dv.bytes, to_bytes("pw"));
  EXPECT_FALSE(ps::encrypt_vec_or_original(ps::Bytes(129, 'a'), "00", 128).ok());
  EXPECT_EQ(ps::encrypt_vec_or_original(to_bytes("pw"), "01", 128).value(), to_bytes("pw"));
}

TEST_F(ConfigTest, UnsealFlags) {
  ps::Bytes random20(20);
  randombytes_buf(random20.data(), random20.size());
  std::string looks = "00" + b64(random20);
  struct Case {
    std::string text;
    bool store_again;
  };
  for (const auto& c : std::vector<Case>{{looks, false}, {"plain", true}, {"", false}, {"00", true}}) {
    auto d = ps::decrypt_str_or_original(c.text, "00");
    EXPECT_FALSE(d.unsealed) << c.text;
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.store_again, c.store_again) << c.text;
  }
  EXPECT_TRUE(ps::decrypt_str_v01_or_original("x").store_again);
  EXPECT_FALSE(ps::decrypt_str_v01_or_original("").store_again);

  // encrypt_str_or_keep keeps a text that already holds the clear value.
  auto first = ps::encrypt_str_or_original("keep");
  EXPECT_EQ(ps::encrypt_str_or_keep("keep", *first).value(), *first);
  EXPECT_NE(ps::encrypt_str_or_keep("other", *first).value(), *first);
}

TEST_F(ConfigTest, Base64IsStrict) {
  EXPECT_EQ(ps::base64_decode("YWI="), to_bytes("ab"));
  EXPECT_FALSE(ps::base64_decode("YWI"));
  EXPECT_FALSE(ps::base64_decode("YW I="));
  EXPECT_FALSE(ps::base64_decode("YWI=x"));
}

TEST_F(ConfigTest, MissingMachineIdFallsBackToPublicKey) {
  ps::set_machine_id_files_for_tests({});
  KeyPair kp = Config::get_key_pair();
  for (int i = 0; i < 31; ++i) EXPECT_EQ(ps::get_machine_uid(), kp.public_key);
  EXPECT_EQ(count_logs_starting("Failed to get machine uid: "), 30);

  // A value sealed under the public-key fallback still opens once the
  // machine ID can be read.
  auto sealed = ps::encrypt_str_or_original("fallback");
  ASSERT_TRUE(sealed.ok());
  ps::set_machine_id_files_for_tests({machine_id_.string()});
  EXPECT_NE(ps::get_machine_uid(), kp.public_key);
  auto d = ps::decrypt_str_or_original(*sealed, "00");
  EXPECT_TRUE(d.unsealed);
  EXPECT_EQ(d.text, "fallback");
}
