// The WebRTC transport: the signalling texts and fragments as tables, and
// real webrtcbin peers on loopback (host candidates only; "ice-servers"
// unset, so no STUN or TURN server is asked).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <openssl/crypto.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "config_test_fixture.h"
#include "turn_server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/webrtc/fragments.h"
#include "vexo_common/webrtc/signalling.h"
#include "vexo_common/webrtc/webrtc_stream.h"
#include "vexo_common/webrtc/webrtcbin.h"

namespace {

using namespace vexo_common::webrtc;
namespace bin = vexo_common::webrtc::bin;
using vexo_common::ErrorKind;
using vexo_common::Task;
namespace asio = boost::asio;

// GStreamer's DTLS threads outlive the tests and may still use OpenSSL when
// this program returns from main; OpenSSL's own clean-up at exit then frees
// what they use, and the program crashed now and then at its end. The
// product's processes end by quick_exit, which skips that clean-up; here it
// is left out from the first use on.
[[maybe_unused]] const bool kNoOpensslCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

const std::string kDefaultStun = std::string("stun:") + vexo_common::config::RENDEZVOUS_SERVERS[0] + ":3478";

TEST(IceServerList, ItemsAndTheirDefaults) {
  struct Case {
    const char* option;
    std::vector<IceServer> want;
  };
  const Case cases[] = {
      {"", {{kDefaultStun, "", ""}}},
      {"stun:192.0.2.1", {{"stun:192.0.2.1:3478", "", ""}}},
      {"STUN:192.0.2.1", {{"stun:192.0.2.1:3478", "", ""}}},
      {" stun:192.0.2.1:3479 , turn:192.0.2.2:3478 ", {{"stun:192.0.2.1:3479", "", ""}}},
      {"turn://us%40r:p%3Ass@192.0.2.2:5349", {{kDefaultStun, "", ""}, {"turn:192.0.2.2:5349", "us@r", "p:ss"}}},
      {"turn://u:50%off@192.0.2.2:5349", {{kDefaultStun, "", ""}, {"turn:192.0.2.2:5349", "u", "50%off"}}},
      {"turn://user@192.0.2.2:5349", {{kDefaultStun, "", ""}}},
      {"stun:[2001:db8::1]", {{"stun:[2001:db8::1]:3478", "", ""}}},
      {"stun:[2001:db8::1]:70000", {{"stun:[2001:db8::1]:3478", "", ""}}},
      {"stun:2001:db8::1", {{kDefaultStun, "", ""}}},
      {"stun:192.0.2.1:70000,stun:192.0.2.1:", {{kDefaultStun, "", ""}}},
      {"sip:192.0.2.1", {{kDefaultStun, "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ice_servers(c.option), c.want) << c.option;
}

TEST(IceServerList, WarningsNeverCarryPathCredentials) {
  testsupport::LogCapture log;
  (void)parse_ice_servers("turn:user:secret@192.0.2.2:3478,stun:192.0.2.1:x,turn:192.0.2.2");
  const auto recs = log.records();
  std::vector<std::string> lines;
  for (const auto& r : recs) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Ignoring ICE server 192.0.2.2:3478: bracket IPv6 literals as [addr]:port",
                       "Ignoring ICE server 192.0.2.1:x: invalid port",
                       "Ignoring TURN server without credentials: turn:192.0.2.2:3478 (use turn://user:pass@host:port)",
                   }));
}

TEST(Endpoint, WritesWithoutCandidatesAndReadsOnlyTheCanonicalForm) {
  const std::string sdp = "v=0\r\na=candidate:1 1 UDP 1 1.2.3.4 5 typ host\na=fingerprint:sha-256 AA\r\n"
                          "m=application 9 x\r\na=end-of-candidates\r\na=mid:0";
  const std::string all = to_webrtc_endpoint({SdpType::Offer, sdp}, false, false);
  auto json = decode_webrtc_endpoint(all);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"ice_policy":"all","sdp":"v=0\r\na=fingerprint:sha-256 AA\r\nm=application 9 x\r\na=mid:0\r\n","type":"offer"})");
  EXPECT_TRUE(offer_accepts_all_candidates(all));
  const std::string relay = to_webrtc_endpoint({SdpType::Answer, "v=0"}, true, false);
  EXPECT_EQ(*decode_webrtc_endpoint(relay), R"({"sdp":"v=0\r\n","type":"answer"})");
  EXPECT_FALSE(offer_accepts_all_candidates(relay));
  auto d = read_description(*json);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, SdpType::Offer);

  EXPECT_EQ(*decode_webrtc_endpoint("webrtc://"), "");
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {{"webrtc:/eyJ9", "Invalid WebRTC endpoint format"},
                     {"WEBRTC://eyJ9", "Invalid WebRTC endpoint format"},
                     {"webrtc://eyJ", "Failed to decode Base64 SDP"},
                     {"webrtc://ey!9", "Failed to decode Base64 SDP"},
                     {"webrtc://eyJ9\n", "Failed to decode Base64 SDP"},
                     {"webrtc:///w==", "Failed to convert decoded bytes to UTF-8"}};
  for (const auto& b : bad) {
    auto r = decode_webrtc_endpoint(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.err().text, b.error);
    EXPECT_TRUE(r.is(ErrorKind::InvalidInput));
  }
  EXPECT_FALSE(read_description(""));
  EXPECT_FALSE(read_description(R"({"sdp":"v=0","type":"Offer"})"));
  EXPECT_FALSE(read_description(R"({"type":"offer"})"));
}

TEST(Endpoint, TheHeartbeatIsAnnouncedByItsOwnMemberOnly) {
  // Written last, after what every reader reads.
  const std::string beat = to_webrtc_endpoint({SdpType::Offer, "v=0"}, false, true);
  const auto json = decode_webrtc_endpoint(beat);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"ice_policy":"all","sdp":"v=0\r\n","type":"offer","heartbeat":1})");
  EXPECT_TRUE(read_description(*json));
  EXPECT_TRUE(offer_accepts_all_candidates(beat));
  struct Case {
    const char* json;
    bool announced;
  };
  const Case cases[] = {
      {R"({"sdp":"v=0","type":"answer","heartbeat":1})", true},
      {R"({"heartbeat":1,"sdp":"v=0","type":"answer"})", true},
      {R"({"sdp":"v=0","type":"answer"})", false},
      {R"({"sdp":"v=0","type":"answer","heartbeat":true})", false},
      {R"({"sdp":"v=0","type":"answer","heartbeat":"1"})", false},
      {R"({"sdp":"v=0","type":"answer","heartbeat":2})", false},
      {R"({"sdp":"v=0","type":"answer","heartbeat":1.5})", false},
      {R"([{"heartbeat":1}])", false},
      {R"({"heartbeat":1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(announces_heartbeat(c.json), c.announced) << c.json;
}

TEST(Fingerprint, SessionLevelThenApplicationSections) {
  struct Case {
    const char* sdp;
    const char* want;  // nullptr: not found
  };
  const Case cases[] = {
      {"v=0\r\na=fingerprint:sha-256 S\r\nm=application 9 x\r\na=fingerprint:sha-256 M\r\n", "sha-256 S"},
      {"v=0\r\na=fingerprint\r\na=fingerprint:sha-256 S2\r\nm=application 9 x\r\na=fingerprint:sha-256 M\r\n",
       "sha-256 M"},
      {"v=0\r\nm=video 9 x\r\na=fingerprint:sha-256 V\r\nm=application 9 x\r\na=fingerprint:sha-256 M\r\n",
       "sha-256 M"},
      {"v=0\r\nm=audio 9 x\r\na=fingerprint:sha-256 A\r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = fingerprint_from_sdp(c.sdp);
    if (c.want) {
      ASSERT_TRUE(r) << c.sdp;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.err().text, "SDP fingerprint attribute not found");
    }
  }
  EXPECT_FALSE(fingerprint_from_sdp("not sdp"));
}

TEST(Candidates, TextsBothWaysAndTheRelayedPair) {
  EXPECT_EQ(candidate_to_json("candidate:1 1 UDP 2015363327 127.0.0.1 43555 typ host"),
            R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 43555 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_EQ(*candidate_from_json(R"({"candidate":"candidate:x"})"), "candidate:x");
  EXPECT_FALSE(candidate_from_json("{}"));
  EXPECT_FALSE(candidate_from_json("[1]"));
  EXPECT_TRUE(pair_text_is_relayed("(local) udp relay 1.2.3.4:5 <-> (remote) udp host 6.7.8.9:10"));
  EXPECT_TRUE(pair_text_is_relayed("(local) udp host 1.2.3.4:5 <-> (remote) udp relay 6.7.8.9:10"));
  EXPECT_FALSE(pair_text_is_relayed("(local) udp srflx 1.2.3.4:5 <-> (remote) udp host 6.7.8.9:10"));
  // Only the remote side's address decides whether the link is shown as IPv6.
  for (const auto& [pair, ipv6] : std::vector<std::pair<std::string, bool>>{
           {"(local) udp host 1.2.3.4:5 <-> (remote) udp host 2001:db8::7:10", true},
           {"(local) udp host ::1:5 <-> (remote) udp host ::1:10", true},
           {"(local) udp host ::1:5 <-> (remote) udp host 6.7.8.9:10", false},
           {"(local) udp host 1.2.3.4:5 <-> (remote) udp host", false},
           {"(local) udp host 2001:db8::1:5", false},
       })
    EXPECT_EQ(pair_text_remote_is_ipv6(pair), ipv6) << pair;
}

// The values the streams read and set for webrtcbin's enumerations are the
// ones the installed element registers under the same names, and its offer
// reads as SDP through the layer's description.
TEST(Webrtcbin, EnumerationValuesAreTheElementsOwn) {
  ASSERT_TRUE(WEBRTC_RUNTIME());
  // The element registers its types with its class, the channel's with the
  // first channel and the description's with the first description.
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* element = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_TRUE(element);
  gst_bin_add(GST_BIN(pipeline), element);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GObject* channel = nullptr;
  g_signal_emit_by_name(element, "create-data-channel", "check", nullptr, &channel);
  ASSERT_TRUE(channel);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(element, "create-offer", nullptr, promise);
  ASSERT_EQ(gst_promise_wait(promise), GST_PROMISE_RESULT_REPLIED);
  const auto offer = bin::reply_description_text(gst_promise_get_reply(promise), "offer");
  gst_promise_unref(promise);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->rfind("v=0\r\n", 0), 0u) << *offer;
  EXPECT_NE(offer->find("m=application "), std::string::npos) << *offer;
  // The description the layer builds is the one the element takes.
  EXPECT_FALSE(bin::description_property_text(element, "pending-local-description"));
  GstSDPMessage* sdp = nullptr;
  ASSERT_EQ(gst_sdp_message_new_from_text(offer->c_str(), &sdp), GST_SDP_OK);
  bin::SessionDescription desc{bin::DescriptionType::Offer, sdp};
  promise = gst_promise_new();
  g_signal_emit_by_name(element, "set-local-description", &desc, promise);
  ASSERT_EQ(gst_promise_wait(promise), GST_PROMISE_RESULT_REPLIED);
  gst_promise_unref(promise);
  gst_sdp_message_free(sdp);
  // (with the candidates gathered meanwhile after it)
  const auto pending = bin::description_property_text(element, "pending-local-description");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->rfind(*offer, 0), 0u) << *pending;

  struct Case {
    const char* type;
    const char* nick;
    gint value;
  };
  const Case cases[] = {
      {bin::kChannelStateType, "connecting", static_cast<gint>(bin::ChannelState::Connecting)},
      {bin::kChannelStateType, "open", static_cast<gint>(bin::ChannelState::Open)},
      {bin::kChannelStateType, "closing", static_cast<gint>(bin::ChannelState::Closing)},
      {bin::kChannelStateType, "closed", static_cast<gint>(bin::ChannelState::Closed)},
      {bin::kGatheringStateType, "new", static_cast<gint>(bin::GatheringState::New)},
      {bin::kGatheringStateType, "gathering", static_cast<gint>(bin::GatheringState::Gathering)},
      {bin::kGatheringStateType, "complete", static_cast<gint>(bin::GatheringState::Complete)},
      {bin::kPeerStateType, "new", static_cast<gint>(bin::PeerState::New)},
      {bin::kPeerStateType, "connecting", static_cast<gint>(bin::PeerState::Connecting)},
      {bin::kPeerStateType, "connected", static_cast<gint>(bin::PeerState::Connected)},
      {bin::kPeerStateType, "disconnected", static_cast<gint>(bin::PeerState::Disconnected)},
      {bin::kPeerStateType, "failed", static_cast<gint>(bin::PeerState::Failed)},
      {bin::kPeerStateType, "closed", static_cast<gint>(bin::PeerState::Closed)},
      {bin::kBundlePolicyType, "none", static_cast<gint>(bin::BundlePolicy::None)},
      {bin::kBundlePolicyType, "balanced", static_cast<gint>(bin::BundlePolicy::Balanced)},
      {bin::kBundlePolicyType, "max-compat", static_cast<gint>(bin::BundlePolicy::MaxCompat)},
      {bin::kBundlePolicyType, "max-bundle", static_cast<gint>(bin::BundlePolicy::MaxBundle)},
      {bin::kIceTransportPolicyType, "all", static_cast<gint>(bin::IceTransportPolicy::All)},
      {bin::kIceTransportPolicyType, "relay", static_cast<gint>(bin::IceTransportPolicy::Relay)},
      {bin::kDescriptionTypeType, "offer", static_cast<gint>(bin::DescriptionType::Offer)},
      {bin::kDescriptionTypeType, "pranswer", static_cast<gint>(bin::DescriptionType::Pranswer)},
      {bin::kDescriptionTypeType, "answer", static_cast<gint>(bin::DescriptionType::Answer)},
      {bin::kDescriptionTypeType, "rollback", static_cast<gint>(bin::DescriptionType::Rollback)},
  };
  for (const auto& c : cases) {
    const GType t = g_type_from_name(c.type);
    ASSERT_NE(t, G_TYPE_INVALID) << c.type;
    auto* k = static_cast<GEnumClass*>(g_type_class_ref(t));
    const GEnumValue* v = g_enum_get_value_by_nick(k, c.nick);
    EXPECT_TRUE(v && v->value == c.value) << c.type << " " << c.nick;
    g_type_class_unref(k);
  }
  EXPECT_NE(g_type_from_name(bin::kDescriptionBoxedType), G_TYPE_INVALID);

  g_object_unref(channel);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST(Fragments, SizesHeadersAndJoining) {
  struct Case {
    std::size_t len;
    std::vector<std::pair<std::uint8_t, std::size_t>> frags;  // header, payload size
  };
  const Case cases[] = {{0, {{0, 0}}},
                        {1, {{0, 1}}},
                        {60000, {{0, 60000}}},
                        {60001, {{1, 60000}, {0, 1}}},
                        {120000, {{1, 60000}, {0, 60000}}}};
  for (const auto& c : cases) {
    Bytes msg(c.len);
    for (std::size_t i = 0; i < c.len; ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(fragment_count(c.len), c.frags.size()) << c.len;
    Reassembler r;
    std::optional<Bytes> out;
    for (std::size_t i = 0; i < c.frags.size(); ++i) {
      Bytes f = make_fragment(msg, i);
      EXPECT_EQ(f[0], c.frags[i].first);
      EXPECT_EQ(f.size() - 1, c.frags[i].second);
      auto step = r.feed(std::move(f), kMaxMessageSize);
      ASSERT_TRUE(step);
      EXPECT_EQ(step->has_value(), i + 1 == c.frags.size());
      if (*step) out = std::move(**step);
    }
    EXPECT_EQ(out, msg) << c.len;
  }
  // FRAG_MORE with payload, then a bare FRAG_END.
  Reassembler r;
  ASSERT_FALSE(*r.feed({1, 'a', 'b'}, 100));
  EXPECT_EQ(**r.feed({0}, 100), (Bytes{'a', 'b'}));
}

TEST(Fragments, BadInputEndsTheMessage) {
  struct Case {
    std::vector<Bytes> frags;
    std::size_t limit;
    const char* error;
  };
  const Case cases[] = {
      {{{2, 'x'}}, 100, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {{{1}}, 100, "WebRTC FRAG_MORE fragment carries no payload"},
      {{{1, 1, 2, 3}, {0, 4, 5}}, 4, "WebRTC reassembled message exceeded maximum frame size"},
  };
  for (const auto& c : cases) {
    Reassembler r;
    vexo_common::Result<std::optional<Bytes>> last = std::optional<Bytes>();
    for (const auto& f : c.frags) {
      last = r.feed(f, c.limit);
      if (!last) break;
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.err().text, c.error);
    EXPECT_TRUE(last.is(ErrorKind::InvalidData));
    EXPECT_EQ(r.pending(), 0u);
  }
}

// Two real peers in this process, their texts passed by hand as the
// rendezvous server would.
class WebRtcPeers : public cfgtest::ConfigTest {
 protected:
  // The sessions of the test before close in the background: each test
  // starts with none registered.
  void SetUp() override {
    cfgtest::ConfigTest::SetUp();
    run([]() -> Task<void> {
      for (int i = 0; i < 600 && WebRtcStream::registered_sessions() != 0; ++i)
        co_await vexo_common::async_util::sleep_ms(50);
    }());
    ASSERT_EQ(WebRtcStream::registered_sessions(), 0u);
  }
  template <class T>
  T run(Task<T> t) {
    return vexo_common::async_util::block_on(io_, std::move(t));
  }

  // Forwards every candidate of `from` to `to` until `from` ends gathering.
  static Task<void> pump(WebRtcStream from, WebRtcStream to) {
    while (auto c = co_await from.local_candidates().receive()) (void)co_await to.add_remote_ice_candidate(*c);
  }

  struct Pair {
    WebRtcStream offer, answer;
  };
  // `carry` is what the rendezvous server does to each endpoint on its way.
  using Carry = std::function<std::string(const std::string&)>;
  Task<Pair> connect_pair(std::uint64_t send_timeout = 0, Carry carry = [](const std::string& e) { return e; }) {
    auto offer = co_await WebRtcStream::create("", send_timeout, false);
    EXPECT_TRUE(offer) << offer.err().text;
    auto answer = co_await WebRtcStream::create(carry(offer->local_endpoint()), send_timeout, false);
    EXPECT_TRUE(answer) << answer.err().text;
    auto applied = co_await offer->set_remote_endpoint(carry(answer->local_endpoint()));
    EXPECT_TRUE(applied) << applied.err().text;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(*offer, *answer), asio::detached);
    asio::co_spawn(ex, pump(*answer, *offer), asio::detached);
    for (auto* side : {&*offer, &*answer}) {
      auto up = co_await side->wait_connected(30000);
      EXPECT_TRUE(up) << up.err().text;
    }
    co_return Pair{*offer, *answer};
  }

  void lose_peer_process(int lose);

  asio::io_context io_;
};

TEST_F(WebRtcPeers, MessagesOfEverySizeArriveWholeAfterLogin) {
  run([this]() -> Task<void> {
    auto p = co_await connect_pair();
    EXPECT_EQ(p.offer.key(), p.answer.key());
    EXPECT_EQ(*p.offer.fingerprint(true), *p.answer.fingerprint(false));
    EXPECT_EQ(p.offer.is_relayed(), std::optional<bool>(false));
    p.answer.reset_message_limits();
    for (std::size_t len : {std::size_t{0}, std::size_t{60000}, std::size_t{60001}, std::size_t{120000},
                            std::size_t{5} << 20}) {
      Bytes msg(len);
      for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
      EXPECT_TRUE(co_await p.offer.send(msg));
      auto got = co_await p.answer.next();
      EXPECT_TRUE(got && *got) << len;
      if (got && *got) {
        EXPECT_TRUE(**got == msg) << len;
      }
    }
    co_await p.offer.close();
  }());
}

TEST_F(WebRtcPeers, BeforeLoginALargeMessageEndsTheStream) {
  run([this]() -> Task<void> {
    auto p = co_await connect_pair();
    EXPECT_TRUE(co_await p.offer.send(Bytes(65 * 1024, 1)));
    auto got = co_await p.answer.next();
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.err().text, "WebRTC reassembled message exceeded maximum frame size");
    }
    // The peer sees its channel end.
    auto end = co_await p.offer.next();
    EXPECT_TRUE(!end || !*end);
  }());
}

// The stack hands every message over as it arrives, so nothing but the leg's
// end bounds what a peer can queue for a reader that does not read.
TEST_F(WebRtcPeers, APeerThatSendsMoreThanIsReadEndsTheLegAndAReaderThatKeepsUpIsNeverCut) {
  run([this]() -> Task<void> {
    auto p = co_await connect_pair();
    constexpr std::size_t kMessage = 60000;
    constexpr std::size_t kMessages = (48u << 20) / kMessage;
    auto ex = co_await asio::this_coro::executor;
    auto taken = std::make_shared<std::size_t>(0);
    asio::co_spawn(ex, [](WebRtcStream s, std::shared_ptr<std::size_t> taken) -> Task<void> {
      for (std::size_t i = 0; i < kMessages; ++i) {
        auto got = co_await s.next();
        if (!got || !*got) co_return;
        *taken += 1;
      }
    }(p.answer, taken), asio::detached);
    for (std::size_t i = 0; i < kMessages; ++i) EXPECT_TRUE(co_await p.offer.send(Bytes(kMessage, 3)));
    for (int i = 0; i < 1200 && *taken < kMessages; ++i) co_await vexo_common::async_util::sleep_ms(100);
    EXPECT_EQ(*taken, kMessages);

    // Now nothing reads: the leg ends, and the sender's sends fail (each
    // bounded, so that the test ends even if the close never reaches them).
    p.offer.set_send_timeout(30000);
    std::size_t sent = 0;
    while (sent < 4 * kMessages && (co_await p.offer.send(Bytes(kMessage, 4)))) ++sent;
    EXPECT_LT(sent, 4 * kMessages);
    auto got = co_await p.answer.next();
    EXPECT_FALSE(got);
    if (got) {
      co_await p.offer.close();
      co_return;
    }
    EXPECT_EQ(got.err().text, "WebRTC peer sent more than was read");
    auto end = co_await p.offer.next();
    EXPECT_TRUE(!end || !*end);
  }());
}

TEST_F(WebRtcPeers, AReadThatLosesASelectLeavesTheStreamOpen) {
  run([this]() -> Task<void> {
    using namespace vexo_common::async_util::operators;
    auto p = co_await connect_pair();
    p.answer.reset_message_limits();
    // Nothing to read yet: the timer wins, the read is cancelled.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(50));
    auto which = co_await (p.answer.next() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 1u);
    EXPECT_EQ(p.answer.state(), ConnState::Connected);
    // A message split in fragments still arrives whole after the cancelled read.
    EXPECT_TRUE(co_await p.offer.send(Bytes(150000, 6)));
    auto got = co_await p.answer.next();
    EXPECT_TRUE(got && *got && (*got)->size() == 150000u);
    co_await p.offer.close();
  }());
}

TEST_F(WebRtcPeers, ConcurrentSendersNeverInterleave) {
  run([this]() -> Task<void> {
    auto p = co_await connect_pair();
    p.answer.reset_message_limits();
    auto ex = co_await asio::this_coro::executor;
    constexpr int kEach = 6;
    for (std::uint8_t who : {1, 2})
      asio::co_spawn(ex, [](WebRtcStream s, std::uint8_t v) -> Task<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await s.send(Bytes(150000, v)));
      }(p.offer, who), asio::detached);
    for (int i = 0; i < 2 * kEach; ++i) {
      auto got = co_await p.answer.next();
      EXPECT_TRUE(got && *got);
      if (!got || !*got) break;
      const Bytes& m = **got;
      EXPECT_EQ(m.size(), 150000u);
      EXPECT_TRUE(std::all_of(m.begin(), m.end(), [&](std::uint8_t b) { return b == m[0]; }));
    }
    co_await p.offer.close();
  }());
}

TEST_F(WebRtcPeers, EachConnectionHasItsOwnFingerprint) {
  run([this]() -> Task<void> {
    auto a = co_await WebRtcStream::create("", 0, false);
    auto b = co_await WebRtcStream::create("", 0, false);
    EXPECT_TRUE(a && b);
    if (a && b) {
      EXPECT_NE(a->key(), b->key());
    }
    // An answer to the same offer again is the live session, not a second one.
    auto first = co_await WebRtcStream::create(a->local_endpoint(), 0, false);
    auto again = co_await WebRtcStream::create(a->local_endpoint(), 0, false);
    EXPECT_TRUE(first && again);
    EXPECT_FALSE(first->reused());
    EXPECT_TRUE(again->reused());
    EXPECT_EQ(first->local_endpoint(), again->local_endpoint());
    // Asked relay-only, the same offer gets a session of its own.
    auto relay = co_await WebRtcStream::create(a->local_endpoint(), 0, true);
    EXPECT_TRUE(relay && !relay->reused());
    EXPECT_EQ(relay->is_relayed(), std::optional<bool>(true));
  }());
}

// DTLS seals the channel: of the key-exchange versions only 0 (no keys of
// the stream's own) applies, and the stream is keyed only by it.
TEST_F(WebRtcPeers, OnlyKeyExchangeVersionZeroKeysTheStream) {
  run([]() -> Task<void> {
    auto made = co_await WebRtcStream::create("", 0, false);
    EXPECT_TRUE(made);
    if (!made) co_return;
    namespace secure = vexo_common::secure;
    const struct {
      std::uint32_t version;
      const char* refusal;
    } cases[] = {
        {1, "key exchange version 1 does not apply to WebRTC"},
        {2, "unsupported key exchange version 2"},
        {0, nullptr},
    };
    vexo_common::stream::Stream stream(made->into_transport());
    for (const auto& c : cases) {
      secure::KeyExchangeTranscript t;
      t.initiator_public_key.assign(32, 1);
      t.acceptor_public_key.assign(32, 2);
      t.offered_version = c.version;
      t.chosen_version = c.version;
      auto st = stream.set_key(secure::SecretKey::random(), true, t);
      if (c.refusal) {
        EXPECT_FALSE(st.ok()) << c.version;
        if (!st.ok()) {
          EXPECT_EQ(st.error(), c.refusal);
        }
        EXPECT_FALSE(stream.is_secured()) << c.version;
      } else {
        EXPECT_TRUE(st.ok()) << st.error();
        EXPECT_TRUE(stream.is_secured());
      }
    }
    co_await made->close();
  }());
}

TEST_F(WebRtcPeers, WithoutCandidatesTheWaitTimesOutAndTheLastHandleCloses) {
  run([this]() -> Task<void> {
    const auto before = WebRtcStream::registered_sessions();
    {
      auto a = co_await WebRtcStream::create("", 0, false);
      auto b = co_await WebRtcStream::create(a->local_endpoint(), 0, false);
      EXPECT_TRUE(co_await a->set_remote_endpoint(b->local_endpoint()));
      auto r = co_await b->wait_connected(300);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.err().text, "WebRTC wait_connected timeout");
      }
      EXPECT_EQ(WebRtcStream::registered_sessions(), before + 2);
    }
    // Dropping the handles closes both sessions and drops their keys.
    for (int i = 0; i < 300 && WebRtcStream::registered_sessions() != before; ++i)
      co_await vexo_common::async_util::sleep_ms(100);
    EXPECT_EQ(WebRtcStream::registered_sessions(), before);
  }());
}

TEST_F(WebRtcPeers, ASendAbandonedPartWayClosesTheLegAndReturnsThePermit) {
  run([this]() -> Task<void> {
    auto p = co_await connect_pair();
    // Nobody reads: 64 MiB cannot all be buffered, so the send waits for the
    // channel to drain and is cancelled part way.
    using namespace vexo_common::async_util::operators;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(300));
    auto which = co_await (p.offer.send(Bytes(64 << 20, 3)) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 1u);
    for (int i = 0; i < 300 && !p.offer.send_gate_free(); ++i) co_await vexo_common::async_util::sleep_ms(100);
    EXPECT_TRUE(p.offer.send_gate_free());
    EXPECT_EQ(p.offer.state(), ConnState::Closed);
    auto again = co_await p.offer.send(Bytes(10, 1));
    EXPECT_FALSE(again);
  }());
}

// A link that stands still is stalled once its receive counter has not moved
// for more than 2 whole seconds, as read at 1 s ticks: at the latest 5 s
// after the peer's last data.
constexpr auto kStalledLinkBound = std::chrono::seconds(5);

// An offer answered by webrtc_test_peer in a process of its own, which
// `lose` then takes away. The loss ends the reader that waits, closes the
// session and drops its keys within the stalled-link bound.
void WebRtcPeers::lose_peer_process(int lose) {
  const auto in = home_->path() / "to_peer";
  testsupport::write_file(in, "");
  testsupport::ProcessOptions opts;
  opts.env["HOME"] = home_->path().string();
  std::optional<testsupport::Child> peer;
  run([&]() -> Task<void> {
    const auto before = WebRtcStream::registered_sessions();
    auto offer = co_await WebRtcStream::create("", 0, false);
    EXPECT_TRUE(offer);
    if (!offer) co_return;
    auto append = [&](const std::string& line) {
      std::ofstream(in, std::ios::app) << line << "\n" << std::flush;
    };
    append(offer->local_endpoint());
    peer.emplace(std::vector<std::string>{testsupport::build_path("tests/webrtc/webrtc_test_peer").string(),
                                          in.string()},
                 opts);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](WebRtcStream s, std::function<void(const std::string&)> out) -> Task<void> {
      while (auto c = co_await s.local_candidates().receive()) out(*c);
    }(*offer, append), asio::detached);
    // The peer's answer and candidates, as it prints them.
    std::string said;
    std::size_t taken = 0;
    bool open = false;
    for (int i = 0; i < 1200 && !open; ++i) {
      said = peer->stdout_so_far();
      for (std::size_t nl; (nl = said.find('\n', taken)) != std::string::npos; taken = nl + 1) {
        const std::string line = said.substr(taken, nl - taken);
        if (line.rfind("answer ", 0) == 0) {
          EXPECT_TRUE(co_await offer->set_remote_endpoint(line.substr(7)));
        }
        if (line.rfind("candidate ", 0) == 0) (void)co_await offer->add_remote_ice_candidate(line.substr(10));
        if (line == "open") open = true;
      }
      if (!open) co_await vexo_common::async_util::sleep_ms(50);
    }
    EXPECT_TRUE(open) << said << peer->stderr_so_far();
    EXPECT_TRUE(co_await offer->wait_connected(30000));
    EXPECT_TRUE(offer->heartbeat());
    EXPECT_TRUE(co_await offer->send(Bytes(1000, 4)));
    auto echo = co_await offer->next();
    EXPECT_TRUE(echo && *echo && (*echo)->size() == 1000u);

    // A reader waits for the next message when the peer goes.
    auto waiter_done = std::make_shared<std::optional<bool>>();
    asio::co_spawn(ex, [](WebRtcStream s, std::shared_ptr<std::optional<bool>> done) -> Task<void> {
      auto r = co_await s.next();
      *done = !r || !*r;  // an error or the end, not a message
    }(*offer, waiter_done), asio::detached);
    peer->signal(lose);
    if (lose == SIGKILL) peer->wait();
    const auto lost = std::chrono::steady_clock::now();
    for (int i = 0; i < 1200 && !(offer->state() == ConnState::Closed && *waiter_done &&
                                  WebRtcStream::registered_sessions() == before);
         ++i)
      co_await vexo_common::async_util::sleep_ms(100);
    const auto noticed = std::chrono::steady_clock::now() - lost;
    EXPECT_EQ(offer->state(), ConnState::Closed);
    EXPECT_EQ(*waiter_done, std::optional<bool>(true));
    // The session is no longer registered under its key.
    EXPECT_EQ(WebRtcStream::registered_sessions(), before);
    std::printf("the loss was noticed after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
    EXPECT_LE(noticed, kStalledLinkBound);
    auto after = co_await offer->wait_connected(1000);
    EXPECT_FALSE(after);
    if (after) co_return;
    EXPECT_EQ(after.err().text, "WebRTC connection closed: failed");
  }());
}

TEST_F(WebRtcPeers, APeerKilledInAnotherProcessEndsTheWaitersAndDropsTheKeys) { lose_peer_process(SIGKILL); }

// Stopped, the peer's process keeps its sockets but sends nothing and answers
// nothing, as when its packets are dropped on the way.
TEST_F(WebRtcPeers, APeerThatFallsSilentEndsTheWaitersAndDropsTheKeys) { lose_peer_process(SIGSTOP); }

// Idle, a leg still carries the heartbeat both ways, and outlasts the silence
// limit; to a peer that does not announce it (another make's), no heartbeat
// goes, and its silence closes nothing.
TEST_F(WebRtcPeers, AnIdleLegBeatsOnlyBetweenEndsThatBothAnnounceIt) {
  const Carry unchanged = [](const std::string& e) { return e; };
  const Carry other_make = [](const std::string& e) {
    return to_webrtc_endpoint(*read_description(*decode_webrtc_endpoint(e)), false, false);
  };
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "not announced");
    run([&]() -> Task<void> {
      auto p = co_await connect_pair(0, announced ? unchanged : other_make);
      EXPECT_EQ(p.offer.heartbeat(), announced);
      EXPECT_EQ(p.answer.heartbeat(), announced);
      const std::uint64_t offer_got = p.offer.bytes_received(), answer_got = p.answer.bytes_received();
      co_await vexo_common::async_util::sleep_ms(
          static_cast<std::uint64_t>((kPeerSilenceLimit + kHeartbeatPeriod * 4).count()));
      EXPECT_EQ(p.offer.state(), ConnState::Connected);
      EXPECT_EQ(p.answer.state(), ConnState::Connected);
      if (announced) {
        EXPECT_GT(p.offer.bytes_received(), offer_got);
        EXPECT_GT(p.answer.bytes_received(), answer_got);
      } else {
        EXPECT_EQ(p.offer.bytes_received(), offer_got);
        EXPECT_EQ(p.answer.bytes_received(), answer_got);
      }
      // The heartbeats never reach a reader: the next message is the one sent.
      const Bytes msg(3, HEARTBEAT);
      for (int way = 0; way < 2; ++way) {
        const WebRtcStream& from = way == 0 ? p.offer : p.answer;
        const WebRtcStream& to = way == 0 ? p.answer : p.offer;
        EXPECT_TRUE(co_await from.send(msg));
        auto got = co_await to.next();
        EXPECT_TRUE(got && *got && **got == msg);
      }
      co_await p.offer.close();
    }());
  }
}

}  // namespace

namespace {

// coturn's turnserver on 127.0.0.1 (STUN and TURN, loopback peers allowed).
class WebRtcRelay : public WebRtcPeers {
 protected:
  void SetUp() override {
    WebRtcPeers::SetUp();
    if (!testsupport::TurnServer::installed()) GTEST_SKIP() << "coturn's turnserver is not installed";
    turn_.emplace(home_->path());
    ASSERT_TRUE(turn_->ok());
    vexo_common::config::Config::set_option("ice-servers", turn_->ice_servers(true));
  }
  std::optional<testsupport::TurnServer> turn_;
};

TEST_F(WebRtcRelay, ARelayOnlyOfferIsAnsweredOverTheRelay) {
  EXPECT_TRUE(has_turn_server());
  run([this]() -> Task<void> {
    // Only the offer is relay-only: the answer's own pair check must find
    // the relay.
    auto offer = co_await WebRtcStream::create("", 0, true);
    EXPECT_TRUE(offer);
    if (!offer) co_return;
    EXPECT_FALSE(offer_accepts_all_candidates(offer->local_endpoint()));
    auto answer = co_await WebRtcStream::create(offer->local_endpoint(), 0, false);
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(co_await offer->set_remote_endpoint(answer->local_endpoint()));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(*offer, *answer), asio::detached);
    asio::co_spawn(ex, pump(*answer, *offer), asio::detached);
    for (auto* side : {&*offer, &*answer}) {
      auto up = co_await side->wait_connected(30000);
      EXPECT_TRUE(up) << up.err().text;
    }
    EXPECT_EQ(answer->is_relayed(), std::optional<bool>(true));
    EXPECT_TRUE(co_await offer->send(Bytes(1000, 9)));
    auto got = co_await answer->next();
    EXPECT_TRUE(got && *got && (*got)->size() == 1000u);
    co_await offer->close();
  }());
}

}  // namespace
