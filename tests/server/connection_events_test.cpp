// A host connection driven through its inbox: the test posts typed events
// (as the services, the timers and the rest of the host do) into the inbox
// of a connection that the real admission and key exchange started, and a
// real loopback peer reads what the connection makes of them. Time is the
// host's manual clock; nothing here waits for it.
#include <gtest/gtest.h>

#include <thread>

#include "connection_test_util.h"

namespace servertest {
namespace {

class ConnectionEvents : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    cn::clear_registries_for_tests();
    ASSERT_TRUE(cfg::Config::set_permanent_password("Secret-1"));
  }
  void TearDown() override {
    host_.reset();
    cn::clear_registries_for_tests();
    ServerEnvTest::TearDown();
  }

  TestHost& host() {
    if (!host_) host_ = std::make_unique<TestHost>();
    return *host_;
  }
  // Connects `peer` and reads the challenge; the inbox of its connection.
  std::shared_ptr<cn::Inbox> connect(TestPeer& peer, jqb::Hash* hash = nullptr) {
    EXPECT_TRUE(peer.connect(host().port()));
    const jqb::Hash h = peer.read_challenge();
    if (hash) *hash = h;
    return host().last_inbox();
  }
  // A camera-view session (no desktop services, no displays), logged in.
  std::shared_ptr<cn::Inbox> logged_in(TestPeer& peer) {
    jqb::Hash hash;
    auto inbox = connect(peer, &hash);
    peer.login(hash, "Secret-1", [](jqb::LoginRequest& lr) { lr.mutable_view_camera(); });
    auto res = peer.login_response();
    EXPECT_TRUE(res && res->has_peer_info());
    EXPECT_TRUE(peer.round_trip(1));
    return inbox;
  }

  cn::event::PeerMessage chat(const std::string& text) {
    auto msg = std::make_shared<jqb::Message>();
    msg->mutable_misc()->mutable_chat_message()->set_text(text);
    return {host().clock->now(), std::move(msg)};
  }
  cn::event::PeerVideo video_frame(std::int32_t display) {
    auto msg = std::make_shared<jqb::Message>();
    msg->mutable_video_frame()->set_display(display);
    return {host().clock->now(), std::move(msg)};
  }

  static bool is_chat(const jqb::Message& m) { return m.has_misc() && m.misc().has_chat_message(); }
  static bool is_chat_or_video(const jqb::Message& m) { return is_chat(m) || m.has_video_frame(); }
  static bool is_close_reason(const jqb::Message& m) { return m.has_misc() && m.misc().has_close_reason(); }

  std::unique_ptr<TestHost> host_;
};

TEST_F(ConnectionEvents, PeerAndVideoMessagesReachThePeerInTheOrderPosted) {
  TestPeer peer;
  auto inbox = logged_in(peer);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->send(chat("first")), vexo_common::SendResult::Sent);
  ASSERT_EQ(inbox->send(video_frame(2)), vexo_common::SendResult::Sent);
  ASSERT_EQ(inbox->send(chat("last")), vexo_common::SendResult::Sent);

  auto a = peer.expect(is_chat_or_video);
  auto b = peer.expect(is_chat_or_video);
  auto c = peer.expect(is_chat_or_video);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->misc().chat_message().text(), "first");
  ASSERT_TRUE(b->has_video_frame());
  EXPECT_EQ(b->video_frame().display(), 2);
  EXPECT_EQ(c->misc().chat_message().text(), "last");
}

TEST_F(ConnectionEvents, CloseRequestDeliversWhatCameBeforeItEndsWithItsReasonAndRefusesWhatComesAfter) {
  TestPeer peer;
  auto inbox = logged_in(peer);
  ASSERT_TRUE(inbox);
  inbox->send(chat("before the close"));
  inbox->send(cn::event::CloseRequest{"maintenance"});

  auto before = peer.expect(is_chat);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->misc().chat_message().text(), "before the close");
  auto reason = peer.expect(is_close_reason);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->misc().close_reason(), "maintenance");
  EXPECT_TRUE(peer.ended_within(3000));
  EXPECT_TRUE(wait_logged("Connection closed: maintenance"));
  EXPECT_TRUE(wait_logged("connection loop exited"));

  // The session is over: the inbox refuses, and a service's sender only logs.
  EXPECT_TRUE(testsupport::wait_until([&] { return inbox->closed(); }));
  EXPECT_EQ(inbox->send(chat("too late")), vexo_common::SendResult::Closed);
  EXPECT_TRUE(inbox->empty());
}

TEST_F(ConnectionEvents, LoginTimeLimitEndsOnlyASessionThatHasNotLoggedIn) {
  {
    TestPeer waiting;
    auto inbox = connect(waiting);
    ASSERT_TRUE(inbox);
    inbox->send(cn::event::LoginTimeLimit{});
    EXPECT_TRUE(waiting.ended_within(3000));
    EXPECT_TRUE(wait_logged("Connection closed: Timeout"));
  }
  TestPeer peer;
  auto inbox = logged_in(peer);
  ASSERT_TRUE(inbox);
  inbox->send(cn::event::LoginTimeLimit{});
  EXPECT_TRUE(peer.round_trip(2));
  EXPECT_EQ(count_logged("Connection closed:"), 1);
}

TEST_F(ConnectionEvents, EvictionOfThePendingConnectionEndsIt) {
  TestPeer peer;
  ASSERT_TRUE(connect(peer));
  // The pending connection is the oldest entry; filling the list and asking
  // for one more makes it give way to that one.
  std::vector<server::UnauthenticatedGuard> fillers;
  for (int i = 0; i < static_cast<int>(server::MAX_UNAUTHENTICATED_TOTAL); ++i) {
    const auto addr = vexo_common::SocketAddr::v4(
        {10, 1, static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i)}, 1000);
    auto g = server::admit_unauthenticated(5000 + i, addr);
    if (g) fillers.push_back(std::move(*g));
  }
  EXPECT_EQ(fillers.size(), server::MAX_UNAUTHENTICATED_TOTAL);
  EXPECT_TRUE(peer.ended_within(3000));
  EXPECT_TRUE(wait_logged("Connection closed: Timeout"));
}

TEST_F(ConnectionEvents, EventsAndBufferedFramesAreBothHandled) {
  TestPeer peer;
  auto inbox = logged_in(peer);
  ASSERT_TRUE(inbox);
  constexpr int kProbes = 20;
  {
    // While the host's thread is held, the peer's probes pile up in the
    // connection's socket and an event waits in its inbox: the next read
    // takes several frames at once, and the frames after the first are
    // handed out of the read buffer without waiting.
    auto hold = host().hold();
    for (int i = 0; i < kProbes; ++i) {
      jqb::Message probe;
      probe.mutable_test_delay()->set_time(100 + i);
      probe.mutable_test_delay()->set_from_client(true);
      peer.send(probe);
    }
    inbox->send(chat("while frames wait"));
  }
  std::vector<std::int64_t> echoed;
  bool chat_seen = false;
  while (static_cast<int>(echoed.size()) < kProbes || !chat_seen) {
    auto m = peer.expect([](const jqb::Message& r) {
      return is_chat(r) || (r.has_test_delay() && r.test_delay().from_client());
    });
    ASSERT_TRUE(m) << echoed.size() << " echoes, chat " << chat_seen;
    if (is_chat(*m)) {
      EXPECT_EQ(m->misc().chat_message().text(), "while frames wait");
      chat_seen = true;
    } else {
      echoed.push_back(m->test_delay().time());
    }
  }
  for (int i = 0; i < kProbes; ++i) EXPECT_EQ(echoed[static_cast<std::size_t>(i)], 100 + i);
}

TEST_F(ConnectionEvents, EventsThatCutTheWaitForAFrameShortLoseNoFrameAndNoEvent) {
  // The loop waits on the stream alone; every event cuts that wait short,
  // often while a frame is arriving. Events and frames race here from two
  // threads; each must come through once, in its own order.
  TestPeer peer;
  auto inbox = logged_in(peer);
  ASSERT_TRUE(inbox);
  constexpr int kEach = 200;
  std::thread poster([&] {
    for (int i = 0; i < kEach; ++i) inbox->send(chat(std::to_string(i)));
  });
  for (int i = 0; i < kEach; ++i) {
    jqb::Message probe;
    probe.mutable_test_delay()->set_time(1000 + i);
    probe.mutable_test_delay()->set_from_client(true);
    peer.send(probe);
  }
  poster.join();
  int chats = 0, echoes = 0;
  while (chats < kEach || echoes < kEach) {
    auto m = peer.expect([](const jqb::Message& r) {
      return is_chat(r) || (r.has_test_delay() && r.test_delay().from_client());
    });
    ASSERT_TRUE(m) << echoes << " echoes, " << chats << " chats";
    if (is_chat(*m)) {
      ASSERT_EQ(m->misc().chat_message().text(), std::to_string(chats));
      ++chats;
    } else {
      ASSERT_EQ(m->test_delay().time(), 1000 + echoes);
      ++echoes;
    }
  }
}

}  // namespace
}  // namespace servertest
