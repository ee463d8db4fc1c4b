// Whole terminal sessions through the real host connection: the real
// listener, admission and key exchange, a terminal login, and shells
// (/bin/sh) on real pseudo-terminals; the peer is this test.
#include <gtest/gtest.h>

#include <span>

#include "connection_test_util.h"
#include "server/services/terminal_service.h"
#include "vexo_common/compress.h"

namespace servertest {
namespace {

namespace ts = server::terminal_service;

class TerminalSession : public ConnectionHostTest {
 protected:
  // A logged-in terminal peer.
  std::unique_ptr<TestPeer> login(const std::string& service_id, bool persistent, const std::string& my_id = "") {
    auto peer = std::make_unique<TestPeer>();
    EXPECT_TRUE(peer->connect(host().port()));
    peer->login(peer->read_challenge(), "Secret-1", [&](jqb::LoginRequest& lr) {
      lr.mutable_terminal()->set_service_id(service_id);
      if (persistent) lr.mutable_option()->set_terminal_persistent(jqb::OptionMessage::Yes);
      if (!my_id.empty()) lr.set_my_id(my_id);
    });
    auto res = peer->login_response();
    EXPECT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no answer");
    if (res) {
      EXPECT_TRUE(res->peer_info().features().terminal());
    }
    return peer;
  }
  static void act(TestPeer& peer, const std::function<void(jqb::TerminalAction&)>& fill) {
    jqb::Message m;
    fill(*m.mutable_terminal_action());
    peer.send(m);
  }
  static void open(TestPeer& peer, std::int32_t id, std::uint32_t rows = 24, std::uint32_t cols = 80) {
    act(peer, [&](auto& a) {
      a.mutable_open()->set_terminal_id(id);
      a.mutable_open()->set_rows(rows);
      a.mutable_open()->set_cols(cols);
    });
  }
  static void type(TestPeer& peer, std::int32_t id, const std::string& text) {
    act(peer, [&](auto& a) {
      a.mutable_data()->set_terminal_id(id);
      a.mutable_data()->set_data(text);
    });
  }
  static std::optional<jqb::TerminalResponse> response(TestPeer& peer,
                                                       const std::function<bool(const jqb::TerminalResponse&)>& pred) {
    auto m = peer.expect([&](const jqb::Message& r) { return r.has_terminal_response() && pred(r.terminal_response()); },
                         10000);
    if (!m) return std::nullopt;
    return m->terminal_response();
  }
  static std::optional<jqb::TerminalOpened> opened(TestPeer& peer) {
    auto r = response(peer, [](const auto& r) { return r.has_opened() || r.has_error(); });
    if (!r || !r->has_opened()) return std::nullopt;
    return r->opened();
  }
  // Output of terminal `id` until it holds `needle`.
  static std::string output_until(TestPeer& peer, std::int32_t id, const std::string& needle) {
    std::string out;
    while (out.find(needle) == std::string::npos) {
      auto r = response(peer, [&](const auto& r) { return r.has_data() && r.data().terminal_id() == id; });
      if (!r) break;
      const auto& d = r->data();
      if (d.compressed()) {
        auto raw = vexo_common::compress::decompress(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(d.data().data()), d.data().size()));
        out.append(raw.begin(), raw.end());
      } else {
        out += d.data();
      }
    }
    return out;
  }
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
};

TEST_F(TerminalSession, EchoResizeCloseAndExitCode) {
  auto peer = login("", false);
  open(*peer, 1);
  auto o = opened(*peer);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->service_id().rfind("ts_", 0), 0u);
  EXPECT_EQ(o->service_id().size(), 39u);
  type(*peer, 1, "echo hi-$((1+1))\n");
  EXPECT_NE(output_until(*peer, 1, "hi-2").find("hi-2"), std::string::npos);

  act(*peer, [](auto& a) {
    a.mutable_resize()->set_terminal_id(1);
    a.mutable_resize()->set_rows(30);
    a.mutable_resize()->set_cols(100);
  });
  type(*peer, 1, "echo size-$(stty size | tr ' ' x)\n");
  EXPECT_NE(output_until(*peer, 1, "size-30x100").find("size-30x100"), std::string::npos);

  act(*peer, [](auto& a) { a.mutable_close()->set_terminal_id(1); });
  auto closed = response(*peer, [](const auto& r) { return r.has_closed(); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->closed().exit_code(), -1);

  open(*peer, 2);
  ASSERT_TRUE(opened(*peer));
  type(*peer, 2, "exit 3\n");
  auto ended = response(*peer, [](const auto& r) { return r.has_closed(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->closed().terminal_id(), 2);
  EXPECT_EQ(ended->closed().exit_code(), 3);
}

TEST_F(TerminalSession, PersistentServiceSurvivesAReconnectAndReplays) {
  std::string service_id;
  {
    auto peer = login("", true);
    open(*peer, 5);
    auto o = opened(*peer);
    ASSERT_TRUE(o);
    service_id = o->service_id();
    type(*peer, 5, "echo before-$((2+2))\n");
    output_until(*peer, 5, "before-4");
    peer->kill();
  }
  // The shell keeps running while nobody is attached.
  auto again = login(service_id, true);
  open(*again, 9);
  auto o = opened(*again);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->service_id(), service_id);
  EXPECT_EQ(o->message(), "Reconnected to existing terminal with pending output");
  EXPECT_NE(output_until(*again, 9, "before-4").find("before-4"), std::string::npos);
  type(*again, 9, "echo after-$((3+3))\n");
  EXPECT_NE(output_until(*again, 9, "after-6").find("after-6"), std::string::npos);
  again->kill();
  ts::remove_service(service_id);
}

TEST_F(TerminalSession, NonPersistentServiceEndsWithItsConnectionAndShellsAreReaped) {
  std::string service_id;
  {
    auto peer = login("", false);
    open(*peer, 1);
    auto o = opened(*peer);
    ASSERT_TRUE(o);
    service_id = o->service_id();
    ASSERT_TRUE(ts::get_terminal_service(service_id));
    peer->kill();
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ts::session_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ts::get_terminal_service(service_id));
  EXPECT_EQ(ts::session_count(), 0u);
}

// A running service is joined again only by the peer whose shells it holds:
// another peer naming it is refused after a pause, and the shells go on.
TEST_F(TerminalSession, AnotherPeerNamingARunningServiceIsRefused) {
  auto owner = login("", true, "111111111");
  open(*owner, 1);
  auto mine = opened(*owner);
  ASSERT_TRUE(mine);

  TestPeer intruder;
  ASSERT_TRUE(intruder.connect(host().port()));
  intruder.login(intruder.read_challenge(), "Secret-1", [&](jqb::LoginRequest& lr) {
    lr.mutable_terminal()->set_service_id(mine->service_id());
    lr.set_my_id("222222222");
  });
  auto refused = intruder.login_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "Terminal service user mismatch detected.");
  EXPECT_FALSE(intruder.ended_within(200));
  host().clock->advance(1s);
  EXPECT_TRUE(intruder.ended_within(3000));
  EXPECT_TRUE(wait_logged("Terminal service user mismatch: ip="));

  type(*owner, 1, "echo still-$((40+2))\n");
  EXPECT_NE(output_until(*owner, 1, "still-42").find("still-42"), std::string::npos);
  owner->kill();
  // Its own peer joins it again.
  auto back = login(mine->service_id(), true, "111111111");
  EXPECT_TRUE(back->round_trip(1));
  ts::remove_service(mine->service_id());
}

}  // namespace
}  // namespace servertest
