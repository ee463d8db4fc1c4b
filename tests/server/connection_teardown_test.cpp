// The teardown of one connection record, driven directly: it runs once,
// tells the connection manager, and locks the screen only when no newer
// desktop session of the same peer session remains. Also the routing of the
// services' two senders into the inbox.
#include <gtest/gtest.h>

#include "connection_test_util.h"

namespace servertest {
namespace {

class ConnectionTeardown : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    cn::clear_registries_for_tests();
  }
  void TearDown() override {
    records_.clear();
    cn::clear_registries_for_tests();
    ServerEnvTest::TearDown();
  }

  // A record over one end of a loopback connection; the other end is kept.
  cn::Connection& make(std::int32_t id) {
    asio::ip::tcp::acceptor a(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    far_.emplace_back(io_);
    far_.back().connect(a.local_endpoint());
    asio::ip::tcp::socket near(io_);
    a.accept(near);
    auto addr = vexo_common::tcp::from_endpoint(near.remote_endpoint());
    cn::ConnectionDeps deps;
    deps.lock_screen = [this] { ++locks_; };
    records_.push_back(std::make_unique<cn::Connection>(vexo_common::tcp::wrap(std::move(near)), addr, id,
                                                        std::nullopt, std::nullopt, std::nullopt, std::move(deps)));
    auto& c = *records_.back();
    auto& login = cn::ConnectionTestAccess::login_request(c);
    login.set_my_id("peer");
    login.set_my_name("name");
    login.set_session_id(3);
    return c;
  }
  void close(cn::Connection& c, bool lock) { vexo_common::async_util::block_on(io_, c.on_close("bye", lock)); }
  static std::vector<std::string> cm_items(cn::Connection& c) {
    std::vector<std::string> out;
    while (auto d = c.to_cm().try_receive()) out.emplace_back(d->name());
    return out;
  }

  asio::io_context io_;
  std::vector<asio::ip::tcp::socket> far_;
  std::vector<std::unique_ptr<cn::Connection>> records_;
  int locks_ = 0;
};

TEST_F(ConnectionTeardown, RunsOnceAndTellsTheConnectionManager) {
  auto& c = make(5);
  close(c, true);
  close(c, true);
  EXPECT_EQ(count_logged("#5 Connection closed: bye"), 1);
  EXPECT_EQ(cm_items(c), std::vector<std::string>{"Close"});

  auto& d = make(6);
  cn::ConnectionTestAccess::chat_unanswered(d) = true;
  close(d, true);
  EXPECT_EQ(cm_items(d), std::vector<std::string>{"Disconnected"});
}

TEST_F(ConnectionTeardown, ScreenLocksOnlyAfterTheNewestDesktopSessionOfThePeer) {
  auto& older = make(5);
  auto& newer = make(9);
  for (auto* c : {&older, &newer}) {
    cn::ConnectionTestAccess::lock_after_session_end(*c) = true;
    cn::ConnectionTestAccess::keyboard(*c) = true;
    auto& a = cn::AUTHORIZED_CONNECTIONS();
    std::lock_guard lk(a.lock);
    a.value.push_back(cn::AuthorizedConnection{c->session_key(), {}, c->id(), cn::ConnType::Remote, false});
  }
  close(older, true);
  EXPECT_EQ(locks_, 0);  // 9 is newer and still there
  close(newer, true);
  EXPECT_EQ(locks_, 1);

  auto& no_lock = make(11);
  cn::ConnectionTestAccess::lock_after_session_end(no_lock) = true;
  cn::ConnectionTestAccess::keyboard(no_lock) = true;
  close(no_lock, false);
  EXPECT_EQ(locks_, 1);
}

TEST_F(ConnectionTeardown, CloseReasonToThePeerForgetsTheRecentSession) {
  auto& c = make(5);
  {
    auto& r = cn::RECENT_SESSIONS();
    std::lock_guard lk(r.lock);
    r.value[c.session_key()].last_activity = std::make_shared<cn::SharedInstant>();
  }
  vexo_common::async_util::block_on(io_, c.send_close_reason_no_retry(""));
  EXPECT_TRUE(cn::RECENT_SESSIONS().value.empty());
  // The peer reads the default reason.
  auto peer = vexo_common::tcp::wrap(std::move(far_[0]));
  auto frame = vexo_common::async_util::block_on(io_, peer.next());
  ASSERT_TRUE(frame && *frame);
  auto msg = base::protos::decode_message(std::string((*frame)->begin(), (*frame)->end()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->misc().close_reason(), "Closed manually by the peer");
}

TEST_F(ConnectionTeardown, CloseReasonsOfTheConnectionManager) {
  struct Case {
    ipc::Data item;
    bool goes_on;
    const char* reason;   // logged close reason; none when it goes on
    const char* to_peer;  // close reason the peer reads first; none when nothing is sent
  } cases[] = {
      {ipc::data::Close{}, false, "connection manager", "Closed manually by the peer"},
      {ipc::data::CmErr{"expected"}, true, nullptr, nullptr},
      {ipc::data::CmErr{"broken pipe"}, false, "connection manager error: broken pipe", nullptr},
      {ipc::data::CmWindowClosed{}, false, "connection manager window closed", nullptr},
  };
  std::int32_t id = 20;
  for (auto& c : cases) {
    auto& conn = make(++id);
    auto peer = vexo_common::tcp::wrap(std::move(far_.back()));
    const bool on = vexo_common::async_util::block_on(io_, conn.on_cm_data(c.item));
    EXPECT_EQ(on, c.goes_on) << id;
    EXPECT_EQ(conn.closed(), !c.goes_on) << id;
    if (c.reason) {
      EXPECT_TRUE(logged("#" + std::to_string(id) + " Connection closed: " + c.reason)) << c.reason;
    }
    auto frame = vexo_common::async_util::block_on(io_, vexo_common::async_util::run_with_timeout(200, peer.next()));
    if (c.to_peer) {
      ASSERT_TRUE(frame && *frame) << id;
      auto msg = base::protos::decode_message(std::string((*frame)->begin(), (*frame)->end()));
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->misc().close_reason(), c.to_peer);
    } else {
      EXPECT_TRUE(vexo_common::async_util::is_deadline_elapsed(frame)) << id;  // nothing sent
    }
  }
}

// The messages the inbox holds, as (video queue, message) in order.
std::vector<std::pair<bool, const jqb::Message*>> queued_messages(cn::Inbox& inbox) {
  std::vector<std::pair<bool, const jqb::Message*>> out;
  for (auto& e : inbox.drain()) {
    if (auto* m = std::get_if<cn::event::PeerMessage>(&e)) out.emplace_back(false, m->msg.get());
    if (auto* v = std::get_if<cn::event::PeerVideo>(&e)) out.emplace_back(true, v->msg.get());
  }
  return out;
}

TEST_F(ConnectionTeardown, QueueRoutingAndHandlesThatOutliveTheRecord) {
  auto& c = make(5);
  const server::ConnHandle h = c.handle();
  auto video = std::make_shared<jqb::Message>();
  video->mutable_video_frame();
  auto sw = std::make_shared<jqb::Message>();
  sw->mutable_misc()->mutable_switch_display();
  auto chat = std::make_shared<jqb::Message>();
  chat->mutable_misc()->mutable_chat_message();
  auto empty = std::make_shared<jqb::Message>();
  for (auto& m : {video, sw, chat, empty}) cn::enqueue_message_to_peer(h, m);
  // Two on each queue, shared rather than copied.
  using Queued = std::vector<std::pair<bool, const jqb::Message*>>;
  EXPECT_EQ(queued_messages(*c.inbox()),
            (Queued{{true, video.get()}, {true, sw.get()}, {false, chat.get()}, {false, empty.get()}}));

  const server::ConnHandle no_sender{5, nullptr};
  cn::enqueue_message_to_peer(no_sender, video);
  EXPECT_TRUE(c.inbox()->empty());

  records_.clear();
  cn::enqueue_message_to_peer(h, chat);  // the record is gone: a debug line, nothing else
  EXPECT_TRUE(logged("send failed because receiver is gone"));
}

}  // namespace
}  // namespace servertest
