// The second factor end to end: the settings page sets it up through the
// exports of the built libnorvalis.so (dlopen; this process is only its
// client) against a real host server (`norvalis --server`), and a view then
// logs in with the password and the authenticator's code. The codes are
// computed here with liboath from the secret in the provisioning URL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "bridge_host_test.h"
#include "test_support.h"

using bridge_test::BridgeClient;
using bridge_test::Value;
using namespace std::chrono_literals;

namespace {

using View = std::vector<std::uint8_t>;
const View kView{0x51, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x03};

class SecondFactorE2e : public e2etest::BridgeHostTest {
 protected:
  SecondFactorE2e() : BridgeHostTest("320x240x24", "nv-e2e-2fa") {}
  void SetUp() override { start_host(kPassword); }
  void TearDown() override {
    if (core_) core_->await("wire_session_close", core_->bytes(kView));
  }

  static constexpr const char* kPassword = "Second-Factor-9";
};

TEST_F(SecondFactorE2e, SetUpThenLoginWithTheCode) {
  // Nothing pending yet: no code is accepted.
  EXPECT_EQ(core_->await("wire_main_verify2fa", core_->text("000000")), Value(Value::List{int32_t{0}, false}));

  const Value generated = core_->await("wire_main_generate2fa");
  const std::string url = generated.list().at(1).text();
  const std::string prefix = "otpauth://totp/NorValis%20Connection:";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url << host_.logs();
  const auto at = url.find("?secret=");
  ASSERT_NE(at, std::string::npos) << url;
  const std::string base32 = url.substr(at + 8, 32);
  EXPECT_EQ(url.substr(at + 8 + 32), "&issuer=NorValis%20Connection");

  // A wrong code stores nothing; the right one stores the record sealed.
  EXPECT_EQ(core_->await("wire_main_verify2fa", core_->text(code(base32, 3))), Value(Value::List{int32_t{0}, false}));
  EXPECT_EQ(host_.command({"--option", "2fa"}).out, "\n");
  ASSERT_EQ(core_->await("wire_main_verify2fa", core_->text(code(base32))), Value(Value::List{int32_t{0}, true}))
      << host_.logs();
  const std::string stored = host_.command({"--option", "2fa"}).out;
  auto record = nlohmann::json::parse(stored, nullptr, false);
  ASSERT_TRUE(record.is_object()) << stored;
  const auto secret = record["secret"].get<std::vector<int>>();
  ASSERT_GE(secret.size(), 3u);
  EXPECT_EQ(std::string(secret.begin(), secret.begin() + 2), "00") << "the secret is stored sealed";
  EXPECT_EQ(record["digits"], 6);
  EXPECT_EQ(core_->sync("wire_main_has_valid_2fa_sync").value, Value(true));
  EXPECT_EQ(host_.logs().find(base32), std::string::npos) << "the secret never reaches the log";

  // The login: password, then the code.
  const auto port = bridge_test::start_view(*core_, kView, host_.address(), kPassword);
  ASSERT_NE(port, 0) << "the core refused the view";
  std::string seen;
  auto e = next_login_event(port, seen);
  ASSERT_EQ(e.value("type", ""), "input-2fa") << seen << host_.logs();
  EXPECT_EQ(e.value("title", ""), "2FA Required");

  core_->await("wire_session_send2fa", core_->bytes(kView), core_->text(code(base32, -3)), false);
  e = next_login_event(port, seen);
  EXPECT_EQ(e.value("type", ""), "input-2fa") << seen;
  EXPECT_EQ(e.value("title", ""), "Wrong 2FA Code") << seen;

  core_->await("wire_session_send2fa", core_->bytes(kView), core_->text(code(base32)), false);
  e = next_login_event(port, seen);
  EXPECT_EQ(e.value("name", ""), "peer_info") << seen << host_.logs();
}

}  // namespace
