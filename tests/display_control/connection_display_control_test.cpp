// A viewer's display-control requests over real loopback sessions through
// the host's admission, key exchange and login: privacy mode answers,
// session option updates and the subscriptions they steer, switching sides,
// screenshot requests, and the connection audit records.
#include <gtest/gtest.h>
#include <png.h>

#include <regex>

#include "connection_test_util.h"
#include "dbus_fixture.h"
#include "log_capture.h"
#include "server/features/display_control.h"
#include "server/connection/connection_registry.h"
#include "server/services/input_service.h"
#include "server/services/screenshot.h"
#include "server/connection/switch_sides.h"
#include "server/services/video_service.h"

namespace servertest {
namespace {

namespace vs = server::video_service;

using DisplayControlSession = ConnectionHostTest;

// Logs `peer` in to a desktop session; false (with a failure) otherwise.
::testing::AssertionResult log_in(TestPeer& peer, TestHost& host, const std::string& version = "1.3.8") {
  if (auto r = peer.connect(host.port()); !r) return r;
  peer.login(peer.read_challenge(), "Secret-1", [&](jqb::LoginRequest& lr) { lr.set_version(version); });
  auto res = peer.login_response();
  if (!res || !res->has_peer_info()) {
    return ::testing::AssertionFailure() << "login: " << (res ? res->ShortDebugString() : "no response");
  }
  return ::testing::AssertionSuccess();
}

std::optional<jqb::BackNotification> next_notice(TestPeer& peer) {
  auto m = peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_back_notification(); });
  if (!m) return std::nullopt;
  return m->misc().back_notification();
}

jqb::Message toggle_privacy(const std::string& key, bool on) {
  jqb::Message m;
  m.mutable_misc()->mutable_toggle_privacy_mode()->set_impl_key(key);
  m.mutable_misc()->mutable_toggle_privacy_mode()->set_on(on);
  return m;
}

jqb::Message option_message(const std::function<void(jqb::OptionMessage&)>& set) {
  jqb::Message m;
  set(*m.mutable_misc()->mutable_option());
  return m;
}

TEST_F(DisplayControlSession, PrivacyRequestsAreAnsweredWithTheRequestsKey) {
  using BN = jqb::BackNotification;
  const struct {
    const char* what;
    const char* permission;  // "enable-privacy-mode"
    jqb::Message request;
    BN::PrivacyModeState state;
    std::string key;
    bool unsupported_text;
  } cases[] = {
      {"on", "Y", toggle_privacy("impl-a", true), BN::PrvNotSupported, "impl-a", true},
      {"off", "Y", toggle_privacy("impl-b", false), BN::PrvNotSupported, "impl-b", true},
      {"on without permission", "N", toggle_privacy("impl-c", true), BN::PrvOnFailedDenied, "impl-c", false},
      {"off without permission", "N", toggle_privacy("impl-d", false), BN::PrvNotSupported, "impl-d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg::Config::set_option("enable-privacy-mode", c.permission);
    TestPeer peer;
    ASSERT_TRUE(log_in(peer, host()));
    peer.send(c.request);
    auto notice = next_notice(peer);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->privacy_mode_state(), c.state);
    EXPECT_EQ(notice->impl_key(), c.key);
    EXPECT_EQ(notice->details(), c.unsupported_text ? server::features::PRIVACY_MODE_UNSUPPORTED_TEXT : "");
  }
  cfg::Config::set_option("enable-privacy-mode", "");
}

TEST_F(DisplayControlSession, OnlyPeersBefore124AskForPrivacyInTheirOptions) {
  const auto ask = option_message([](jqb::OptionMessage& o) { o.set_privacy_mode(jqb::OptionMessage::Yes); });
  {
    TestPeer old_peer;
    ASSERT_TRUE(log_in(old_peer, host(), "1.2.3"));
    old_peer.send(ask);
    auto notice = next_notice(old_peer);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->privacy_mode_state(), jqb::BackNotification::PrvNotSupported);
    EXPECT_EQ(notice->impl_key(), "");
  }
  TestPeer peer;
  ASSERT_TRUE(log_in(peer, host(), "1.2.4"));
  peer.send(ask);
  ASSERT_TRUE(peer.round_trip(7));
  for (const auto& m : peer.skipped) EXPECT_FALSE(m.has_misc() && m.misc().has_back_notification()) << m.ShortDebugString();
}

TEST_F(DisplayControlSession, BlockInputWithoutPermissionIsRefused) {
  cfg::Config::set_option("enable-block-input", "N");
  TestPeer peer;
  ASSERT_TRUE(log_in(peer, host()));
  for (auto [value, state] : {std::pair{jqb::OptionMessage::Yes, jqb::BackNotification::BlkOnFailed},
                              std::pair{jqb::OptionMessage::No, jqb::BackNotification::BlkOffFailed}}) {
    peer.send(option_message([&](jqb::OptionMessage& o) { o.set_block_input(value); }));
    auto notice = next_notice(peer);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->block_input_state(), state);
    EXPECT_EQ(notice->details(), "No permission");
  }
  cfg::Config::set_option("enable-block-input", "");
}

// A restart request reaches logind (a stand-in on a private system bus) only
// from a peer the owner lets restart this machine; a refusal by logind is
// logged and the session goes on.
TEST_F(DisplayControlSession, RestartRequestsReachLogindOnlyWithThePermission) {
  dbustest::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  testsupport::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  std::string refusal;
  dbustest::FakeService logind(bus.address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", [&](const std::string&, const std::string&) {
                                 return refusal.empty() ? dbustest::Answer::values("") : dbustest::Answer::fails(refusal);
                               });
  ASSERT_TRUE(logind.ok());
  // The sessions' keep-awake locks ask the same logind.
  auto reboots = [&] {
    std::vector<std::string> out;
    for (const auto& call : logind.calls())
      if (call.starts_with("Reboot")) out.push_back(call);
    return out;
  };
  jqb::Message restart;
  restart.mutable_misc()->set_restart_remote_device(true);
  const struct {
    const char* permission;  // "enable-remote-restart"
    const char* refusal;
    std::size_t calls_after;
  } cases[] = {{"N", "", 0}, {"Y", "", 1}, {"Y", "org.freedesktop.DBus.Error.AccessDenied", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.permission) + " " + c.refusal);
    cfg::Config::set_option("enable-remote-restart", c.permission);
    refusal = c.refusal;
    TestPeer peer;
    ASSERT_TRUE(log_in(peer, host()));
    peer.send(restart);
    // A request behind it is answered: the restart request was handled.
    peer.send(toggle_privacy("after-restart", false));
    ASSERT_TRUE(next_notice(peer));
    EXPECT_EQ(reboots().size(), c.calls_after);
  }
  EXPECT_EQ(reboots(), (std::vector<std::string>{"Reboot (false,)", "Reboot (false,)"}));
  cfg::Config::set_option("enable-remote-restart", "");
}

// A peer that missed a cursor asks for it by id: a desktop session that may
// control the pointer gets the cached image, an unknown id gets nothing, and
// a session without the keyboard permission nor the remote cursor shown gets
// nothing either.
TEST_F(DisplayControlSession, ACursorAskedForByIdComesFromTheCache) {
  constexpr std::uint64_t kCached = 0x5151, kUnknown = 0x7777;
  auto cursor = std::make_shared<jqb::Message>();
  cursor->mutable_cursor_data()->set_id(kCached);
  cursor->mutable_cursor_data()->set_width(2);
  cursor->mutable_cursor_data()->set_height(2);
  server::input_service::cache_cursor_data(cursor);
  auto ask = [](std::uint64_t id) {
    jqb::Message m;
    m.mutable_misc()->set_request_cursor_data(id);
    return m;
  };
  const struct {
    const char* keyboard;  // "enable-keyboard"
    std::uint64_t id;
    bool answered;
  } cases[] = {{"Y", kCached, true}, {"Y", kUnknown, false}, {"N", kCached, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyboard) + " " + std::to_string(c.id));
    cfg::Config::set_option("enable-keyboard", c.keyboard);
    TestPeer peer;
    ASSERT_TRUE(log_in(peer, host()));
    peer.send(ask(c.id));
    peer.send(toggle_privacy("after-cursor", false));
    bool got_cursor = false;
    auto notice = peer.expect([&](const jqb::Message& m) {
      if (m.has_cursor_data() && m.cursor_data().id() == c.id) got_cursor = true;
      return m.has_misc() && m.misc().has_back_notification();
    });
    ASSERT_TRUE(notice);
    EXPECT_EQ(got_cursor, c.answered);
  }
  cfg::Config::set_option("enable-keyboard", "");
}

// The display service tells the peer of a changed display list: every video
// service is asked for a fresh picture before the list goes out.
TEST_F(DisplayControlSession, ChangedDisplayListRefreshesEveryDisplayFirst) {
  const std::vector<std::string> names = {"monitor0", "monitor1", "camera0", "audio"};
  {
    std::unique_lock lk(host().server->lock);
    for (const auto& n : names) host().server->value.add_service(server::CoreService::without_worker(n, false));
  }
  TestPeer peer;
  ASSERT_TRUE(log_in(peer, host()));
  ASSERT_TRUE(peer.round_trip(1));
  auto refresh_of = [&](const std::string& name) {
    std::shared_lock lk(host().server->lock);
    return host().server->value.services.at(name)->get_option("refresh");
  };
  {
    std::shared_lock lk(host().server->lock);
    for (const auto& n : names) (void)host().server->value.services.at(n)->set_option("refresh", "0");
  }
  auto list = std::make_shared<jqb::Message>();
  list->mutable_peer_info()->add_displays()->set_name("DP-2");
  host().last_inbox()->send(cn::event::PeerMessage{host().clock->now(), list});
  ASSERT_TRUE(peer.expect([](const jqb::Message& m) { return m.has_peer_info(); }));
  EXPECT_EQ(refresh_of("monitor0"), "1");
  EXPECT_EQ(refresh_of("monitor1"), "1");
  EXPECT_EQ(refresh_of("camera0"), "1");
  EXPECT_EQ(refresh_of("audio"), "0") << "not a video service";
}

TEST_F(DisplayControlSession, OptionUpdatesMoveTheSubscriptionsTheySteer) {
  const std::vector<std::string> names = {"mouse_cursor", "mouse_pos", "window_focus", "clipboard", "file-clipboard",
                                          "audio"};
  {
    std::unique_lock lk(host().server->lock);
    for (const auto& n : names) host().server->value.add_service(server::CoreService::without_worker(n, false));
  }
  TestPeer peer;
  ASSERT_TRUE(log_in(peer, host()));
  ASSERT_TRUE(peer.round_trip(1));  // the session's services have started
  std::int32_t id = 0;
  {
    std::shared_lock lk(host().server->lock);
    ASSERT_EQ(host().server->value.connections.size(), 1u);
    id = host().server->value.connections.begin()->first;
  }
  auto subscribed = [&] {
    std::set<std::string> on;
    std::shared_lock lk(host().server->lock);
    for (const auto& n : names) {
      if (host().server->value.services.at(n)->is_subscribed(id)) on.insert(n);
    }
    return on;
  };
  using O = jqb::OptionMessage;
  const struct {
    const char* what;
    std::function<void(O&)> set;
    std::set<std::string> want;
  } steps[] = {
      {"file transfer on", [](O& o) { o.set_enable_file_transfer(O::Yes); },
       {"mouse_cursor", "clipboard", "file-clipboard", "audio"}},
      // Pasting files needs the clipboard: off takes the file clipboard too.
      {"clipboard off", [](O& o) { o.set_disable_clipboard(O::Yes); }, {"mouse_cursor", "audio"}},
      {"clipboard on", [](O& o) { o.set_disable_clipboard(O::No); },
       {"mouse_cursor", "clipboard", "file-clipboard", "audio"}},
      // Without the keyboard: no text clipboard, no cursor shapes; files stay.
      {"keyboard off", [](O& o) { o.set_disable_keyboard(O::Yes); }, {"file-clipboard", "audio"}},
      {"remote cursor shown", [](O& o) { o.set_show_remote_cursor(O::Yes); },
       {"mouse_cursor", "mouse_pos", "file-clipboard", "audio"}},
      {"audio off", [](O& o) { o.set_disable_audio(O::Yes); }, {"mouse_cursor", "mouse_pos", "file-clipboard"}},
      {"unknown values change nothing",
       [](O& o) {
         o.set_disable_audio(static_cast<O::BoolOption>(7));
         o.set_show_remote_cursor(static_cast<O::BoolOption>(0));
       },
       {"mouse_cursor", "mouse_pos", "file-clipboard"}},
      {"window followed, audio on", [](O& o) {
         o.set_follow_remote_window(O::Yes);
         o.set_disable_audio(O::No);
       },
       {"mouse_cursor", "mouse_pos", "window_focus", "file-clipboard", "audio"}},
      {"file transfer off", [](O& o) { o.set_enable_file_transfer(O::No); },
       {"mouse_cursor", "mouse_pos", "window_focus", "audio"}},
  };
  std::int64_t mark = 100;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    peer.send(option_message(s.set));
    ASSERT_TRUE(peer.round_trip(++mark));
    EXPECT_EQ(subscribed(), s.want);
  }
}

TEST_F(DisplayControlSession, OneSwitchRequestStartsOneSwapAndEveryRequestEndsTheSession) {
  vexo_common::Locked<std::vector<std::pair<std::string, std::string>>> started;
  cn::set_switch_sides_starter([&](const std::string& peer, const std::string& uuid) {
    started.with([&](auto& v) { v.emplace_back(peer, uuid); });
  });
  auto request = [](const std::string& uuid) {
    jqb::Message m;
    m.mutable_misc()->mutable_switch_sides_request()->set_uuid(uuid);
    return m;
  };
  const std::string u1("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe", 16);
  const std::string u2(16, '\x42');
  const struct {
    const char* what;
    std::string uuid;
    bool ends;
    std::size_t started_after;
  } cases[] = {
      {"not 16 bytes: dropped", std::string(15, '\x01'), false, 0},
      {"first request", u1, true, 1},
      {"the same again", u1, true, 1},
      {"another code", u2, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPeer peer;
    ASSERT_TRUE(log_in(peer, host()));
    peer.send(request(c.uuid));
    if (c.ends) {
      EXPECT_TRUE(peer.ended_within(10000));
    } else {
      EXPECT_TRUE(peer.round_trip(3));
    }
    EXPECT_EQ(started.get().size(), c.started_after);
  }
  cn::set_switch_sides_starter({});
  const auto v = started.get();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], std::make_pair(std::string("987654321"), std::string("01234567-89ab-cdef-1032-547698badcfe")));
  // The process connecting back finds the accepted code once.
  EXPECT_TRUE(cn::check_switch_sides_uuid(v[1].second, true, "987654321"));
  EXPECT_FALSE(cn::check_switch_sides_uuid(v[1].second, true, "987654321"));
}

TEST(SwitchSidesRecords, RepeatsWithinTenSecondsAreRefused) {
  cn::clear_registries_for_tests();
  vexo_common::ManualClock clock;
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002";
  EXPECT_TRUE(cn::accept_switch_sides_request("p", a, clock));
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(cn::accept_switch_sides_request("p", a, clock));
  EXPECT_TRUE(cn::accept_switch_sides_request("q", a, clock));  // another peer
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(cn::accept_switch_sides_request("p", a, clock));  // ten seconds on: pruned
  EXPECT_TRUE(cn::accept_switch_sides_request("p", b, clock));  // a new code replaces the record
  EXPECT_FALSE(cn::check_switch_sides_uuid(a, false, "p", clock));
  EXPECT_TRUE(cn::check_switch_sides_uuid(b, false, "p", clock));

  // What the local user hands out is kept apart: only the newest per peer,
  // and never accepted as a code a peer sent.
  cn::record_switch_sides_request("r", a, clock);
  cn::record_switch_sides_request("r", b, clock);
  EXPECT_EQ(cn::SWITCH_SIDES_REQUESTS().get().at("r").uuid, b);
  EXPECT_FALSE(cn::check_switch_sides_uuid(b, false, "r", clock));
  cn::SWITCH_SIDES_REQUESTS().set({});

  // With no remover held the reset changes nothing.
  cn::reset_wallpaper_remover();
  EXPECT_TRUE(cn::WALLPAPER_REMOVER().with([](auto& r) { return r == nullptr; }));
  cn::clear_registries_for_tests();
}

TEST_F(DisplayControlSession, AScreenshotRequestIsAnsweredOnThePeersSession) {
  vs::SCREENSHOT_REQUESTS().set({});
  TestPeer peer;
  ASSERT_TRUE(log_in(peer, host()));
  jqb::Message req;
  req.mutable_screenshot_request()->set_display(0);
  req.mutable_screenshot_request()->set_sid("sid-7");
  peer.send(req);
  const vs::SourceKey key{vs::VideoSource::Monitor, 0};
  ASSERT_TRUE(testsupport::wait_until([&] { return vs::SCREENSHOT_REQUESTS().get().count(key) == 1; }));
  // The video run's step, with a 2x2 frame.
  std::vector<std::uint8_t> bgra = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 9, 9, 9, 255};
  scrap::PixelBuffer frame;
  frame.data = bgra.data();
  frame.size = bgra.size();
  frame.width = frame.height = 2;
  frame.strides = {8};
  EXPECT_FALSE(server::screenshot::take_pending(key, &frame));
  auto answer = peer.expect([](const jqb::Message& m) { return m.has_screenshot_response(); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->screenshot_response().sid(), "sid-7");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  const auto& data = answer->screenshot_response().data();
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, data.data(), data.size()));
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr));
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255}));
}

// The peer went away before its screenshot was taken: the answer finds the
// connection's queue closed, which is logged once, and nothing else happens.
TEST_F(DisplayControlSession, AScreenshotForAPeerThatHasGoneIsLoggedAsNotSent) {
  vs::SCREENSHOT_REQUESTS().set({});
  const vs::SourceKey key{vs::VideoSource::Monitor, 0};
  {
    TestPeer peer;
    ASSERT_TRUE(log_in(peer, host()));
    jqb::Message req;
    req.mutable_screenshot_request()->set_display(0);
    req.mutable_screenshot_request()->set_sid("sid-8");
    peer.send(req);
    ASSERT_TRUE(testsupport::wait_until([&] { return vs::SCREENSHOT_REQUESTS().get().count(key) == 1; }));
    peer.kill();
  }
  // The connection's id is given back after its queue was closed.
  ASSERT_TRUE(testsupport::wait_until([] { return cn::ACTIVE_CONN_IDS().with([](auto& ids) { return ids.empty(); }); }));
  testsupport::LogCapture logs;
  std::vector<std::uint8_t> bgra(2 * 2 * 4, 7);
  scrap::PixelBuffer frame;
  frame.data = bgra.data();
  frame.size = bgra.size();
  frame.width = frame.height = 2;
  frame.strides = {8};
  EXPECT_FALSE(server::screenshot::take_pending(key, &frame));
  ASSERT_TRUE(logs.wait_for("Failed to send screenshot, "));
  EXPECT_EQ(logs.count_equal("Failed to send screenshot, send failed because receiver is gone"), 1);
}

TEST_F(DisplayControlSession, AuditRecordsCarryTheSessionAndAFreshNonce) {
  cfg::Config::set_option("api-server", "http://127.0.0.1:21114/");
  vexo_common::Locked<std::vector<nlohmann::json>> posted;
  host().set_audit_poster([&posted](std::string, nlohmann::json body) -> Task<vexo_common::Status> {
    posted.with([&](auto& v) { v.push_back(std::move(body)); });
    co_return vexo_common::Ok();
  });
  {
    TestPeer peer;
    ASSERT_TRUE(log_in(peer, host()));
    ASSERT_TRUE(peer.round_trip(1));
    peer.kill();
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return posted.with([](auto& v) { return v.size() >= 3; }); }));
  const auto records = posted.get();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].value("action", ""), "new");
  EXPECT_EQ(records[0].at("session_id"), 0u);  // before the login request
  EXPECT_EQ(records[1].value("type", -1), 0);
  EXPECT_EQ(records[1].at("session_id"), 42u);
  EXPECT_EQ(records[2].value("action", ""), "close");
  EXPECT_EQ(records[2].at("session_id"), 42u);
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> nonces;
  for (const auto& r : records) {
    ASSERT_TRUE(r.at("nonce").is_string()) << r.dump();
    EXPECT_TRUE(std::regex_match(r.at("nonce").get<std::string>(), uuid4)) << r.dump();
    nonces.insert(r.at("nonce").get<std::string>());
    EXPECT_TRUE(r.contains("conn_id") && r.contains("id") && r.contains("uuid")) << r.dump();
  }
  EXPECT_EQ(nonces.size(), 3u);
  cfg::Config::set_option("api-server", "");
}

}  // namespace
}  // namespace servertest
