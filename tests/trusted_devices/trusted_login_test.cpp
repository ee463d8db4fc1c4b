// Whole logins against a host that requires a code, with trusted devices:
// the real admission and key exchange over loopback, the codes computed here
// with liboath from the secret stored (sealed) as option "2fa", and the
// grants in the host's real configuration files.
#include <gtest/gtest.h>

#include "second_factor_host.h"
#include "trusted_devices/authority.h"
#include "trusted_devices/management.h"
#include "trusted_devices/storage.h"
#include "server/startup/trusted_device_upkeep.h"

namespace servertest {
namespace {

namespace td = trusted_devices;

class TrustedDeviceLogin : public SecondFactorHostTest {
 protected:
  // One login presenting `token` (the client says it takes part in trusted
  // devices); the code with `trust` when asked. The host's last answer.
  std::optional<jqb::LoginResponse> login(const std::string& token, bool trust, bool* asked_code = nullptr,
                                          const std::string& password = "Secret-1") {
    TestPeer peer;
    EXPECT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), password, [&](jqb::LoginRequest& lr) {
      // A session of its own each time: a re-login of a recent session would
      // skip the code anyway.
      lr.set_session_id(++session_id_);
      lr.set_trusted_device_v2_supported(true);
      if (!token.empty()) lr.set_trusted_device_v2_token(token);
    });
    auto res = peer.login_response();
    if (asked_code) *asked_code = false;
    if (!res || error_of(res) != "2FA Required") return res;
    if (asked_code) *asked_code = true;
    EXPECT_TRUE(res->enable_trusted_devices());  // the dialog may offer to remember
    // Each login answers with a code of a step of its own: a code logs in once.
    host().clock->set_unix_ms(host().clock->unix_ms() + 30'000);
    jqb::Message m;
    m.mutable_auth_2fa()->set_code(code());
    m.mutable_auth_2fa()->set_trust_this_device(trust);
    peer.send(m);
    return peer.login_response();
  }
  std::uint64_t session_id_ = 100;
};

TEST_F(TrustedDeviceLogin, RememberedDeviceSkipsTheCodeUntilANewPassword) {
  bool asked = false;
  auto plain = login("", false, &asked);
  ASSERT_TRUE(plain && plain->has_peer_info()) << error_of(plain);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(plain->trusted_device_v2_token().empty());

  auto trusted = login("", true, &asked);
  ASSERT_TRUE(trusted && trusted->has_peer_info()) << error_of(trusted);
  const std::string token = trusted->trusted_device_v2_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(trusted->enable_trusted_devices());

  auto next = login(token, false, &asked);
  ASSERT_TRUE(next && next->has_peer_info()) << error_of(next);
  EXPECT_FALSE(asked);

  // A credential one byte short or long counts as none: the code is asked.
  for (const std::string& bad : {token.substr(0, 31), token + "x"}) {
    auto r = login(bad, false, &asked);
    ASSERT_TRUE(r && r->has_peer_info()) << error_of(r);
    EXPECT_TRUE(asked);
  }

  // A new password (as the main channel stores it) revokes every remembered
  // device.
  auto changed = td::change_permanent_password("Secret-2", true);
  ASSERT_TRUE(changed.ok() && *changed);
  auto after = login(token, false, &asked, "Secret-2");
  ASSERT_TRUE(after && after->has_peer_info()) << error_of(after);
  EXPECT_TRUE(asked);
}

// Every refusal while the code is awaited says the client may still ask to
// be remembered, the one of a source that guessed too often included.
TEST_F(TrustedDeviceLogin, ABlockedCodeStillOffersToRememberTheDevice) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.set_trusted_device_v2_supported(true); });
  auto res = peer.login_response();
  ASSERT_EQ(error_of(res), "2FA Required");
  const std::string wrong = code() == "000000" ? "111111" : "000000";
  for (int i = 0; i < 8; ++i) {
    jqb::Message m;
    m.mutable_auth_2fa()->set_code(wrong);
    peer.send(m);
    res = peer.login_response();
    ASSERT_TRUE(res) << "answer " << i;
    EXPECT_EQ(error_of(res), i < 7 ? "Wrong 2FA Code" : "Please try 1 minute later") << "answer " << i;
    EXPECT_TRUE(res->trusted_device_v2_supported()) << "answer " << i;
  }
}

TEST_F(TrustedDeviceLogin, WithoutSecondFactorNothingIsIssued) {
  cfg::Config::set_option("2fa", "");
  bool asked = true;
  auto r = login("", true, &asked);
  ASSERT_TRUE(r && r->has_peer_info()) << error_of(r);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(r->trusted_device_v2_token().empty());
}

// The host start's pass over the grants, with the grants store installed:
// grants bound to other settings are revoked; the period caps the others.
TEST_F(TrustedDeviceLogin, StartUpkeepRebindsAndAppliesThePeriod) {
  auto put = [](std::optional<td::Digest> scope, std::int64_t expires) {
    auto guard = td::lock_trusted_device_storage();
    td::Grants g;
    ASSERT_TRUE(g.reset(scope).ok());
    td::Record r;
    r.verifier.fill(1);
    r.info = {td::now_ms() - td::DAY_MS, expires, "1", "pc", "Linux"};
    g.records.push_back(r);
    ASSERT_TRUE(td::Grants::store(g).ok());
  };
  auto load = [] {
    auto guard = td::lock_trusted_device_storage();
    return td::Grants::load();
  };
  td::Digest other;
  other.fill(9);
  put(other, 0);
  ASSERT_TRUE(server::trusted_device_upkeep(server::trusted_device_storage(), td::now_ms(), true).ok());
  auto g = load();
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->records.empty());
  EXPECT_EQ(g->scope, td::read_auth_settings()->scope);

  cfg::Config::set_option(td::OPTION_EXPIRATION_DAYS, "7");
  put(td::read_auth_settings()->scope, 0);
  ASSERT_TRUE(server::trusted_device_upkeep(server::trusted_device_storage(), td::now_ms(), true).ok());
  g = load();
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->records.size(), 1u);
  EXPECT_GT(*g->records[0].info.expires_at, td::now_ms() + 6 * td::DAY_MS);
  EXPECT_LE(*g->records[0].info.expires_at, td::now_ms() + 7 * td::DAY_MS);
}

}  // namespace
}  // namespace servertest
