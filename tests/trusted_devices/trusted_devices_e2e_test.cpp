// Trusted devices end to end: the second factor is set up through the
// exports of the built libnorvalis.so (dlopen; this process is only its
// client) against a real host server (`norvalis --server`); a view logs in
// with the code and asks to be remembered, and the next view of the same
// client logs in without a code until the host's owner sets a new password.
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
const View kFirst{0x61, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
const View kSecond{0x62, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x02};
const View kThird{0x63, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x03};

class TrustedDevicesE2e : public e2etest::BridgeHostTest {
 protected:
  TrustedDevicesE2e() : BridgeHostTest("320x240x24", "nv-e2e-trust") {}
  void SetUp() override { start_host(kPassword); }
  void TearDown() override {
    if (!core_) return;
    for (const View* v : {&kFirst, &kSecond, &kThird}) core_->await("wire_session_close", core_->bytes(*v));
  }

  // Starts a view with `password`; the port of its event stream.
  std::int64_t start_view(const View& view, const std::string& password) {
    const auto port = bridge_test::start_view(*core_, view, host_.address(), password);
    EXPECT_NE(port, 0) << "the core refused the view";
    return port;
  }

  std::string set_up_second_factor() {
    const Value generated = core_->await("wire_main_generate2fa");
    const std::string url = generated.list().at(1).text();
    const auto at = url.find("?secret=");
    EXPECT_NE(at, std::string::npos) << url << host_.logs();
    if (at == std::string::npos) return "";
    const std::string base32 = url.substr(at + 8, 32);
    EXPECT_EQ(core_->await("wire_main_verify2fa", core_->text(code(base32))), Value(Value::List{int32_t{0}, true}))
        << host_.logs();
    return base32;
  }

  static constexpr const char* kPassword = "Trusted-Device-9";
};

TEST_F(TrustedDevicesE2e, TrustThisDeviceSkipsTheCodeUntilANewPassword) {
  const std::string base32 = set_up_second_factor();
  ASSERT_FALSE(base32.empty());

  // First login: the code, asking to be remembered.
  std::string seen;
  auto port = start_view(kFirst, kPassword);
  auto e = next_login_event(port, seen);
  ASSERT_EQ(e.value("type", ""), "input-2fa") << seen << host_.logs();
  EXPECT_EQ(core_->sync("wire_session_get_enable_trusted_devices", core_->bytes(kFirst)).value, Value(true)) << seen;
  core_->await("wire_session_send2fa", core_->bytes(kFirst), core_->text(code(base32)), true);
  e = next_login_event(port, seen);
  ASSERT_EQ(e.value("name", ""), "peer_info") << seen << host_.logs();
  core_->await("wire_session_close", core_->bytes(kFirst));

  // Next login of this client: no code.
  seen.clear();
  port = start_view(kSecond, kPassword);
  e = next_login_event(port, seen);
  EXPECT_EQ(e.value("name", ""), "peer_info") << seen << host_.logs();
  core_->await("wire_session_close", core_->bytes(kSecond));
  EXPECT_EQ(host_.logs().find(base32), std::string::npos) << "the secret never reaches the log";

  // The owner's list shows the device; renewing it keeps it.
  const Value listed = core_->await("wire_main_get_trusted_devices");
  const std::string list = listed.list().at(1).text();
  auto devices = nlohmann::json::parse(list, nullptr, false);
  ASSERT_TRUE(devices.is_object()) << bridge::describe(listed);
  ASSERT_EQ(devices["devices"].size(), 1u) << list;
  const std::string ids = "[" + devices["devices"][0]["record_id"].dump() + "]";
  core_->await("wire_main_renew_trusted_devices", core_->text(ids));
  const Value again = core_->await("wire_main_get_trusted_devices");
  EXPECT_EQ(nlohmann::json::parse(again.list().at(1).text(), nullptr, false)["devices"].size(), 1u)
      << bridge::describe(again);

  // A new password revokes the remembered device: the code is asked again.
  host_.command({"--password", "Another-Password-7"});
  seen.clear();
  port = start_view(kThird, "Another-Password-7");
  e = next_login_event(port, seen);
  EXPECT_EQ(e.value("type", ""), "input-2fa") << seen << host_.logs();
  const Value cleared = core_->await("wire_main_get_trusted_devices");
  EXPECT_EQ(cleared.list().at(1).text(), R"({"devices":[]})") << bridge::describe(cleared);
}

}  // namespace
