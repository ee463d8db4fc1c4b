// The core's client session reaching a real host server by its device ID
// alone, through the test rendezvous server on loopback: over the punched TCP
// path, over the local-network path, over the relay when the client or the
// host's side asks for one, and the texts a user sees when the ID is unknown
// or the peer is offline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "client/core/session.h"
#include "host_session_test.h"
#include "session_window.h"
#include "test_rendezvous_server.h"
#include "log_capture.h"
#include "test_support.h"
#include "turn_server.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace {

namespace cfg = vexo_common::config;
using client::Session;
using Srv = testsupport::TestRendezvousServer;
using RM = jqb::RendezvousMessage;

constexpr std::uint32_t kIdClientE2eWidth = 640, kIdClientE2eHeight = 480;

using Window = e2etest::SessionWindow;

class IdClient : public e2etest::HostSessionTest {
 protected:
  IdClient() : HostSessionTest("640x480x24") {}
  void SetUp() override { start_with({}); }

  // Starts the host with the test server's settings and `extra` options.
  void start_with(e2etest::RealHost::OptionList extra) {
    e2etest::RealHost::OptionList options{{"key", srv_.key()},
                                          {"custom-rendezvous-server", srv_.address()},
                                          {"relay-server", srv_.relay_address()}};
    options.insert(options.end(), extra.begin(), extra.end());
    if (!start_host(kPassword, options)) return;
    // The client uses the same rendezvous server.
    cfg::Config::set_option("custom-rendezvous-server", srv_.address());
    cfg::Config::set_option("key", srv_.key());
    // The host's ID once the server took its registration (the check asks
    // the server while it waits).
    ASSERT_TRUE(srv_.wait_for([&](const std::vector<Srv::Seen>& seen) {
      for (const auto& s : seen)
        if (s.msg.has_register_pk() && srv_.registration(s.msg.register_pk().id())) {
          id_ = s.msg.register_pk().id();
          return true;
        }
      return false;
    })) << host_.logs();
  }

  Session connect(const std::string& id, bool force_relay, const Window& w) {
    return open_session({id, client::DEFAULT_CONN, kPassword, force_relay, {}, {}, ""}, w.handler());
  }

  std::size_t host_listened() const {
    std::size_t n = 0;
    const std::string logs = host_.logs();
    for (auto p = logs.find("Server listening on: "); p != std::string::npos; p = logs.find("Server listening on: ", p + 1))
      ++n;
    return n;
  }

  // Freezes the host in the middle of a live session, as a peer that
  // vanishes without a word (no reset, no FIN); the session must end with
  // the box that reconnects, not as one the peer closed.
  void expect_frozen_host_reconnects(Session& s, const Window& w, testsupport::LogCapture& log) {
    // The boxes of the login ("Connected, waiting for image...") came before.
    const int shown = w.count("msgbox");
    host_.signal(SIGSTOP);
    struct Wake {
      e2etest::RealHost& host;
      ~Wake() { host.signal(SIGCONT); }
    } wake{host_};
    ASSERT_TRUE(w.wait([&](const Window& w) { return w.count_held("msgbox") > shown; }, std::chrono::seconds(90)))
        << w.dump();
    auto box = w.last("msgbox");
    EXPECT_EQ(box->at("type"), "restarting-show") << w.dump();
    EXPECT_EQ(box->at("title"), "Connecting...");
    EXPECT_EQ(box->at("text"), "Connection in progress. Please wait.");
    EXPECT_EQ(log.count_equal("Peer stopped answering, reconnecting"), 1);
    s.close_and_join();
  }

  static constexpr const char* kPassword = "Id-Client-Pass-3";
  Srv srv_;
  std::string id_;
};

TEST_F(IdClient, LogsInByIdAndShowsThePictureOverThePunchedAndLocalPathsAndTheRelay) {
  struct Case {
    const char* name;
    bool client_forces_relay;
    bool server_asks_relay;  // the host is asked for a relay in its punch request
    bool intranet;           // the host is asked for its local address
    const char* stream_type;
    bool direct;
  } cases[] = {
      // The direct paths first: a session that forced the relay keeps the
      // peer on the relay from then on.
      {"punched TCP", false, false, false, "TCP", true},
      {"local network", false, false, true, "TCP", true},
      {"relay forced by the client", true, false, false, "Relay", false},
      {"relay asked of the host", false, true, false, "Relay", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool punched = !c.client_forces_relay && !c.server_asks_relay && !c.intranet;
    // The host listens on the punched port only after it told the server
    // that it punched: the answer waits for its listener. On the local
    // network the host listens before it answers, and nothing waits.
    srv_.script([&](Srv::Script& s) {
      s.force_relay = c.server_asks_relay;
      s.intranet = c.intranet;
      s.hold_punch_hole_responses = punched;
    });
    const std::size_t local_addrs = srv_.seen(RM::kLocalAddr).size();
    const std::size_t listened = host_listened();
    const int relays = srv_.relays_joined();

    Window w;
    Session s = connect(id_, c.client_forces_relay, w);
    if (punched) {
      ASSERT_TRUE(testsupport::wait_until([&] { return host_listened() > listened; }, std::chrono::seconds(60)))
          << host_.logs();
      srv_.release_punch_hole_responses();
    }
    ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(60))) << w.dump() << host_.logs();
    auto ready = w.last("connection_ready");
    ASSERT_TRUE(ready) << w.dump();
    EXPECT_EQ(ready->at("stream_type"), c.stream_type);
    EXPECT_EQ(ready->at("direct"), c.direct ? "true" : "false");
    EXPECT_EQ(ready->at("secure"), "true");
    ASSERT_TRUE(w.last("peer_info")) << w.dump() << host_.logs();
    EXPECT_EQ(srv_.relays_joined(), relays + (c.direct ? 0 : 1));
    EXPECT_EQ(srv_.seen(RM::kLocalAddr).size(), local_addrs + (c.intranet ? 1 : 0));

    // As the session window does: ask for display 0 and a fresh picture
    // until one comes (a request while the host sets up may be dropped).
    const bool shown = e2etest::ask_until_picture(s, w, 30);
    ASSERT_TRUE(shown) << "no picture of display 0\n" << host_.logs();
    std::optional<client::RgbaSlot> pic;
    s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) { pic = slot; });
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, kIdClientE2eWidth);
    EXPECT_EQ(pic->height, kIdClientE2eHeight);
    s.close_and_join();
  }
}

TEST_F(IdClient, UnknownIdAndOfflinePeerReachTheWindowAsTheirTexts) {
  struct Case {
    const char* name;
    std::string id;
    std::optional<int> failure;
    const char* text;
  } cases[] = {
      {"unknown ID", "nobody-here", std::nullopt, "ID does not exist"},
      {"offline peer", id_, jqb::PunchHoleResponse::OFFLINE, "Remote desktop is offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.script([&](Srv::Script& s) { s.punch_failure = c.failure; });
    Window w;
    connect(c.id, false, w);
    ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox") || w.has("peer_info"); }, std::chrono::seconds(60))) << w.dump();
    auto box = w.last("msgbox");
    ASSERT_TRUE(box) << w.dump();
    EXPECT_EQ(box->at("type"), "error");
    EXPECT_EQ(box->at("title"), "Connection Error");
    EXPECT_EQ(box->at("text"), c.text);
    EXPECT_FALSE(w.last("connection_ready")) << w.dump();
  }
}

}  // namespace

namespace {

TEST_F(IdClient, TheLookupCarriesThePortTheUdpNatTestLearned) {
  cfg::LocalConfig::set_option("enable-udp-punch", "Y");
  Window w;
  connect(id_, false, w);
  // Two lookups race: the one beside the NAT test and a plain one.
  ASSERT_TRUE(srv_.wait_for_count(RM::kPunchHoleRequest, 2));
  // The port of the client's UDP socket as the server saw it (the test server
  // answers with the source port).
  std::set<int> nat_ports;
  for (const auto& s : srv_.seen(RM::kTestNatRequest))
    if (s.via == Srv::Via::Udp) nat_ports.insert(s.from.port());
  ASSERT_EQ(nat_ports.size(), 1u) << "one UDP socket, asked from";
  std::multiset<int> asked;
  for (const auto& s : srv_.seen(RM::kPunchHoleRequest)) asked.insert(s.msg.punch_hole_request().udp_port());
  EXPECT_EQ(asked, (std::multiset<int>{0, *nat_ports.begin()}));
}

}  // namespace

namespace {

// kcp: with the UDP punch on and the TCP leg off, the NAT test's port goes
// into the request, the host tells the server where it listens with three
// datagrams, and the session logs in and shows the picture over KCP.
TEST_F(IdClient, WithOnlyTheUdpLegTheSessionLogsInAndShowsThePictureOverKcp) {
  cfg::LocalConfig::set_option("enable-udp-punch", "Y");
  cfg::LocalConfig::set_option("enable-tcp-punch", "N");
  Window w;
  Session s = connect(id_, false, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(60)))
      << w.dump() << host_.logs();
  auto ready = w.last("connection_ready");
  ASSERT_TRUE(ready) << w.dump();
  EXPECT_EQ(ready->at("stream_type"), "UDP");
  EXPECT_EQ(ready->at("direct"), "true");
  ASSERT_TRUE(w.last("peer_info")) << w.dump() << host_.logs();
  EXPECT_EQ(srv_.relays_joined(), 0);
  ASSERT_TRUE(srv_.wait_for_count(RM::kPunchHoleSent, 3));
  for (const auto& sent : srv_.seen(RM::kPunchHoleSent)) EXPECT_EQ(sent.via, Srv::Via::Udp);
  const auto asked = srv_.seen(RM::kPunchHoleRequest);
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().msg.punch_hole_request().udp_port(), 0);

  ASSERT_TRUE(e2etest::ask_until_picture(s, w, 30)) << "no picture of display 0\n" << host_.logs();
  std::optional<client::RgbaSlot> pic;
  s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) { pic = slot; });
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, kIdClientE2eWidth);
  EXPECT_EQ(pic->height, kIdClientE2eHeight);
  s.close_and_join();
}

}  // namespace

namespace {

// A KCP leg has no reset to wait for: the host that stops answering is
// noticed from the leg's own keep-alives going unheard, long before the
// silence limit of the session, and the session reconnects.
TEST_F(IdClient, AFrozenHostOverKcpEndsTheSessionWithTheBoxThatReconnects) {
  cfg::LocalConfig::set_option("enable-udp-punch", "Y");
  cfg::LocalConfig::set_option("enable-tcp-punch", "N");
  testsupport::LogCapture log;
  Window w;
  Session s = connect(id_, false, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(60)))
      << w.dump() << host_.logs();
  ASSERT_EQ(w.last("connection_ready")->at("stream_type"), "UDP") << w.dump();
  ASSERT_TRUE(e2etest::ask_until_picture(s, w, 30)) << "no picture of display 0\n" << host_.logs();
  expect_frozen_host_reconnects(s, w, log);
}

}  // namespace

namespace {

// The WebRTC leg alone, through the test server and a TURN server on
// loopback (coturn), which the host's ICE server list always names. The
// relay server the host names is not there: only the channel can carry a
// session that must be relayed.
class IdClientWebRtc : public IdClient {
 protected:
  void SetUp() override {
    if (!testsupport::TurnServer::installed()) GTEST_SKIP() << "coturn's turnserver is not installed";
    turn_.emplace(turn_dir_.path());
    ASSERT_TRUE(turn_->ok());
    start_with({{"ice-servers", turn_->ice_servers(true)},
                {"relay-server", "127.0.0.1:" + std::to_string(testsupport::free_tcp_port())}});
    if (IsSkipped() || HasFailure()) return;
    cfg::LocalConfig::set_option("enable-webrtc", "Y");
    cfg::LocalConfig::set_option("enable-tcp-punch", "N");
  }

  // The candidates the server passed: the client's name the host's ID, the
  // host's name the client's address.
  std::pair<std::size_t, std::size_t> candidates_passed() const {
    std::size_t from_client = 0, from_host = 0;
    for (const auto& s : srv_.seen(RM::kIceCandidate)) {
      const auto& ic = s.msg.ice_candidate();
      if (ic.socket_addr().empty() && ic.id() == id_) ++from_client;
      if (!ic.socket_addr().empty()) ++from_host;
    }
    return {from_client, from_host};
  }

  // What this process (the client) logged, for failure messages.
  std::string client_logs() const {
    std::string out;
    for (const auto& r : client_log_.records()) out += r.target + ": " + r.message + "\n";
    return out;
  }

  testsupport::TempDir turn_dir_{"nv-e2e-turn"};
  std::optional<testsupport::TurnServer> turn_;
  testsupport::LogCapture client_log_;
};

TEST_F(IdClientWebRtc, LogsInAndShowsThePictureOverTheDataChannel) {
  struct Case {
    const char* name;
    bool force_relay;
    bool relayed;  // the candidate pair runs through the TURN server
  } cases[] = {
      {"direct pair", false, false},
      {"relay forced", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Config::set_option("ice-servers", turn_->ice_servers(c.force_relay));
    const std::size_t offers = srv_.seen(RM::kPunchHoleRequest).size();
    const std::size_t turn_log = turn_->log().size();

    Window w;
    Session s = connect(id_, c.force_relay, w);
    ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(90)))
        << w.dump() << host_.logs();
    auto ready = w.last("connection_ready");
    ASSERT_TRUE(ready) << w.dump() << host_.logs();
    // Loopback's pair may be IPv6 (::1), which the label names.
    const std::string type = ready->at("stream_type");
    EXPECT_TRUE(type == "WebRTC" || type == "WebRTC/IPv6") << type;
    EXPECT_EQ(ready->at("direct"), c.relayed ? "false" : "true");
    EXPECT_EQ(ready->at("secure"), "true");
    ASSERT_TRUE(w.last("peer_info")) << w.dump() << host_.logs();

    // The offer went out with the request, the answer came back, and
    // candidates passed the server both ways.
    const auto asked = srv_.seen(RM::kPunchHoleRequest);
    ASSERT_GT(asked.size(), offers);
    EXPECT_EQ(asked.back().msg.punch_hole_request().webrtc_sdp_offer().rfind("webrtc://", 0), 0u);
    EXPECT_EQ(asked.back().msg.punch_hole_request().force_relay(), c.force_relay);
    const auto answered = c.force_relay ? srv_.seen(RM::kRelayResponse) : srv_.seen(RM::kPunchHoleSent);
    ASSERT_FALSE(answered.empty());
    const std::string answer = c.force_relay ? answered.back().msg.relay_response().webrtc_sdp_answer()
                                             : answered.back().msg.punch_hole_sent().webrtc_sdp_answer();
    EXPECT_EQ(answer.rfind("webrtc://", 0), 0u);
    auto [from_client, from_host] = candidates_passed();
    EXPECT_GT(from_client, 0u);
    EXPECT_GT(from_host, 0u);
    if (c.relayed) {
      EXPECT_EQ(srv_.relays_joined(), 0);
      EXPECT_NE(turn_->log().substr(turn_log).find("ALLOCATE"), std::string::npos) << turn_->log();
    }

    ASSERT_TRUE(e2etest::ask_until_picture(s, w, 30)) << "no picture of display 0\n"
                                                      << host_.logs() << "client:\n" << client_logs();
    std::optional<client::RgbaSlot> pic;
    s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) { pic = slot; });
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, kIdClientE2eWidth);
    EXPECT_EQ(pic->height, kIdClientE2eHeight);
    s.close_and_join();
  }
}

TEST_F(IdClient, AForcedRelayWithoutTurnOffersNoWebRtc) {
  cfg::LocalConfig::set_option("enable-webrtc", "Y");
  cfg::Config::set_option("ice-servers", "stun:127.0.0.1:9");
  Window w;
  Session s = connect(id_, true, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(60)))
      << w.dump() << host_.logs();
  auto ready = w.last("connection_ready");
  ASSERT_TRUE(ready) << w.dump();
  EXPECT_EQ(ready->at("stream_type"), "Relay");
  const auto asked = srv_.seen(RM::kPunchHoleRequest);
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.back().msg.punch_hole_request().webrtc_sdp_offer().empty());
  EXPECT_TRUE(srv_.seen(RM::kIceCandidate).empty());
  s.close_and_join();
}

}  // namespace

namespace {

// A WebRTC peer that vanishes sends no reset: the heartbeat going quiet ends
// the session with the box that reconnects, not with "Reset by the peer".
TEST_F(IdClientWebRtc, AFrozenHostEndsTheSessionWithTheBoxThatReconnects) {
  cfg::Config::set_option("ice-servers", turn_->ice_servers(false));
  Window w;
  Session s = connect(id_, false, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(90)))
      << w.dump() << host_.logs();
  const std::string type = w.last("connection_ready")->at("stream_type");
  ASSERT_TRUE(type == "WebRTC" || type == "WebRTC/IPv6") << w.dump() << host_.logs();
  ASSERT_TRUE(e2etest::ask_until_picture(s, w, 30)) << "no picture of display 0\n"
                                                    << host_.logs() << "client:\n" << client_logs();
  expect_frozen_host_reconnects(s, w, client_log_);
}

}  // namespace
