// The host's login decision, case by case: whole logins over loopback
// through the real admission and key exchange, on the host's manual clock.
// Each case sets the host's options, logs in once and checks what the peer
// is answered and whether (and when) the connection ends.
#include <gtest/gtest.h>

#include <map>

#include "connection_test_util.h"
#include "scrap/common/codec.h"
#include "server/connection/login_failure_check.h"
#include "server/services/privacy_mode.h"
#include "server/connection/switch_sides.h"

namespace servertest {
namespace {

namespace lfc = server::login_failure_check;
namespace ps = vexo_common::password_security;

enum class Kind { Desktop, Camera, FileTransfer, Terminal, PortForward, PortForwardMux };
enum class Password { Permanent, Temporary, Wrong, Empty };
enum class Ending { Stays, AtOnce, AfterPause };

// The answer a case expects: peer information, an error text, or none (the
// login waits).
struct Answer {
  enum { PeerInfo, Error, None } what;
  std::string error;
};
const Answer kPeerInfo{Answer::PeerInfo, ""};
const Answer kNoAnswer{Answer::None, ""};
Answer error(std::string text) { return {Answer::Error, std::move(text)}; }

void set_kind(jqb::LoginRequest& lr, Kind kind) {
  switch (kind) {
    case Kind::Desktop: break;
    case Kind::Camera: lr.mutable_view_camera(); break;
    case Kind::FileTransfer: lr.mutable_file_transfer()->set_dir("/tmp"); break;
    case Kind::Terminal: lr.mutable_terminal(); break;
    case Kind::PortForward:
    case Kind::PortForwardMux:
      lr.mutable_port_forward()->set_host("127.0.0.1");
      lr.mutable_port_forward()->set_port(9);
      lr.mutable_port_forward()->set_multiplex(kind == Kind::PortForwardMux);
      break;
  }
}

// Privacy mode held by another connection, through an implementation
// registered the way a platform would (this one registers none).
class HeldPrivacyMode final : public privacy_mode::PrivacyMode {
 public:
  void clear() override {}
  vexo_common::Result<bool> turn_on_privacy(std::int32_t) override { return true; }
  vexo_common::Status turn_off_privacy(std::int32_t, std::optional<ipc::PrivacyModeState>) override {
    return vexo_common::Ok();
  }
  std::int32_t pre_conn_id() const override { return 9999; }
  std::string get_impl_key() const override { return privacy_mode::DEFAULT_PRIVACY_MODE_IMPL(); }
  vexo_common::Result<bool> check_on_conn_id(std::int32_t id) override { return id == 9999; }
};

void hold_privacy_mode(bool on) {
  privacy_mode::reset_for_tests();
  auto& creators = privacy_mode::PRIVACY_MODE_CREATOR();
  {
    std::lock_guard lk(creators.lock);
    creators.value.clear();
    if (on) creators.value[privacy_mode::DEFAULT_PRIVACY_MODE_IMPL()] = [](const std::string&) {
      return std::make_unique<HeldPrivacyMode>();
    };
  }
  if (on) privacy_mode::switch_impl(privacy_mode::DEFAULT_PRIVACY_MODE_IMPL());
}

class LoginDecision : public ConnectionHostTest {
 protected:
  void TearDown() override {
    hold_privacy_mode(false);
    ConnectionHostTest::TearDown();
  }
  // A fresh host and login state, with the options of the cases unset.
  void reset_host_state() {
    host_.reset();
    // The decisions are the point here, not the window: each session's link
    // to the connection manager waits as at a login screen. Left to start
    // the window, a root host without a desktop user ends a file transfer
    // once its link gives up, at a time of the scheduler's choosing.
    host().set_cm_nologin_shell([] { return true; });
    lfc::clear_for_tests();
    cn::clear_registries_for_tests();
    ps::reset_temporary_password_for_tests();
    hold_privacy_mode(false);
    for (const char* key : {"approve-mode", "verification-method", "2fa", "id-whitelist", "access-mode",
                            "enable-tunnel", "enable-camera", "enable-file-transfer", "enable-terminal"}) {
      cfg::Config::set_option(key, "");
    }
    ASSERT_TRUE(cfg::Config::set_permanent_password("Secret-1"));
  }
};

TEST_F(LoginDecision, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    Kind kind;
    Password password;
    Answer answer;
    Ending ending;
    bool permanent_set = true;
    bool privacy_on = false;
  };
  // A peer that waits for the owner's click in the connection manager.
  const std::string click = "No Password Access";
  const Case cases[] = {
      // Approve mode and the passwords it takes.
      {"password mode, permanent password", {{"approve-mode", "password"}}, Kind::Desktop, Password::Permanent,
       kPeerInfo, Ending::Stays},
      {"both, temporary password", {}, Kind::Desktop, Password::Temporary, kPeerInfo, Ending::Stays},
      {"wrong password keeps the connection", {}, Kind::Desktop, Password::Wrong, error("Wrong Password"),
       Ending::Stays},
      {"empty password waits for another attempt", {{"approve-mode", "password"}}, Kind::Desktop, Password::Empty,
       kNoAnswer, Ending::Stays},
      {"click mode waits for the owner even with a right password", {{"approve-mode", "click"}}, Kind::Desktop,
       Password::Permanent, error(click), Ending::Stays},
      {"both without any valid password is click only", {{"verification-method", "use-permanent-password"}},
       Kind::Desktop, Password::Empty, error(click), Ending::Stays, /*permanent_set=*/false},
      // Verification method.
      {"temporary only: the permanent password is wrong", {{"verification-method", "use-temporary-password"}},
       Kind::Desktop, Password::Permanent, error("Wrong Password"), Ending::Stays},
      {"temporary only: the temporary password", {{"verification-method", "use-temporary-password"}}, Kind::Desktop,
       Password::Temporary, kPeerInfo, Ending::Stays},
      {"permanent only: the temporary password is wrong", {{"verification-method", "use-permanent-password"}},
       Kind::Desktop, Password::Temporary, error("Wrong Password"), Ending::Stays},
      {"permanent only: the permanent password", {{"verification-method", "use-permanent-password"}},
       Kind::Desktop, Password::Permanent, kPeerInfo, Ending::Stays},
      // A "2fa" value that is no usable record: refused, the password alone
      // does not log in (the code step itself: tests/auth_2fa).
      {"unusable 2fa refuses a right password", {{"2fa", "JBSWY3DPEHPK3PXP"}}, Kind::Desktop, Password::Permanent,
       error("Two-factor authentication is not usable on this host; ask its owner to set it up again"),
       Ending::AtOnce},
      {"2fa: a wrong password is still only wrong", {{"2fa", "JBSWY3DPEHPK3PXP"}}, Kind::Desktop, Password::Wrong,
       error("Wrong Password"), Ending::Stays},
      // Peer-ID allow-list (the peer is 987654321).
      {"ID outside the allow-list", {{"id-whitelist", "123*, 55?"}}, Kind::Desktop, Password::Permanent,
       error("Your ID is blocked by the peer"), Ending::AtOnce},
      {"ID inside the allow-list", {{"id-whitelist", " , 98765432?"}}, Kind::Desktop, Password::Permanent, kPeerInfo,
       Ending::Stays},
      // Permission denials pause a second on the host's clock.
      {"tunnel refused", {{"enable-tunnel", "N"}}, Kind::PortForward, Password::Permanent,
       error("No permission of IP tunneling"), Ending::AfterPause},
      {"camera refused", {{"enable-camera", "N"}}, Kind::Camera, Password::Permanent,
       error("No permission of viewing camera"), Ending::AfterPause},
      {"view access refuses the camera", {{"access-mode", "view"}}, Kind::Camera, Password::Permanent,
       error("No permission of viewing camera"), Ending::AfterPause},
      {"file transfer refused", {{"enable-file-transfer", "N"}}, Kind::FileTransfer, Password::Permanent,
       error("No permission of file transfer"), Ending::AfterPause},
      {"terminal refused", {{"enable-terminal", "N"}}, Kind::Terminal, Password::Permanent,
       error("No permission of terminal"), Ending::AfterPause},
      // Session kinds this build serves log in as a desktop does.
      {"file transfer with the permanent password", {}, Kind::FileTransfer, Password::Permanent, kPeerInfo,
       Ending::Stays},
      {"terminal", {}, Kind::Terminal, Password::Permanent, kPeerInfo, Ending::Stays},
      {"multiplexed port forward", {}, Kind::PortForwardMux, Password::Permanent, kPeerInfo, Ending::Stays},
      {"camera view", {}, Kind::Camera, Password::Permanent, kPeerInfo, Ending::Stays},
      // Privacy mode held by another connection refuses only a desktop.
      {"privacy mode refuses a desktop", {}, Kind::Desktop, Password::Permanent,
       error("Someone turns on privacy mode, exit"), Ending::AtOnce, true, /*privacy_on=*/true},
      {"privacy mode lets a camera view in", {}, Kind::Camera, Password::Permanent, kPeerInfo, Ending::Stays, true,
       /*privacy_on=*/true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_host_state();
    for (const auto& [k, v] : c.options) cfg::Config::set_option(k, v);
    if (!c.permanent_set) {
      ASSERT_TRUE(cfg::Config::set_permanent_password(""));
    }
    hold_privacy_mode(c.privacy_on);
    std::string password;
    switch (c.password) {
      case Password::Permanent: password = "Secret-1"; break;
      case Password::Temporary: password = ps::temporary_password(); break;
      case Password::Wrong: password = "not-it"; break;
      case Password::Empty: break;
    }
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), password, [&](jqb::LoginRequest& lr) { set_kind(lr, c.kind); });
    if (c.answer.what == Answer::None) {
      ASSERT_TRUE(peer.round_trip(1));
      for (const auto& m : peer.skipped) {
        EXPECT_FALSE(m.has_login_response()) << m.ShortDebugString();
      }
    } else {
      auto res = peer.login_response();
      ASSERT_TRUE(res);
      if (c.answer.what == Answer::PeerInfo) {
        EXPECT_TRUE(res->has_peer_info()) << res->ShortDebugString();
      } else {
        EXPECT_EQ(res->error(), c.answer.error);
      }
    }
    switch (c.ending) {
      case Ending::Stays: EXPECT_TRUE(peer.round_trip(2)); break;
      case Ending::AtOnce: EXPECT_TRUE(peer.ended_within(3000)); break;
      case Ending::AfterPause:
        EXPECT_FALSE(peer.ended_within(200));
        host().clock->advance(1s);
        EXPECT_TRUE(peer.ended_within(3000));
        break;
    }
  }
}

// A peer logging back in after a switch of sides this host asked for: the
// code handed out to its id lets a desktop session in without a password,
// within ten seconds; anything else is dropped or refused.
TEST_F(LoginDecision, SwitchSidesResponseNeedsTheCodeHandedOutToThatPeer) {
  const std::string code = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  const std::string code_bytes("\x0f\x1e\x2d\x3c\x4b\x5a\x49\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0", 16);
  std::string other_bytes = code_bytes;
  other_bytes[15] = '\x01';
  struct Case {
    const char* name;
    std::string handed_to;  // whose record holds `code`
    std::string sent;       // the response's uuid bytes
    std::chrono::seconds later;
    Kind kind;
    std::map<std::string, std::string> options;
    Answer answer;
    Ending ending;
  };
  const Case cases[] = {
      {"the code handed out logs in", "987654321", code_bytes, 0s, Kind::Desktop, {}, kPeerInfo, Ending::Stays},
      {"nine seconds on it still does", "987654321", code_bytes, 9s, Kind::Desktop, {}, kPeerInfo, Ending::Stays},
      {"ten seconds on the record is gone", "987654321", code_bytes, 10s, Kind::Desktop, {}, kNoAnswer, Ending::Stays},
      {"another code", "987654321", other_bytes, 0s, Kind::Desktop, {}, kNoAnswer, Ending::Stays},
      {"a code that is not 16 bytes", "987654321", code_bytes.substr(0, 15), 0s, Kind::Desktop, {}, kNoAnswer,
       Ending::Stays},
      {"the code of another peer", "111222333", code_bytes, 0s, Kind::Desktop, {}, kNoAnswer, Ending::Stays},
      {"a file transfer is not a switch of sides", "987654321", code_bytes, 0s, Kind::FileTransfer, {},
       error("Connection not allowed"), Ending::AtOnce},
      {"the allow-list still holds", "987654321", code_bytes, 0s, Kind::Desktop, {{"id-whitelist", "123*"}},
       error("Your ID is blocked by the peer"), Ending::AtOnce},
  };
  auto respond = [](TestPeer& peer, const std::string& uuid, Kind kind) {
    jqb::Message m;
    auto* res = m.mutable_switch_sides_response();
    res->set_uuid(uuid);
    auto* lr = res->mutable_lr();
    lr->set_username("127.0.0.1:21118");
    lr->set_my_id("987654321");
    lr->set_my_name("tester");
    lr->set_my_platform("Linux");
    lr->set_version("1.3.8");
    set_kind(*lr, kind);
    peer.send(m);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_host_state();
    cn::SWITCH_SIDES_REQUESTS().set({});
    for (const auto& [k, v] : c.options) cfg::Config::set_option(k, v);
    cn::record_switch_sides_request(c.handed_to, code, *host().clock);
    host().clock->advance(c.later);
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    (void)peer.read_challenge();
    respond(peer, c.sent, c.kind);
    if (c.answer.what == Answer::None) {
      ASSERT_TRUE(peer.round_trip(1));
      for (const auto& m : peer.skipped) EXPECT_FALSE(m.has_login_response()) << m.ShortDebugString();
    } else {
      auto res = peer.login_response();
      ASSERT_TRUE(res);
      if (c.answer.what == Answer::PeerInfo) {
        EXPECT_TRUE(res->has_peer_info()) << res->ShortDebugString();
      } else {
        EXPECT_EQ(res->error(), c.answer.error);
      }
    }
    if (c.ending == Ending::Stays) {
      EXPECT_TRUE(peer.round_trip(2));
    } else {
      EXPECT_TRUE(peer.ended_within(3000));
    }
    // One answer uses the peer's record up, matching or not.
    EXPECT_EQ(cn::SWITCH_SIDES_REQUESTS().get().count("987654321"), 0u);
  }

  // The same code again on a second connection finds nothing.
  reset_host_state();
  cn::record_switch_sides_request("987654321", code, *host().clock);
  TestPeer first;
  ASSERT_TRUE(first.connect(host().port()));
  (void)first.read_challenge();
  respond(first, code_bytes, Kind::Desktop);
  auto res = first.login_response();
  ASSERT_TRUE(res && res->has_peer_info());
  TestPeer second;
  ASSERT_TRUE(second.connect(host().port()));
  (void)second.read_challenge();
  respond(second, code_bytes, Kind::Desktop);
  ASSERT_TRUE(second.round_trip(3));
  for (const auto& m : second.skipped) EXPECT_FALSE(m.has_login_response()) << m.ShortDebugString();
}

TEST_F(LoginDecision, RefusedIdsAreCountedUntilTheMinuteIsOver) {
  cfg::Config::set_option("id-whitelist", "123*");
  auto attempt = [&]() {
    TestPeer peer;
    EXPECT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    return res ? res->error() : std::string("no answer");
  };
  for (int i = 0; i < 7; ++i) ASSERT_EQ(attempt(), "Your ID is blocked by the peer") << i;
  EXPECT_EQ(lfc::record_of(lfc::ID_ALLOW_LIST_TABLE, "127.0.0.1").total, 7);
  EXPECT_EQ(attempt(), "Please try 1 minute later");
  EXPECT_EQ(lfc::record_of(lfc::ID_ALLOW_LIST_TABLE, "127.0.0.1").total, 7);  // a blocked attempt is not counted
  // Failed passwords are another table.
  EXPECT_EQ(lfc::record_of(lfc::PASSWORD_TABLE, "127.0.0.1").total, 0);

  // The next minute, an allowed ID logs in and its session clears the count.
  host().clock->advance(60s);
  cfg::Config::set_option("id-whitelist", "987*");
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no answer");
  EXPECT_EQ(lfc::record_of(lfc::ID_ALLOW_LIST_TABLE, "127.0.0.1").total, 0);
}

TEST_F(LoginDecision, RecentSessionLogsInAgainWithinThirtySecondsEvenAfterTheTemporaryPasswordRotated) {
  const std::string first = ps::temporary_password();
  auto login = [&](const std::string& password, std::uint64_t session_id) {
    auto peer = std::make_unique<TestPeer>();
    EXPECT_TRUE(peer->connect(host().port()));
    peer->login(peer->read_challenge(), password, [&](jqb::LoginRequest& lr) { lr.set_session_id(session_id); });
    auto res = peer->login_response();
    EXPECT_TRUE(res);
    return std::make_pair(std::move(peer), res ? *res : jqb::LoginResponse{});
  };
  {
    auto [peer, res] = login(first, 42);
    ASSERT_TRUE(res.has_peer_info());
    ASSERT_TRUE(peer->round_trip(1));
    peer->kill();
  }
  ASSERT_NE(ps::temporary_password(), first);  // every authorization takes a new one

  // The same peer session within 30 s: its old temporary password still counts.
  host().clock->advance(20s);
  {
    auto [peer, res] = login(first, 42);
    EXPECT_TRUE(res.has_peer_info()) << res.ShortDebugString();
    ASSERT_TRUE(peer->round_trip(2));  // traffic keeps the entry fresh
    peer->kill();
  }
  // Another session of the same peer is no recent session.
  {
    auto [peer, res] = login(first, 43);
    EXPECT_EQ(res.error(), "Wrong Password");
  }
  // 30 s after the last traffic the entry is gone.
  host().clock->advance(30s);
  {
    auto [peer, res] = login(first, 42);
    EXPECT_EQ(res.error(), "Wrong Password");
  }
}

TEST_F(LoginDecision, SendTimeOutPerSessionKind) {
  const std::pair<Kind, std::uint64_t> cases[] = {
      {Kind::Desktop, 12000},     {Kind::Camera, 12000},          {Kind::FileTransfer, 120000},
      {Kind::Terminal, 120000},   {Kind::PortForward, 120000},    {Kind::PortForwardMux, 120000},
  };
  for (auto [kind, ms] : cases) {
    jqb::LoginRequest lr;
    set_kind(lr, kind);
    EXPECT_EQ(cn::login_send_timeout_ms(lr), ms) << static_cast<int>(kind);
  }
}

// The peer information promises only what this build does: AV1 (4:4:4 too),
// the file clipboard on X11, the camera view, terminals; and a peer that
// prefers AV1 steers the host's encoder to it.
TEST_F(LoginDecision, PeerInformationOffersOnlyWhatThisBuildServes) {
  struct Case {
    const char* display_server;
    Kind kind;
    const char* additions;
  };
  const Case cases[] = {
      {"x11", Kind::Desktop, R"({"has_file_clipboard":true,"support_view_camera":true})"},
      {"x11", Kind::Camera, R"({"has_file_clipboard":true,"support_view_camera":true})"},
      {"wayland", Kind::Camera, R"({"has_file_clipboard":true,"is_wayland":true,"support_view_camera":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.display_server) + " " + std::to_string(static_cast<int>(c.kind)));
    reset_host_state();
    host().set_display_server(c.display_server);
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1", [&](jqb::LoginRequest& lr) {
      set_kind(lr, c.kind);
      lr.set_version("1.3.9");
      auto* d = lr.mutable_option()->mutable_supported_decoding();
      d->set_ability_vp9(1);
      d->set_ability_av1(1);
      d->mutable_i444()->set_av1(true);
      d->set_prefer(jqb::SupportedDecoding::AV1);
    });
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no answer");
    const auto& pi = res->peer_info();
    EXPECT_EQ(pi.platform_additions(), c.additions);
    EXPECT_TRUE(pi.features().terminal());
    ASSERT_TRUE(pi.has_encoding());
    EXPECT_TRUE(pi.encoding().av1());
    EXPECT_TRUE(pi.encoding().i444().av1());
    EXPECT_TRUE(pi.encoding().i444().vp9());
    EXPECT_EQ(scrap::codec::Encoder::negotiated_format(), scrap::codec::CodecFormat::AV1);
    ASSERT_TRUE(peer.round_trip(1));
  }
}

}  // namespace
}  // namespace servertest
