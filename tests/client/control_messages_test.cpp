// The peer's control notes through the session's io loop, against a host on
// loopback: message boxes and their links, privacy-mode and input-blocking
// answers, elevation prompts, the voice-call handshake, screenshots,
// terminal answers, unsolicited switch-backs and the peer's close reason.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <tuple>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "vexo_common/async_util.h"
#include "client/core/client_context.h"
#include "client/io_loop/io_loop.h"
#include "client/core/screenshot_slot.h"
#include "client/core/session_registry.h"
#include "client/features/clipboard_loop.h"
#include "client/io_loop/session_runner.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/config/peer_config.h"

namespace cfg = vexo_common::config;
using client::Session;
using clienttest::HostOptions;
using clienttest::TestHost;
using clienttest::Window;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

using Box = std::tuple<std::string, std::string, std::string, std::string>;  // type, title, text, link

jqb::Message misc(const std::function<void(jqb::Misc&)>& fill) {
  jqb::Message m;
  fill(*m.mutable_misc());
  return m;
}

jqb::Message box(const std::string& type, const std::string& title, const std::string& text,
                 const std::string& link) {
  jqb::Message m;
  auto* b = m.mutable_message_box();
  b->set_msgtype(type);
  b->set_title(title);
  b->set_text(text);
  b->set_link(link);
  return m;
}

jqb::Message privacy(jqb::BackNotification::PrivacyModeState st, const std::string& details = "") {
  return misc([&](jqb::Misc& m) {
    m.mutable_back_notification()->set_privacy_mode_state(st);
    m.mutable_back_notification()->set_details(details);
  });
}

jqb::Message blocking(jqb::BackNotification::BlockInputState st, const std::string& details = "") {
  return misc([&](jqb::Misc& m) {
    m.mutable_back_notification()->set_block_input_state(st);
    m.mutable_back_notification()->set_details(details);
  });
}

jqb::Message permission(jqb::PermissionInfo::Permission p, bool on) {
  return misc([&](jqb::Misc& m) {
    m.mutable_permission_info()->set_permission(p);
    m.mutable_permission_info()->set_enabled(on);
  });
}

std::optional<jqb::Message> decode(const std::optional<vexo_common::Result<std::optional<client::Bytes>>>& f) {
  if (!f || !*f || !**f) return std::nullopt;
  const auto& b = ***f;
  auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!m) return jqb::Message{};
  return *m;
}

jqb::PeerInfo one_display() {
  jqb::PeerInfo info;
  info.set_username("alice");
  info.set_platform("Linux");
  info.set_version("1.5.3");
  auto* d = info.add_displays();
  d->set_width(64);
  d->set_height(48);
  return info;
}

// What the scripted host saw after its script.
struct HostSide {
  std::promise<void> done;
  std::atomic<bool> client_sent_close_reason{false};
};

}  // namespace

class ControlMessagesTest : public clienttest::ClientTest {};

TEST_F(ControlMessagesTest, ControlNotesBecomePromptsEventsAndStoredState) {
  const std::vector<jqb::Message> script = {
      permission(jqb::PermissionInfo::Keyboard, false),
      permission(jqb::PermissionInfo::File, false),
      box("custom-nook", "Docs", "see docs", "norvalis docs home"),
      box("custom-nook", "Phish", "click", "https://elsewhere.example"),
      privacy(jqb::BackNotification::PrvOnSucceeded),
      privacy(jqb::BackNotification::PrvOffFailed),
      blocking(jqb::BackNotification::BlkOnFailed),
      blocking(jqb::BackNotification::BlkOffFailed, "driver busy"),
      misc([](jqb::Misc& m) { m.set_uac(true); }),  // keyboard is off: the prompts are cancelled
      misc([](jqb::Misc& m) { m.set_elevation_response(""); }),
      [] {  // an answer to a call nobody asked for
        jqb::Message m;
        m.mutable_voice_call_response()->set_accepted(true);
        m.mutable_voice_call_response()->set_req_timestamp(5);
        return m;
      }(),
      [] {
        jqb::Message m;
        m.mutable_screenshot_response()->set_sid("01000000-0000-0000-0000-000000000000");  // the window's id
        m.mutable_screenshot_response()->set_msg("taken");
        m.mutable_screenshot_response()->set_data("PNGDATA");
        return m;
      }(),
      [] {
        jqb::Message m;
        auto* o = m.mutable_terminal_response()->mutable_opened();
        o->set_terminal_id(1);
        o->set_success(true);
        o->set_service_id("svc-1");
        return m;
      }(),
      [] {  // output said to be compressed that does not unpack
        jqb::Message m;
        auto* d = m.mutable_terminal_response()->mutable_data();
        d->set_terminal_id(1);
        d->set_data("not a zstd frame");
        d->set_compressed(true);
        return m;
      }(),
      [] {
        jqb::Message m;
        auto* d = m.mutable_terminal_response()->mutable_data();
        d->set_terminal_id(1);
        d->set_data("ls\n");
        return m;
      }(),
      misc([](jqb::Misc& m) { m.mutable_switch_back(); }),  // no switch preceded it
      misc([](jqb::Misc& m) { m.mutable_chat_message()->set_text("end of script"); }),
  };
  auto side = std::make_shared<HostSide>();
  HostOptions o;
  o.peer_info = one_display();
  o.after_login = [script, side](Stream& s) -> Task<void> {
    for (const auto& m : script) (void)co_await vexo_common::stream::send(s, m);
    // The voice call this side asks for is accepted, then ended by the peer.
    std::int64_t asked = 0;
    for (;;) {
      auto m = decode(co_await s.next());
      if (!m) co_return;
      if (m->has_voice_call_request() && m->voice_call_request().is_connect()) {
        asked = m->voice_call_request().req_timestamp();
        break;
      }
    }
    jqb::Message resp;
    resp.mutable_voice_call_response()->set_accepted(true);
    resp.mutable_voice_call_response()->set_req_timestamp(asked);
    (void)co_await vexo_common::stream::send(s, resp);
    jqb::Message end;
    end.mutable_voice_call_request()->set_is_connect(false);
    (void)co_await vexo_common::stream::send(s, end);
    (void)co_await vexo_common::stream::send(s, misc([](jqb::Misc& m) { m.set_close_reason("bye"); }));
    for (;;) {
      auto m = decode(co_await s.next());
      if (!m) break;
      if (m->has_misc() && m->misc().union_case() == jqb::Misc::kCloseReason) side->client_sent_close_reason = true;
    }
    side->done.set_value();
  };
  TestHost host(o);
  Window w;
  Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  const auto shot_key = client::screenshot_slot::key_of(s.login_context());
  s.client().screenshots.with_slot(shot_key, [](auto& shot) { shot.reset(); return std::string(); });
  s.ui_handler().add_window({1}, w.handler());
  s.start();

  ASSERT_TRUE(w.wait_event("chat_client_mode"));
  s.send(client::cmd::NewVoiceCall{});
  ASSERT_TRUE(w.wait([](const Window& w) {
    auto boxes = w.events_named("msgbox");
    return !boxes.empty() && boxes.back()["text"] == "bye";
  }));
  auto done = side->done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  s.close_and_join();

  std::vector<Box> boxes;
  for (const auto& e : w.events_named("msgbox"))
    if (e["type"] != "success") boxes.emplace_back(e["type"], e["title"], e["text"], e["link"]);
  const std::vector<Box> expected = {
      {"custom-nook", "Docs", "see docs", client::io_loop::DOCS_LINK},
      {"custom-nook", "Phish", "click", ""},
      {"custom-nocancel", "Privacy mode", "Enter privacy mode", ""},
      {"custom-error", "Privacy mode", "Failed to turn off", ""},
      {"custom-error", "Block user input", "Failed", ""},
      {"custom-error", "Unblock user input", "driver busy", ""},
      {"wait-uac", "", "", ""},
      {"error", "Connection Error", "bye", ""},
  };
  EXPECT_EQ(boxes, expected);

  // Permissions: a desktop session reports the file permission too.
  std::vector<nlohmann::json> perms = w.events_named("permission");
  ASSERT_GE(perms.size(), 2u);
  EXPECT_EQ(perms[perms.size() - 2], nlohmann::json({{"name", "permission"}, {"keyboard", "false"}}));
  EXPECT_EQ(perms.back(), nlohmann::json({{"name", "permission"}, {"file", "false"}}));
  EXPECT_FALSE(s.server_keyboard_enabled().get());

  // Privacy mode was entered (the default implementation recorded) and a
  // failed exit left it so.
  const cfg::PeerConfig rec = cfg::PeerConfig::load(host.address());
  EXPECT_TRUE(rec.privacy_mode);
  EXPECT_EQ(rec.options.at("privacy-mode-impl-key"), "privacy_mode_impl_mag");
  EXPECT_EQ(rec.options.at("terminal-service-id"), "svc-1");
  std::vector<std::string> blocks;
  for (const auto& e : w.events_named("update_block_input_state")) blocks.push_back(e["input_state"]);
  EXPECT_EQ(blocks, std::vector<std::string>{"off"});
  std::vector<std::string> cancelled;
  for (const auto& e : w.events_named("cancel_msgbox")) cancelled.push_back(e["tag"]);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"on-uac", "wait-uac", "elevation-error"}));

  // The screenshot is kept for the window's action.
  std::optional<client::Bytes> kept;
  s.client().screenshots.with_slot(shot_key, [&](auto& shot) { kept = shot; return std::string(); });
  EXPECT_EQ(kept, (client::Bytes{'P', 'N', 'G', 'D', 'A', 'T', 'A'}));
  auto shots = w.events_named("screenshot");
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0]["msg"], "taken");
  // The terminal answer reaches the window with its members.
  auto term = w.events_named("terminal_response");
  ASSERT_EQ(term.size(), 3u);
  EXPECT_EQ(term[0], nlohmann::json({{"name", "terminal_response"},
                                     {"type", "opened"},
                                     {"terminal_id", 1},
                                     {"success", true},
                                     {"message", ""},
                                     {"pid", 0},
                                     {"service_id", "svc-1"},
                                     {"replay_terminal_output", false}}));
  // Output is Base64; what does not unpack is passed on empty.
  EXPECT_EQ(term[1], nlohmann::json({{"name", "terminal_response"}, {"type", "data"}, {"terminal_id", 1}, {"data", ""}}));
  EXPECT_EQ(term[2], nlohmann::json({{"name", "terminal_response"}, {"type", "data"}, {"terminal_id", 1}, {"data", "bHMK"}}));

  // The unsolicited answer and switch-back did nothing; the call this side
  // asked for started and was ended by the peer.
  EXPECT_TRUE(w.events_named("switch_back").empty());
  EXPECT_EQ(count_logs_starting("Ignored unsolicited SwitchBack from "), 1);
  EXPECT_EQ(w.events_named("on_voice_call_waiting").size(), 1u);
  EXPECT_EQ(w.events_named("on_voice_call_started").size(), 1u);
  auto closed = w.events_named("on_voice_call_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "");

  // The peer closed the session: this side did not send a close reason back.
  EXPECT_FALSE(side->client_sent_close_reason.load());
}

// The process's clipboard loop reads the local clipboard only while some
// session takes it: the host's clipboard permission, taken away and given
// back, is followed by what the loop reads.
TEST_F(ControlMessagesTest, ClipboardPermissionDecidesWhatTheClipboardLoopReads) {
  const auto chat = [](const std::string& text) {
    return misc([&](jqb::Misc& m) { m.mutable_chat_message()->set_text(text); });
  };
  auto side = std::make_shared<HostSide>();
  HostOptions o;
  o.peer_info = one_display();
  o.after_login = [side, chat](Stream& s) -> Task<void> {
    (void)co_await vexo_common::stream::send(s, permission(jqb::PermissionInfo::Clipboard, false));
    (void)co_await vexo_common::stream::send(s, chat("off"));
    // The permission comes back once this side has looked.
    for (;;) {
      auto m = decode(co_await s.next());
      if (!m) co_return;
      if (m->has_misc() && m->misc().has_chat_message()) break;
    }
    (void)co_await vexo_common::stream::send(s, permission(jqb::PermissionInfo::Clipboard, true));
    (void)co_await vexo_common::stream::send(s, chat("on"));
    while (decode(co_await s.next())) {
    }
    side->done.set_value();
  };
  TestHost host(o);
  Window w;
  Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler());
  client::insert_session(s);  // as the bridge does: the clipboard loop serves the registry's sessions
  s.start();
  const auto chatted = [&](const std::string& text) {
    return w.wait([text](const Window& w) {
      auto c = w.events_named("chat_client_mode");
      return !c.empty() && c.back()["text"] == text;
    });
  };
  const auto text_needed = [] { return client::clipboard_loop::CLIENT_CLIPBOARD_STATE().get().text_needed; };
  ASSERT_TRUE(chatted("off"));
  EXPECT_FALSE(text_needed());
  s.send(client::cmd::SendMessage{chat("seen")});
  ASSERT_TRUE(chatted("on"));
  EXPECT_TRUE(text_needed());
  s.close_and_join();
  client::remove_session(host.address(), client::DEFAULT_CONN);
  auto done = side->done.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The initial read's result goes to the session's io loop; a session whose
// loop is not running (ended, or never started) gets nothing, and the read
// says so where it was silent.
TEST_F(ControlMessagesTest, AnInitialClipboardReadForASessionWithoutItsLoopSaysSo) {
  testsupport::LogCapture logs;
  Session s = Session::add(client::make_client_context(), {"127.0.0.1:9", client::DEFAULT_CONN, "", false, {}, {}, ""});
  client::clipboard_loop::read_initial_clipboard(s, "1.4.0", "Linux");
  EXPECT_EQ(logs.count_starting("Failed to send initial clipboard result: "), 1);
}

TEST_F(ControlMessagesTest, PrivacyModeTurnedOnByOtherEndsTheSession) {
  HostOptions o;
  o.peer_info = one_display();
  o.after_login = [](Stream& s) -> Task<void> {
    (void)co_await vexo_common::stream::send(s, privacy(jqb::BackNotification::PrvOnByOther));
  };
  TestHost host(o);
  Window w;
  Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler());
  s.start();
  ASSERT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.events_named("msgbox"))
      if (e["text"] == "Someone turns on privacy mode, exit") return true;
    return false;
  }));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return s.connection_round().get().state == client::RoundState::Disconnected; },
      std::chrono::seconds(20)));
  s.close_and_join();
}
