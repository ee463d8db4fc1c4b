// The code checker and the stored second-factor record: RFC 6238 codes, the
// accepted window, the provisioning URL, and the readers of the stored form.
#include "auth_2fa/auth_2fa.h"

#include <gtest/gtest.h>
#include <liboath/oath.h>

#include <string>

#include "test_support.h"
#include "vexo_common/password_security.h"

namespace {

using auth_2fa::TOTPInfo;
using auth_2fa::TotpChecker;

TOTPInfo raw_info(const std::string& secret, std::uint32_t digits = 6, std::string name = "123456789") {
  TOTPInfo info;
  info.name = std::move(name);
  info.secret.assign(secret.begin(), secret.end());
  info.digits = digits;
  info.created_at = 1'700'000'000'000;
  return info;
}

// The reference codes of RFC 6238 (SHA-1, 8 digits, the 20-byte ASCII key).
TEST(TotpChecker, Rfc6238Vectors) {
  auto checker = TotpChecker::new_totp(raw_info("12345678901234567890", 8));
  ASSERT_TRUE(checker) << checker.error();
  const std::pair<std::uint64_t, const char*> cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000ULL, "65353130"},
  };
  for (const auto& [at, code] : cases) {
    EXPECT_EQ(checker->code_at(at), code) << at;
    EXPECT_EQ(checker->check_code(code, static_cast<std::int64_t>(at)).value(), true) << at;
  }
}

// One step either side is in, two steps out; the code must match exactly.
TEST(TotpChecker, AcceptedWindow) {
  auto checker = TotpChecker::new_totp(raw_info("0123456789abcdefghij"));
  ASSERT_TRUE(checker);
  const std::int64_t now = 1'700'000'045;
  auto code_of = [&](std::int64_t steps) { return checker->code_at(static_cast<std::uint64_t>(now + steps * 30)); };
  const std::pair<std::string, bool> cases[] = {
      {code_of(0), true},       {code_of(-1), true},        {code_of(1), true},
      {code_of(-2), false},     {code_of(2), false},        {" " + code_of(0), false},
      {code_of(0) + " ", false}, {code_of(0).substr(0, 5), false}, {"", false},
  };
  for (const auto& [code, in] : cases) {
    // Neighbouring steps may by chance share a code; such a case says nothing.
    if (!in && code.size() == 6 && (code == code_of(0) || code == code_of(1) || code == code_of(-1))) continue;
    EXPECT_EQ(checker->check_code(code, now).value(), in) << "'" << code << "'";
  }
  EXPECT_FALSE(checker->check_code(code_of(0), -1)) << "a clock before 1970 is an error";
}

// A login's code is good once: the same code, or one of an earlier step of
// the window, is refused after a code was accepted; a later step still works,
// and each secret keeps its own last step (also across checkers rebuilt from
// the same record, as the host builds one per login).
TEST(TotpChecker, AcceptedCodeIsNotAcceptedAgain) {
  auth_2fa::forget_accepted_codes();
  const std::int64_t now = 1'700'000'045;
  auto first = TotpChecker::new_totp(raw_info("0123456789abcdefghij"));
  auto other = TotpChecker::new_totp(raw_info("jihgfedcba9876543210"));
  ASSERT_TRUE(first && other);
  auto code_of = [&](const TotpChecker& c, std::int64_t steps) {
    return c.code_at(static_cast<std::uint64_t>(now + steps * 30));
  };
  EXPECT_TRUE(first->accept_code(code_of(*first, 0), now).value());
  auto rebuilt = TotpChecker::new_totp(raw_info("0123456789abcdefghij"));
  EXPECT_FALSE(rebuilt->accept_code(code_of(*first, 0), now).value()) << "the same code again";
  EXPECT_FALSE(rebuilt->accept_code(code_of(*first, -1), now).value()) << "an older step of the window";
  EXPECT_TRUE(rebuilt->check_code(code_of(*first, 0), now).value()) << "the plain check remembers nothing";
  EXPECT_TRUE(other->accept_code(code_of(*other, 0), now).value()) << "another secret";
  EXPECT_TRUE(rebuilt->accept_code(code_of(*first, 1), now).value()) << "the next step";
  EXPECT_FALSE(first->accept_code(code_of(*first, 1), now + 30).value());
  EXPECT_FALSE(first->accept_code("000000x", now).value());
  EXPECT_FALSE(first->accept_code(code_of(*first, 0), -1)) << "a clock before 1970 is an error";
  auth_2fa::forget_accepted_codes();
}

// The checker's code matches liboath's own TOTP validation of that step.
TEST(TotpChecker, CodesAgreeWithTheLibrary) {
  const std::string secret = "an-eighteen-byte!!";
  auto checker = TotpChecker::new_totp(raw_info(secret, 7));
  ASSERT_TRUE(checker);
  oath_init();
  for (std::uint64_t at : {0ULL, 29ULL, 30ULL, 1'700'000'000ULL}) {
    const std::string code = checker->code_at(at);
    EXPECT_EQ(code.size(), 7u);
    EXPECT_EQ(oath_totp_validate2(secret.data(), secret.size(), static_cast<time_t>(at), 30, 0, 0, nullptr,
                                  code.c_str()),
              0)
        << at;
  }
}

TEST(TotpChecker, RefusesUnusableRecords) {
  const std::pair<TOTPInfo, const char*> cases[] = {
      {raw_info("0123456789abcdef", 5), "5 digits"},
      {raw_info("0123456789abcdef", 9), "9 digits"},
      {raw_info("0123456789abcde"), "15-byte secret"},
      {raw_info("0123456789abcdef", 6, "a:b"), "':' in the account"},
  };
  for (const auto& [info, why] : cases) EXPECT_FALSE(TotpChecker::new_totp(info)) << why;
  EXPECT_TRUE(TotpChecker::new_totp(raw_info("0123456789abcdef", 8)));
}

TEST(TotpChecker, ProvisioningUrl) {
  auto checker = TotpChecker::new_totp(raw_info("12345678901234567890"));
  ASSERT_TRUE(checker);
  EXPECT_EQ(checker->provisioning_url(),
            "otpauth://totp/NorValis%20Connection:123456789?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=NorValis%20Connection");
  auto eight = TotpChecker::new_totp(raw_info("12345678901234567890", 8, "id with/slash"));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->provisioning_url(),
            "otpauth://totp/NorValis%20Connection:id%20with%2Fslash?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&digits=8&issuer=NorValis%20Connection");
}

// The stored form: object or array, keys in any order, unknown keys skipped.
TEST(TotpInfo, Readers) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"1","secret":[1,2],"digits":6,"created_at":5})", true},
      {R"({"created_at":-5,"digits":6,"extra":{"x":[1]},"secret":[],"name":"1"})", true},
      {R"(["1",[1,2],6,5])", true},
      {R"({"name":"1","secret":[1,2],"digits":6})", false},                          // missing key
      {R"({"name":"1","name":"2","secret":[1],"digits":6,"created_at":5})", false},  // repeated key
      {R"({"name":"1","secret":[256],"digits":6,"created_at":5})", false},           // not a byte
      {R"({"name":"1","secret":[-1],"digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":"AAA","digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":-6,"created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":6,"created_at":5} trailing)", false},
      {R"(["1",[1,2],6])", false},
      {R"("text")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(auth_2fa::parse_totp_info(c.text)), c.ok) << c.text;

  auto info = auth_2fa::parse_totp_info(R"(["dev",[48,48,65],8,-7])");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "dev");
  EXPECT_EQ(info->secret, (auth_2fa::Bytes{48, 48, 65}));
  EXPECT_EQ(info->digits, 8u);
  EXPECT_EQ(info->created_at, -7);
  EXPECT_EQ(auth_2fa::totp_info_to_json(*info), R"({"name":"dev","secret":[48,48,65],"digits":8,"created_at":-7})");
}

// A stored value holds the secret sealed; one stored in the clear is refused.
TEST(TotpInfo, SealedSecretOnly) {
  namespace ps = vexo_common::password_security;
  // The machine-bound key comes from a machine id of the test's own.
  testsupport::TempDir dir("nv-2fa");
  testsupport::write_file(dir.path() / "machine-id", "00112233445566778899aabbccddeeff\n");
  ps::set_machine_id_files_for_tests({(dir.path() / "machine-id").string()});
  const std::string secret = "0123456789abcdefghij";
  TOTPInfo info = raw_info(secret);
  auto sealed = ps::encrypt_vec_or_original(info.secret, "00", 1024);
  ASSERT_TRUE(sealed) << sealed.error();
  const std::string plain_value = auth_2fa::totp_info_to_json(info);
  info.secret = *sealed;
  const std::string value = auth_2fa::totp_info_to_json(info);
  EXPECT_EQ(value.find(secret), std::string::npos);

  auto checker = auth_2fa::totp_from_2fa_value(value);
  ASSERT_TRUE(checker) << checker.error();
  auto reference = TotpChecker::new_totp(raw_info(secret));
  EXPECT_EQ(checker->code_at(1'700'000'000), reference->code_at(1'700'000'000));

  auto plain = auth_2fa::totp_from_2fa_value(plain_value);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "decrypt_vec_or_original 2fa secret failed");
  EXPECT_FALSE(auth_2fa::get_2fa_totp(plain_value));
  EXPECT_FALSE(auth_2fa::get_2fa_totp(std::string()));
  EXPECT_TRUE(auth_2fa::get_2fa_totp(value));
}

}  // namespace
