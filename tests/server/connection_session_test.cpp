// Whole sessions over loopback: the real listener, admission and signed key
// exchange hand each stream to the connection task, which runs on a manual
// clock. The peer is this test, speaking the protocol.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "connection_test_util.h"
#include "dbus_fixture.h"
#include "fake_logind.h"
#include "server/connection/login_failure_check.h"
#include "server_api/sync.h"

namespace servertest {
namespace {

namespace lfc = server::login_failure_check;
namespace ps = vexo_common::password_security;

std::vector<std::size_t>* g_live_at_release = nullptr;

class ConnectionSession : public ConnectionHostTest {
 protected:
  // Moves the host's clock on in steps small enough that the peer's probes
  // keep the receive time-out away.
  void advance_alive(TestPeer& peer, std::chrono::seconds total) {
    for (auto left = total; left.count() > 0; left -= 20s) {
      host().clock->advance(std::min<std::chrono::seconds>(left, 20s));
      ASSERT_TRUE(peer.round_trip(left.count()));
    }
  }
  static bool all_registries_empty() {
    std::lock_guard a(cn::ACTIVE_CONN_IDS().lock);
    std::lock_guard b(cn::AUTHORIZED_CONNECTIONS().lock);
    std::lock_guard c(server::UNAUTHENTICATED_CONNS().lock);
    return cn::ACTIVE_CONN_IDS().value.empty() && cn::AUTHORIZED_CONNECTIONS().value.empty() &&
           server::UNAUTHENTICATED_CONNS().value.empty();
  }
};

bool peer_saw_close_reason(const TestPeer& peer) {
  return std::any_of(peer.skipped.begin(), peer.skipped.end(),
                     [](const jqb::Message& m) { return m.has_misc() && m.misc().has_close_reason(); });
}

void view_camera(jqb::LoginRequest& lr) { lr.mutable_view_camera(); }

TEST_F(ConnectionSession, RightPermanentPasswordGivesPeerInformationAndRegistersTheSession) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  EXPECT_EQ(hash.challenge().size(), 6u);
  EXPECT_EQ(hash.challenge().find_first_not_of(cn::CHALLENGE_ALPHABET), std::string::npos);
  EXPECT_EQ(hash.salt(), cfg::Config::get_login_salt());
  const std::string temporary_before = ps::temporary_password();

  peer.login(hash, "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
  const auto& pi = res->peer_info();
  EXPECT_EQ(pi.platform(), "Linux");
  EXPECT_EQ(pi.version(), "1.5.3");
  EXPECT_FALSE(pi.hostname().empty());
  EXPECT_EQ(pi.hostname().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_TRUE(pi.features().terminal());
  EXPECT_FALSE(pi.features().privacy_mode());
  EXPECT_FALSE(pi.sas_enabled());
  // On X11 the file clipboard (this peer is new enough for it) and the
  // camera view are added.
  EXPECT_EQ(pi.platform_additions(), R"({"has_file_clipboard":true,"support_view_camera":true})");
  EXPECT_EQ(pi.displays_size(), 1);

  // Authorized: registered with its kind, out of the pending list, and a new
  // temporary password.
  ASSERT_TRUE(peer.round_trip(1));
  {
    std::lock_guard lk(cn::AUTHORIZED_CONNECTIONS().lock);
    ASSERT_EQ(cn::AUTHORIZED_CONNECTIONS().value.size(), 1u);
    EXPECT_EQ(cn::AUTHORIZED_CONNECTIONS().value[0].conn_type, cn::ConnType::Remote);
    EXPECT_EQ(cn::AUTHORIZED_CONNECTIONS().value[0].session_key, (cn::SessionKey{"987654321", "tester", 42}));
  }
  {
    std::lock_guard lk(server::UNAUTHENTICATED_CONNS().lock);
    EXPECT_TRUE(server::UNAUTHENTICATED_CONNS().value.empty());
  }
  EXPECT_NE(ps::temporary_password(), temporary_before);

  // A second login request on the authorized connection is ignored.
  peer.login(hash, "Secret-1");
  ASSERT_TRUE(peer.round_trip(2));
  for (const auto& m : peer.skipped) EXPECT_FALSE(m.has_login_response() && m.login_response().has_error());
}

TEST_F(ConnectionSession, WrongPasswordKeepsTheConnectionForAnotherAttempt) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  peer.login(hash, "wrong");
  auto res = peer.login_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->error(), "Wrong Password");
  EXPECT_EQ(lfc::record_of(0, "127.0.0.1").total, 1);
  // No pause, no close: the same connection logs in next.
  peer.login(hash, "Secret-1");
  res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info());
  EXPECT_EQ(lfc::record_of(0, "127.0.0.1").total, 0);  // a success forgets the address
}

TEST_F(ConnectionSession, LoginScopeIsPinnedToTheFirstRequest) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  peer.login(hash, "wrong", view_camera);
  ASSERT_EQ(peer.login_response()->error(), "Wrong Password");
  peer.login(hash, "Secret-1");  // now remote desktop
  auto res = peer.login_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->error(), "Connection not allowed");
  EXPECT_TRUE(peer.ended_within(3000));
}

TEST_F(ConnectionSession, FailureLimitPerMinuteHoldsAcrossConnections) {
  {
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    const jqb::Hash hash = peer.read_challenge();
    for (int i = 0; i < 7; ++i) {
      peer.login(hash, "wrong");
      ASSERT_EQ(peer.login_response()->error(), "Wrong Password") << i;
    }
  }
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  peer.login(hash, "Secret-1");
  EXPECT_EQ(peer.login_response()->error(), "Please try 1 minute later");
  // The refusal keeps the connection; the next minute lets it try again.
  advance_alive(peer, 60s);
  peer.login(hash, "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << res->ShortDebugString();
}

TEST_F(ConnectionSession, TemporaryPasswordRotatesAfterTenWrongAttemptsAndAtEveryLogin) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  const std::string first = ps::temporary_password();
  for (int i = 0; i < 7; ++i) {
    peer.login(hash, "wrong");
    ASSERT_EQ(peer.login_response()->error(), "Wrong Password");
  }
  advance_alive(peer, 60s);
  for (int i = 0; i < 3; ++i) {
    peer.login(hash, "wrong");
    ASSERT_EQ(peer.login_response()->error(), "Wrong Password");
  }
  const std::string second = ps::temporary_password();
  EXPECT_NE(second, first);
  EXPECT_TRUE(logged("Temporary password rotated after too many consecutive wrong attempts: failures=10, ip=127.0.0.1"));
  peer.login(hash, first);
  EXPECT_EQ(peer.login_response()->error(), "Wrong Password");

  TestPeer other;
  ASSERT_TRUE(other.connect(host().port()));
  const jqb::Hash other_hash = other.read_challenge();
  other.login(other_hash, second);
  auto res = other.login_response();
  ASSERT_TRUE(res && res->has_peer_info());
  EXPECT_NE(ps::temporary_password(), second);  // every authorization takes a new one
}

TEST_F(ConnectionSession, LoginTimeLimitAndReceiveTimeoutOnTheClock) {
  // A login request that fails keeps the peer past the limit of a peer that
  // sends none; the login time limit still ends it.
  TestPeer slow;
  ASSERT_TRUE(slow.connect(host().port()));
  slow.login(slow.read_challenge(), "wrong");
  ASSERT_EQ(slow.login_response()->error(), "Wrong Password");
  advance_alive(slow, 175s);
  host().clock->advance(4s);
  EXPECT_FALSE(slow.ended_within(200));  // 179 s: still waiting for a login
  ASSERT_TRUE(slow.round_trip(7));
  host().clock->advance(1s);
  // Generous: only the injected clock decides when, this bounds a loaded machine.
  EXPECT_TRUE(slow.ended_within(15000));
  EXPECT_TRUE(wait_logged("Connection closed: Timeout"));

  TestPeer silent;
  ASSERT_TRUE(silent.connect(host().port()));
  const jqb::Hash hash = silent.read_challenge();
  silent.login(hash, "Secret-1");
  ASSERT_TRUE(silent.login_response()->has_peer_info());
  ASSERT_TRUE(silent.round_trip(1));
  host().clock->advance(29s);
  EXPECT_FALSE(silent.ended_within(200));
  host().clock->advance(1s);
  EXPECT_TRUE(silent.ended_within(3000));
  EXPECT_TRUE(testsupport::wait_until([] { return all_registries_empty(); }));
}

// 64 peers from four addresses finish the key exchange and stay idle: a
// newcomer still gets in (the oldest idle one makes room), and every peer
// that has sent no login request 18 s after its start is closed, while the
// one that logged in stays.
TEST_F(ConnectionSession, IdleConnectionsNeitherLockOutALoginNorStay) {
  const std::uint16_t port = host().port();
  std::vector<std::unique_ptr<TestPeer>> idle;
  for (std::uint8_t a = 2; a < 6; ++a) {
    for (std::size_t i = 0; i < server::MAX_UNAUTHENTICATED_PER_IP; ++i) {
      idle.push_back(std::make_unique<TestPeer>());
      ASSERT_TRUE(idle.back()->connect(port, "127.0.0.1", vexo_common::SocketAddr::v4({127, 0, 0, a}, 0)));
      idle.back()->read_challenge();
    }
  }
  ASSERT_TRUE(testsupport::wait_until([] {
    std::lock_guard lk(server::UNAUTHENTICATED_CONNS().lock);
    return server::UNAUTHENTICATED_CONNS().value.size() == server::MAX_UNAUTHENTICATED_TOTAL;
  }));

  TestPeer user;
  ASSERT_TRUE(user.connect(port));
  user.login(user.read_challenge(), "Secret-1");
  auto res = user.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->error() : "no answer");
  EXPECT_TRUE(idle.front()->ended_within(15000)) << "the oldest made room";

  host().clock->advance(17s);
  EXPECT_FALSE(idle.back()->ended_within(200));
  host().clock->advance(1s);
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->ended_within(15000)) << i;
  EXPECT_TRUE(testsupport::wait_until([] {
    std::lock_guard lk(server::UNAUTHENTICATED_CONNS().lock);
    return server::UNAUTHENTICATED_CONNS().value.empty();
  }));
  ASSERT_TRUE(user.round_trip(3)) << "the logged-in peer stays";
}

TEST_F(ConnectionSession, AddressOutsideTheAllowListIsRefusedAfterAPause) {
  cfg::Config::set_option("whitelist", "10.0.0.0/8, 192.168.1.5");
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  auto first = peer.next();
  ASSERT_TRUE(first.msg.has_value());
  EXPECT_EQ(first.msg->login_response().error(), "Your ip is blocked by the peer");
  EXPECT_FALSE(peer.ended_within(200));  // the pause runs on the host's clock
  host().clock->advance(1s);
  EXPECT_TRUE(peer.ended_within(3000));
  EXPECT_TRUE(testsupport::wait_until([] { return all_registries_empty(); }));
  EXPECT_FALSE(logged("connection loop exited"));  // refused before the loop

  cfg::Config::set_option("whitelist", "127.0.0.0/8");
  TestPeer allowed;
  ASSERT_TRUE(allowed.connect(host().port()));
  allowed.read_challenge();
}

TEST_F(ConnectionSession, KilledPeerLeavesNoRegistrationBehind) {
  std::vector<std::size_t> live_at_release;
  g_live_at_release = &live_at_release;
  static const bool hooked = [] {
    cn::add_last_remote_session_hook([](cn::ConnType) {
      std::lock_guard lk(cn::ACTIVE_CONN_IDS().lock);
      if (g_live_at_release) g_live_at_release->push_back(cn::ACTIVE_CONN_IDS().value.size());
    });
    return true;
  }();
  (void)hooked;
  host().set_desktop_displays([] {
    // Stands in for the capture layer: this test has no X server (the
    // process test lists real Xvfb monitors).
    cn::DesktopDisplays d;
    jqb::DisplayInfo info;
    info.set_name("DP-1");
    info.set_width(1280);
    info.set_height(800);
    d.displays = {info, info};
    d.primary = 1;
    return vexo_common::Result<cn::DesktopDisplays>(d);
  });
  {
    std::unique_lock lk(host().server->lock);
    for (const char* name : {"mouse_cursor", "mouse_pos", "window_focus", "clipboard", "audio"}) {
      host().server->value.add_service(server::CoreService::without_worker(name, false));
    }
  }
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  peer.login(hash, "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << res->ShortDebugString();
  EXPECT_EQ(res->peer_info().displays_size(), 2);
  EXPECT_EQ(res->peer_info().current_display(), 1);
  EXPECT_TRUE(res->peer_info().has_encoding());
  ASSERT_TRUE(peer.round_trip(1));
  std::int32_t id = 0;
  {
    std::shared_lock lk(host().server->lock);
    auto& s = host().server->value;
    ASSERT_EQ(s.connections.size(), 1u);
    id = s.connections.begin()->first;
    // Keyboard allowed, remote cursor not shown, window not followed.
    EXPECT_TRUE(s.services.at("mouse_cursor")->is_subscribed(id));
    EXPECT_FALSE(s.services.at("mouse_pos")->is_subscribed(id));
    EXPECT_FALSE(s.services.at("window_focus")->is_subscribed(id));
    EXPECT_TRUE(s.services.at("clipboard")->is_subscribed(id));
    EXPECT_TRUE(s.services.at("audio")->is_subscribed(id));
  }
  peer.kill();
  EXPECT_TRUE(testsupport::wait_until([] { return all_registries_empty(); }));
  EXPECT_TRUE(wait_logged("connection loop exited"));
  {
    std::shared_lock lk(host().server->lock);
    EXPECT_TRUE(host().server->value.connections.empty());
    EXPECT_FALSE(host().server->value.services.at("audio")->is_subscribed(id));
  }
  // The authorized entry went before the live id.
  EXPECT_EQ(live_at_release, std::vector<std::size_t>{1});
  EXPECT_EQ(count_logged("Connection closed:"), 1);
  g_live_at_release = nullptr;
}

// The peer of the test below, run as a process of its own: logs in for a
// remote desktop, says so on stdout and waits to be killed.
TEST(ConnectionPeerProcess, DISABLED_LogsInAndWaits) {
  const char* port = std::getenv("NV_CONN_PEER_PORT");
  const char* password = std::getenv("NV_CONN_PEER_PASSWORD");
  ASSERT_TRUE(port && password);
  TestPeer peer;
  ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(std::stoi(port))));
  peer.login(peer.read_challenge(), password);
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info());
  ASSERT_TRUE(peer.round_trip(1));
  std::printf("authorized\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(1h);
}

TEST_F(ConnectionSession, KilledClientProcessLeavesNoRegistrationBehind) {
  host().set_desktop_displays([] {
    // Stands in for the capture layer (no X server here).
    cn::DesktopDisplays d;
    d.displays.emplace_back().set_name("DP-1");
    return vexo_common::Result<cn::DesktopDisplays>(d);
  });
  testsupport::ProcessOptions o;
  o.env["NV_CONN_PEER_PORT"] = std::to_string(host().port());
  o.env["NV_CONN_PEER_PASSWORD"] = "Secret-1";
  testsupport::Child client({std::filesystem::read_symlink("/proc/self/exe").string(),
                             "--gtest_also_run_disabled_tests",
                             "--gtest_filter=ConnectionPeerProcess.DISABLED_LogsInAndWaits"},
                            o);
  ASSERT_TRUE(testsupport::wait_until([&] { return client.stdout_so_far().find("authorized") != std::string::npos; },
                                      15000ms))
      << client.stdout_so_far();
  {
    std::lock_guard a(cn::AUTHORIZED_CONNECTIONS().lock);
    ASSERT_EQ(cn::AUTHORIZED_CONNECTIONS().value.size(), 1u);
    EXPECT_EQ(cn::AUTHORIZED_CONNECTIONS().value[0].conn_type, cn::ConnType::Remote);
  }
  {
    std::shared_lock lk(host().server->lock);
    EXPECT_EQ(host().server->value.connections.size(), 1u);
  }
  client.signal(SIGKILL);
  (void)client.wait(5000ms);
  EXPECT_TRUE(testsupport::wait_until([] { return all_registries_empty(); }));
  EXPECT_TRUE(wait_logged("connection loop exited"));
  std::shared_lock lk(host().server->lock);
  EXPECT_TRUE(host().server->value.connections.empty());
}

TEST_F(ConnectionSession, MappedIpv4PeerIsAdmittedAndCountedAsItsIpv4Address) {
  // A dual-stack listener sees an IPv4 peer as ::ffff:127.0.0.1.
  host_ = std::make_unique<TestHost>("::");
  cfg::Config::set_option("whitelist", "127.0.0.0/8");
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port(), "[::ffff:127.0.0.1]"));
  const jqb::Hash hash = peer.read_challenge();
  EXPECT_TRUE(logged("Connection opened from 127.0.0.1:"));
  peer.login(hash, "wrong");
  ASSERT_EQ(peer.login_response()->error(), "Wrong Password");
  EXPECT_EQ(lfc::record_of(0, "127.0.0.1").total, 1);
  EXPECT_EQ(lfc::record_of(0, "::/64").total, 0);  // no IPv6 prefix keys for it
}

TEST_F(ConnectionSession, HostSideEndingsTellThePeerAsTheyShould) {
  host().set_desktop_displays([] {
    cn::DesktopDisplays d;
    d.displays.emplace_back().set_name("DP-1");
    return vexo_common::Result<cn::DesktopDisplays>(d);
  });
  // A service that asks to stop: the peer reads the default close reason.
  {
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    ASSERT_TRUE(peer.login_response()->has_peer_info());
    ASSERT_TRUE(peer.round_trip(1));
    server::ConnHandle h;
    {
      std::shared_lock lk(host().server->lock);
      ASSERT_EQ(host().server->value.connections.size(), 1u);
      h = host().server->value.connections.begin()->second;
    }
    auto stop = std::make_shared<jqb::Message>();
    stop->mutable_misc()->set_stop_service(true);
    cn::enqueue_message_to_peer(h, stop);
    auto reason = peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_close_reason(); });
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->misc().close_reason(), "Closed manually by the peer");
    EXPECT_TRUE(peer.ended_within(3000));
    EXPECT_TRUE(wait_logged("Connection closed: stop service"));
  }
  // Another part of the host closes it through the authorized list (privacy
  // mode): a privacy notice instead of a close reason.
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  ASSERT_TRUE(peer.login_response()->has_peer_info());
  {
    std::lock_guard lk(cn::AUTHORIZED_CONNECTIONS().lock);
    ASSERT_EQ(cn::AUTHORIZED_CONNECTIONS().value.size(), 1u);
    EXPECT_TRUE(cn::AUTHORIZED_CONNECTIONS().value[0].tx(ipc::data::Close{}));
  }
  auto notice = peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_back_notification(); });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->misc().back_notification().privacy_mode_state(), jqb::BackNotification::PrvOnByOther);
  EXPECT_TRUE(peer.ended_within(3000));
  EXPECT_TRUE(wait_logged("Connection closed: privacy mode"));
  EXPECT_FALSE(peer_saw_close_reason(peer));
}

TEST_F(ConnectionSession, DesktopOnAnUnsupportedDisplayServerIsAnsweredWithTheReason) {
  host().set_display_server("tty");
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->error(), "Unsupported display server type \"tty\", x11 or wayland expected");
  EXPECT_TRUE(peer.round_trip(1));  // still connected
}

// The seat's active session is GDM's Wayland greeter, as logind tells it
// to `loginctl`: no desktop can be shown there without DRM capture.
TEST_F(ConnectionSession, DesktopOnAWaylandLoginScreenIsAnsweredWithTheReason) {
  if (::geteuid() != 0 || !testsupport::prepare_private_systemd_run_dir()) {
    GTEST_SKIP() << "needs root (a mount namespace of its own) for the fake logind";
  }
  dbustest::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  testsupport::FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  testsupport::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  testsupport::FakeSession greeter;
  greeter.id = "c1";
  greeter.uid = 120;
  greeter.user = "gdm";
  greeter.type = "wayland";
  greeter.session_class = "greeter";
  logind.set_sessions({greeter});

  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->error(), "Wayland login screen is not supported");
  EXPECT_TRUE(peer.round_trip(1));  // still connected

  // A file transfer has no screen to show and goes on, naming no user while
  // the active account is a system one with a no-login shell (a greeter's).
  greeter.uid = 65534;
  greeter.user = "nobody";
  logind.set_sessions({greeter});
  TestPeer files;
  ASSERT_TRUE(files.connect(host().port()));
  files.login(files.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.mutable_file_transfer()->set_dir("/tmp"); });
  auto listed = files.login_response();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->has_peer_info()) << listed->ShortDebugString();
  EXPECT_EQ(listed->peer_info().username(), "") << "the greeter's account is not named";

  // Once a user's desktop is the seat's active session, the peer is told
  // that user, not the account the host server runs as.
  testsupport::FakeSession desk;
  desk.id = "c2";
  desk.uid = 4242;
  desk.user = "alice";
  desk.display = ":7";
  logind.set_sessions({desk});
  TestPeer alices;
  ASSERT_TRUE(alices.connect(host().port()));
  alices.login(alices.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.mutable_file_transfer()->set_dir("/tmp"); });
  auto named = alices.login_response();
  ASSERT_TRUE(named && named->has_peer_info());
  EXPECT_EQ(named->peer_info().username(), "alice");
}

TEST_F(ConnectionSession, OutOfScopeMessagesAreReportedOnceAndCloseWhenAsked) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1", view_camera);
  ASSERT_TRUE(peer.login_response()->has_peer_info());
  jqb::Message key;  // no file actions in a camera view
  key.mutable_file_action()->mutable_read_dir()->set_path("/");
  peer.send(key);
  peer.send(key);
  ASSERT_TRUE(peer.round_trip(1));
  EXPECT_EQ(count_logged("Received out-of-scope message in view_camera session: file_action"), 1);
  EXPECT_EQ(count_logged("Received repeated out-of-scope message in view_camera session: file_action"), 1);

  cfg::Config::set_option("allow-scope-violation-close", "Y");
  peer.send(key);
  auto reason = peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_close_reason(); });
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->misc().close_reason(), "Connection not allowed");
  EXPECT_TRUE(peer.ended_within(3000));
  EXPECT_TRUE(wait_logged("Connection closed: Session scope violation"));
}

TEST_F(ConnectionSession, PresetPasswordCountsOnlyInItsHashedForm) {
  ASSERT_TRUE(cfg::Config::set_permanent_password(""));
  auto set_preset = [](std::string pw, std::string salt) {
    auto& h = cfg::HARD_OPTIONS();
    std::unique_lock lk(h.lock);
    h.value["password"] = std::move(pw);
    h.value["salt"] = std::move(salt);
  };
  set_preset("built-in", "");
  {
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "built-in");
    EXPECT_EQ(peer.login_response()->error(), "Wrong Password");
  }
  set_preset(cfg::permanent_password::hash_text("preset-pw", "preset-salt"), "preset-salt");
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  EXPECT_EQ(hash.salt(), "preset-salt");
  peer.login(hash, "preset-pw");
  auto res = peer.login_response();
  EXPECT_TRUE(res && res->has_peer_info());
}

// A logged-in peer's frames may be as large as the largest message it has
// cause to send, and no larger: a longer frame is refused at its header,
// before any of its bytes are held, and the connection closes with a line in
// the log.
TEST_F(ConnectionSession, ALoggedInPeersFrameIsBoundedAtItsHeader) {
  // The frame header of a payload of n bytes, in its four-byte form.
  auto header = [](std::size_t n) {
    const std::uint32_t v = static_cast<std::uint32_t>(n) * 4 + 3;
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  for (const std::size_t announced : {cn::MAX_LOGGED_IN_FRAME + 1, std::size_t{(1u << 30) - 1}}) {
    SCOPED_TRACE(announced);
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info());
    // A frame longer than any before the login goes through.
    jqb::Message chat;
    chat.mutable_misc()->mutable_chat_message()->set_text(std::string(512 * 1024, 'c'));
    peer.send(chat);
    EXPECT_TRUE(peer.round_trip(1));
    const int closed_before = count_logged("Too big packet");
    ASSERT_TRUE(peer.write_raw(header(announced) + "only the start"));
    EXPECT_TRUE(peer.ended_within(5000));
    EXPECT_TRUE(testsupport::wait_until([&] { return count_logged("Too big packet") > closed_before; }));
  }
}

// The unfinished frames of all logged-in sessions share one budget: the
// first session's largest frame under way fits, and three more sessions that
// each start one are closed at its header with the reason in the log, so the
// four together hold one frame, not four. The budget is whole again once the
// first session goes.
TEST_F(ConnectionSession, LoggedInSessionsShareOneBudgetForUnfinishedFrames) {
  auto header = [](std::size_t n) {
    const std::uint32_t v = static_cast<std::uint32_t>(n) * 4 + 3;
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  const auto& budget = *host().server->value.host->logged_in_frames;
  ASSERT_EQ(budget.held(), 0u);
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto& peer = *peers.emplace_back(std::make_unique<TestPeer>());
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info());
    const int refused_before = count_logged("unfinished frames hold");
    ASSERT_TRUE(peer.write_raw(header(cn::MAX_LOGGED_IN_FRAME) + "only the start"));
    if (i == 0) {
      EXPECT_TRUE(testsupport::wait_until([&] { return budget.held() == cn::MAX_LOGGED_IN_FRAME; }));
      continue;
    }
    EXPECT_TRUE(peer.ended_within(5000));
    EXPECT_TRUE(testsupport::wait_until([&] { return count_logged("unfinished frames hold") > refused_before; }));
    EXPECT_EQ(budget.held(), cn::MAX_LOGGED_IN_FRAME);
  }
  EXPECT_LT(budget.held(), std::size_t{512} << 20);
  peers[0]->kill();
  EXPECT_TRUE(testsupport::wait_until([&] { return budget.held() == 0; }));
}

// A local echo service for the tunnels to stand before: one connection.
class EchoService {
 public:
  EchoService() {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      char buf[4096];
      while (true) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(s, asio::buffer(buf, n), ec);
      }
    });
  }
  ~EchoService() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

// Logs `peer` in for a tunnel to `port` and hands its stream to the tunnel.
void open_tunnel(TestPeer& peer, std::uint16_t port) {
  const jqb::Hash hash = peer.read_challenge();
  peer.login(hash, "Secret-1", [&](jqb::LoginRequest& lr) {
    lr.mutable_port_forward()->set_host("127.0.0.1");
    lr.mutable_port_forward()->set_port(port);
  });
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << res->ShortDebugString();
  EXPECT_FALSE(res->peer_info().features().port_forward_mux());
  // Answering the host's probe hands the stream to the tunnel.
  jqb::Message answer;
  answer.mutable_test_delay()->set_from_client(false);
  peer.send(answer);
}

// Whether `text` comes back through the tunnel. Bytes travel as sealed frames
// both ways: the peer's keyed stream opens what comes back from the echo
// service.
bool echoed(TestPeer& peer, const std::string& text) {
  jqb::Message payload;  // any bytes will do; the tunnel does not parse them
  payload.mutable_misc()->mutable_chat_message()->set_text(text);
  peer.send(payload);
  // (A probe sent just before the hand-over may come first.)
  auto back = peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_chat_message(); });
  return back && back->misc().chat_message().text() == text;
}

TEST_F(ConnectionSession, PortForwardTunnelStaysSealed) {
  EchoService echo;
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  open_tunnel(peer, echo.port());
  ASSERT_TRUE(wait_logged("Running port forwarding loop"));
  EXPECT_TRUE(echoed(peer, "through the tunnel"));
  peer.kill();
  EXPECT_TRUE(wait_logged("connection loop exited"));
  EXPECT_EQ(count_logged("Connection closed:"), 1);
  EXPECT_TRUE(testsupport::wait_until([] { return all_registries_empty(); }));
}

// The web console's list ends a tunnel only when it names it, with the
// tunnel's own text.
TEST_F(ConnectionSession, PortForwardTunnelEndsWhenTheWebConsoleNamesIt) {
  EchoService echo;
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  open_tunnel(peer, echo.port());
  ASSERT_TRUE(wait_logged("Running port forwarding loop"));
  std::int32_t id = 0;
  {
    std::lock_guard lk(cn::ACTIVE_CONN_IDS().lock);
    ASSERT_EQ(cn::ACTIVE_CONN_IDS().value.size(), 1u);
    id = *cn::ACTIVE_CONN_IDS().value.begin();
  }
  server_api::sync::SYNC_BROADCASTER().send({id + 1, id - 1});
  EXPECT_TRUE(echoed(peer, "still open"));
  server_api::sync::SYNC_BROADCASTER().send({id + 1, id});
  EXPECT_TRUE(wait_logged("#" + std::to_string(id) + " Connection closed: Closed manually by the web console"));
  EXPECT_TRUE(peer.ended_within(3000));
  EXPECT_TRUE(wait_logged("connection loop exited"));
  EXPECT_EQ(count_logged("Connection closed:"), 1);
}

TEST_F(ConnectionSession, TerminalLoginAttachesToATerminalService) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.mutable_terminal(); });
  auto res = peer.login_response();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->has_peer_info()) << res->ShortDebugString();
  EXPECT_TRUE(peer.round_trip(1));
  EXPECT_FALSE(logged("Terminal user token is not set."));
  peer.kill();
  EXPECT_TRUE(testsupport::wait_until([] { return all_registries_empty(); }));
}

TEST_F(ConnectionSession, PeerCloseReasonEndsEvenBeforeLogin) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.read_challenge();
  jqb::Message bye;
  bye.mutable_misc()->set_close_reason("bye");
  peer.send(bye);
  EXPECT_TRUE(peer.ended_within(3000));
  EXPECT_TRUE(wait_logged("receive close reason: bye"));
  EXPECT_TRUE(wait_logged("Connection closed: Peer close"));
  EXPECT_TRUE(testsupport::wait_until([] { return all_registries_empty(); }));
}

TEST_F(ConnectionSession, DialledIdOfAnotherDeviceIsOffline) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.set_username("111222333"); });
  EXPECT_EQ(peer.login_response()->error(), "Offline");
  EXPECT_TRUE(peer.ended_within(3000));
}

}  // namespace
}  // namespace servertest
