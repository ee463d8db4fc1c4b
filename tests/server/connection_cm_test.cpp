// Approval by click: whole logins over loopback while a scripted connection
// manager serves the real "_cm" socket. The owner's answer there decides the
// login; an acceptance that answers no waiting login grants nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "cm_test_util.h"
#include "connection_test_util.h"

namespace servertest {
namespace {

namespace data = ipc::data;

class ClickApproval : public ConnectionHostTest {
 protected:
  void SetUp() override {
    ConnectionHostTest::SetUp();
    cfg::Config::set_option("approve-mode", "click");
  }
};

TEST_F(ClickApproval, OwnerDecidesInTheWindow) {
  enum class Decision { Accept, Close };
  for (const Decision decision : {Decision::Accept, Decision::Close}) {
    SCOPED_TRACE(decision == Decision::Accept ? "accept" : "close");
    ScriptedCm cm;
    ASSERT_TRUE(cm.listening());
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "");
    // The peer is told to wait for the owner's click.
    auto waiting = peer.login_response();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error(), "No Password Access");
    ASSERT_TRUE(cm.accept());
    auto login = cm.expect<data::Login>();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->peer_id, "987654321");
    EXPECT_FALSE(login->authorized);
    EXPECT_EQ(login->file_transfer_enabled, login->file);
    ASSERT_TRUE(peer.round_trip(1));
    if (decision == Decision::Accept) {
      ASSERT_TRUE(cm.send(data::Authorize{}));
      auto res = peer.login_response();
      ASSERT_TRUE(res);
      EXPECT_TRUE(res->has_peer_info()) << res->ShortDebugString();
      EXPECT_TRUE(peer.round_trip(2));
      // Chat both ways between the peer and the owner's window.
      jqb::Message chat;
      chat.mutable_misc()->mutable_chat_message()->set_text("hello owner");
      peer.send(chat);
      auto heard = cm.expect<data::ChatMessage>();
      ASSERT_TRUE(heard);
      EXPECT_EQ(heard->text, "hello owner");
      ASSERT_TRUE(cm.send(data::ChatMessage{"hello peer"}));
      auto answer = peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_chat_message(); });
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->misc().chat_message().text(), "hello peer");
    } else {
      ASSERT_TRUE(cm.send(data::Close{}));
      auto reason = peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_close_reason(); });
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->misc().close_reason(), "Closed manually by the peer");
      EXPECT_TRUE(peer.ended_within(5000));
      // The window hears the end of the session, then the link ends.
      EXPECT_TRUE(cm.expect<data::Close>());
    }
    host_.reset();
  }
}

// Finding the desktop user runs programs and waits for them; the link does
// that away from the connection, whose login answer does not wait for it.
TEST_F(ClickApproval, LinkStartDoesNotHoldUpTheLogin) {
  cfg::Config::set_option("approve-mode", "password");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  host().set_cm_nologin_shell([released] {
    released.wait();
    return false;
  });
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  release.set_value();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->has_peer_info()) << res->ShortDebugString();
}

// `Authorize` counts only while an announced login waits for the owner: not
// before any login, and never as a second logon response.
TEST_F(ClickApproval, AcceptanceWithoutWaitingLoginGrantsNothing) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash challenge = peer.read_challenge();
  host().last_inbox()->send(cn::event::FromCm{data::Authorize{}});
  ASSERT_TRUE(peer.round_trip(1));
  for (const auto& m : peer.skipped) EXPECT_FALSE(m.has_login_response()) << m.ShortDebugString();
  EXPECT_TRUE(wait_logged("Authorize from the connection manager ignored"));

  // Logged in by password (password mode), a later acceptance is ignored too.
  cfg::Config::set_option("approve-mode", "password");
  peer.skipped.clear();
  peer.login(challenge, "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->has_peer_info());
  log_->clear();
  host().last_inbox()->send(cn::event::FromCm{data::Authorize{}});
  ASSERT_TRUE(peer.round_trip(2));
  for (const auto& m : peer.skipped) EXPECT_FALSE(m.has_login_response()) << m.ShortDebugString();
  EXPECT_TRUE(wait_logged("Authorize from the connection manager ignored"));
}

// No connection manager can come up (a root host without a desktop user):
// a login only the owner could accept is refused with the reason instead of
// being left waiting, and one a password can open still opens with it.
TEST_F(ClickApproval, PeerIsToldWhenNoConnectionManagerCanStart) {
  // The host's links start no process: as root that is a desktop without a
  // user; otherwise a window that never listens, given up after 20 connects.
  const std::string why =
      ::geteuid() == 0 ? std::string(cn::CM_NO_DESKTOP_USER) : std::string("Failed to connect to connection manager");
  struct Case {
    const char* name;
    const char* approve_mode;
    const char* password;
    bool file_transfer = false;
  };
  const Case cases[] = {
      {"click only: refused with the reason", "click", ""},
      {"password possible: the password still opens it", "both", ""},
      {"logged in: the session goes on", "password", "Secret-1"},
      {"file transfer: every action needs the window, ended with the reason", "password", "Secret-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Config::set_option("approve-mode", c.approve_mode);
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    const jqb::Hash challenge = peer.read_challenge();
    peer.login(challenge, c.password, [&](jqb::LoginRequest& lr) {
      if (c.file_transfer) lr.mutable_file_transfer()->set_dir("/tmp");
    });
    constexpr std::uint64_t kGiveUp = 60000;
    if (std::string_view(c.approve_mode) == "click" || c.file_transfer) {
      auto reason =
          peer.expect([](const jqb::Message& m) { return m.has_misc() && m.misc().has_close_reason(); }, kGiveUp);
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->misc().close_reason(), std::string(cn::CM_UNAVAILABLE_PREFIX) + why);
      EXPECT_TRUE(peer.ended_within(5000));
    } else if (std::string_view(c.approve_mode) == "both") {
      // Nobody can accept it in the window, but the password still opens it.
      ASSERT_TRUE(wait_logged(std::string(cn::CM_LINK_ENDED_LOG) + why, std::chrono::seconds(60)));
      peer.login(challenge, "Secret-1");
      auto res = peer.login_response();
      ASSERT_TRUE(res);
      EXPECT_TRUE(res->has_peer_info()) << res->ShortDebugString();
    } else {
      // The picture and input need no window: the session goes on.
      auto res = peer.login_response();
      ASSERT_TRUE(res);
      ASSERT_TRUE(res->has_peer_info()) << res->ShortDebugString();
      peer.lift_frame_limit();
      ASSERT_TRUE(wait_logged("The session goes on without the connection manager: " + why, std::chrono::seconds(60)));
      EXPECT_TRUE(peer.round_trip(1));
    }
  }
}

// A logged-in session that goes on without the connection manager: the
// peer's chat and voice call, which only the owner's window could answer,
// get a refusal of the call and one note of why, not one per message.
TEST_F(ClickApproval, ChatAndVoiceCallWithoutConnectionManagerAreAnswered) {
  const std::string why =
      ::geteuid() == 0 ? std::string(cn::CM_NO_DESKTOP_USER) : std::string("Failed to connect to connection manager");
  cfg::Config::set_option("approve-mode", "password");
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->has_peer_info()) << res->ShortDebugString();
  peer.lift_frame_limit();
  ASSERT_TRUE(wait_logged("The session goes on without the connection manager: " + why, std::chrono::seconds(60)));

  const auto chat = [&](const std::string& text) {
    jqb::Message m;
    m.mutable_misc()->mutable_chat_message()->set_text(text);
    peer.send(m);
  };
  const auto is_box = [](const jqb::Message& m) { return m.has_message_box(); };
  chat("hello");
  auto box = peer.expect(is_box);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->message_box().msgtype(), "custom-nocancel-nook-hasclose");
  EXPECT_EQ(box->message_box().text(),
            std::string(cn::CM_UNAVAILABLE_PREFIX) + why + std::string(cn::CM_UNAVAILABLE_CHAT_NOTE));

  peer.skipped.clear();
  jqb::Message call;
  call.mutable_voice_call_request()->set_req_timestamp(1234);
  call.mutable_voice_call_request()->set_is_connect(true);
  peer.send(call);
  auto answer = peer.expect([](const jqb::Message& m) { return m.has_voice_call_response(); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->voice_call_response().accepted());
  EXPECT_EQ(answer->voice_call_response().req_timestamp(), 1234);
  chat("anyone?");
  ASSERT_TRUE(peer.round_trip(2));
  EXPECT_TRUE(std::none_of(peer.skipped.begin(), peer.skipped.end(), is_box));
  EXPECT_TRUE(peer.round_trip(3));  // the session still goes on
}

// A peer's chat flood stops at its connection: the window gets the burst,
// then a line per refill, each with the count of what was dropped before
// it; the drops after the last line reach it alone at the next tick. Every
// line is either passed on or counted.
TEST_F(ClickApproval, ChatFloodIsDroppedAtTheConnectionAndCounted) {
  cfg::Config::set_option("approve-mode", "password");
  ScriptedCm cm;
  ASSERT_TRUE(cm.listening());
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info());
  ASSERT_TRUE(cm.accept());
  ASSERT_TRUE(cm.expect<data::Login>());
  const auto chat = [&](const std::string& text) {
    jqb::Message m;
    m.mutable_misc()->mutable_chat_message()->set_text(text);
    peer.send(m);
  };
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) chat("line " + std::to_string(i));
  ASSERT_TRUE(peer.round_trip(1));
  for (int i = 0; i < server::features::kPeerChatBurst; ++i) {
    auto line = cm.expect<data::ChatMessage>();
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(line->text, "line " + std::to_string(i));
    EXPECT_FALSE(line->dropped);
  }
  host().clock->advance(server::features::kPeerChatRefill);
  chat("after a pause");
  auto next = cm.expect<data::ChatMessage>();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "after a pause");
  EXPECT_EQ(next->dropped, std::optional<std::uint64_t>(kFlood - server::features::kPeerChatBurst));
  chat("too soon");
  chat("too soon again");
  ASSERT_TRUE(peer.round_trip(2));
  host().clock->advance(std::chrono::seconds(1));
  auto count = cm.expect<data::ChatMessage>();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->text, "");
  EXPECT_EQ(count->dropped, std::optional<std::uint64_t>(2));
}

}  // namespace
}  // namespace servertest
