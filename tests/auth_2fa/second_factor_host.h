// A host whose owner requires an authenticator code after the password: the
// host connection's fixture with a secret stored (sealed) as option "2fa",
// and the codes computed here with liboath from that secret.
#pragma once

#include <gtest/gtest.h>
#include <liboath/oath.h>

#include <ctime>
#include <optional>
#include <string>

#include "auth_2fa/auth_2fa.h"
#include "connection_test_util.h"

namespace servertest {

class SecondFactorHostTest : public ConnectionHostTest {
 protected:
  static constexpr const char* kSecret = "0123456789abcdefghij";

  void SetUp() override {
    ConnectionHostTest::SetUp();
    oath_init();
    // Each test starts on the same clock with the same secret.
    auth_2fa::forget_accepted_codes();
    auth_2fa::TOTPInfo info;
    info.name = "123456789";
    info.secret.assign(kSecret, kSecret + 20);
    auto sealed = vexo_common::password_security::encrypt_vec_or_original(info.secret, "00", 1024);
    ASSERT_TRUE(sealed) << sealed.error();
    info.secret = *sealed;
    cfg::Config::set_option("2fa", auth_2fa::totp_info_to_json(info));
  }

  // The authenticator's code `steps` steps of 30 s away from the host's time.
  std::string code(int steps = 0) {
    char out[8] = {};
    const time_t at = static_cast<time_t>(host().clock->unix_ms() / 1000 + steps * 30);
    EXPECT_EQ(oath_totp_generate(kSecret, 20, at, 30, 0, 6, out), OATH_OK);
    return out;
  }

  // The host's answer in a word: its error, "peer info" when logged in.
  static std::string error_of(const std::optional<jqb::LoginResponse>& res) {
    if (!res) return "no answer";
    return res->has_peer_info() ? "peer info" : res->error();
  }
};

}  // namespace servertest
