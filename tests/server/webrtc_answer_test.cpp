// The host's answer to WebRTC offers: the routes of the client's trickled
// candidates, the answer slots and the answerer's failed wait, with a real
// offering stream in this process (no rendezvous server: the candidates are
// never exchanged, so the leg never connects).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/webrtc_answer.h"
#include "server_test_util.h"
#include "vexo_common/async_util.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace {

namespace rm = rendezvous_mediator;
using vexo_common::Task;
using vexo_common::webrtc::WebRtcStream;

TEST(IceRoutes, DuplicatesFullQueuesAndTheHashRing) {
  rm::IceRoute route{std::make_shared<rm::IceQueue>(), {}};
  EXPECT_TRUE(rm::push_ice_candidate(route, "a"));
  EXPECT_TRUE(rm::push_ice_candidate(route, "a"));  // counted as delivered, not queued again
  EXPECT_EQ(route.queue->size(), 1u);
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(rm::push_ice_candidate(route, "c" + std::to_string(i)));
  EXPECT_FALSE(rm::push_ice_candidate(route, "over"));  // the 65th: dropped, hash not kept
  (void)route.queue->try_receive();
  EXPECT_TRUE(rm::push_ice_candidate(route, "over"));
  // After 256 more distinct texts the first one has left the ring.
  route.queue->clear();
  for (int i = 0; i < 255; ++i) {
    (void)rm::push_ice_candidate(route, "r" + std::to_string(i));
    route.queue->clear();
  }
  EXPECT_EQ(route.seen.size(), 256u);
  route.queue->clear();
  EXPECT_TRUE(rm::push_ice_candidate(route, "a"));
  EXPECT_EQ(route.queue->size(), 1u);
  route.queue->close();
  EXPECT_FALSE(rm::push_ice_candidate(route, "a"));
}

TEST(IceRoutes, ANewerRegistrationUnderTheSameKeyStays) {
  auto first = rm::register_ice_route("k");
  auto second = rm::register_ice_route("k");
  EXPECT_TRUE(first->closed());
  rm::remove_ice_route("k", first);
  EXPECT_TRUE(rm::has_ice_route("k"));
  rm::route_remote_ice_candidate("k", "x");
  EXPECT_EQ(second->try_receive(), std::optional<std::string>("x"));
  rm::remove_ice_route("k", second);
  EXPECT_FALSE(rm::has_ice_route("k"));
}

class WebRtcAnswerTest : public servertest::ServerEnvTest {
 protected:
  void SetUp() override {
    servertest::ServerEnvTest::SetUp();
    rm::reset_decline_throttles_for_tests();
    rm::set_webrtc_connect_wait_for_tests(500);
  }
  void TearDown() override {
    rm::set_webrtc_connect_wait_for_tests(rm::WEBRTC_CONNECT_WAIT_MS);
    servertest::ServerEnvTest::TearDown();
  }
  template <class T>
  T run(Task<T> t) {
    return vexo_common::async_util::block_on(io_, std::move(t));
  }
  static jqb::PunchHole offer_request(const std::string& offer) {
    jqb::PunchHole req;
    req.set_webrtc_sdp_offer(offer);
    return req;
  }
  boost::asio::io_context io_;
};

TEST_F(WebRtcAnswerTest, AnOfferThatNeverConnectsGivesItsSlotBackAndItsRouteUp) {
  run([this]() -> Task<void> {
    auto offer = co_await WebRtcStream::create("", 0, false);
    EXPECT_TRUE(offer);
    const std::size_t before = rm::pending_webrtc_answers();
    const vexo_common::SocketAddr peer = vexo_common::SocketAddr::parse("127.0.0.1:9").value();
    const std::string answer = co_await rm::answer_webrtc_offer("127.0.0.1:1", offer_request(offer->local_endpoint()),
                                                                peer, nullptr);
    EXPECT_EQ(answer.rfind("webrtc://", 0), 0u);
    EXPECT_EQ(rm::pending_webrtc_answers(), before + 1);
    EXPECT_TRUE(rm::has_ice_route(offer->key()));
    // The same offer again gets the live session's answer and no second answerer.
    const std::string again = co_await rm::answer_webrtc_offer("127.0.0.1:1", offer_request(offer->local_endpoint()),
                                                               peer, nullptr);
    EXPECT_EQ(again, answer);
    EXPECT_EQ(rm::pending_webrtc_answers(), before + 1);
    for (int i = 0; i < 300 && rm::pending_webrtc_answers() != before; ++i)
      co_await vexo_common::async_util::sleep_ms(100);
    EXPECT_EQ(rm::pending_webrtc_answers(), before);
    EXPECT_FALSE(rm::has_ice_route(offer->key()));
  }());
  EXPECT_EQ(count_logged("webrtc wait_connected failed: WebRTC wait_connected timeout"), 1);
}

TEST_F(WebRtcAnswerTest, TheSeventeenthOfferIsDeclinedAndAForcedRelayNeedsTurn) {
  run([this]() -> Task<void> {
    auto offer = co_await WebRtcStream::create("", 0, false);
    const vexo_common::SocketAddr peer = vexo_common::SocketAddr::parse("127.0.0.1:9").value();
    rm::WEBRTC_ANSWER_SLOTS().count = 16;
    EXPECT_EQ(co_await rm::answer_webrtc_offer("127.0.0.1:1", offer_request(offer->local_endpoint()), peer, nullptr),
              "");
    rm::WEBRTC_ANSWER_SLOTS().count = 0;
    // A relay-only offer without a TURN server gets no answer at all.
    auto relay_offer = co_await WebRtcStream::create("", 0, true);
    auto req = offer_request(relay_offer->local_endpoint());
    req.set_force_relay(true);
    EXPECT_EQ(co_await rm::answer_webrtc_offer("127.0.0.1:1", req, peer, nullptr), "");
    EXPECT_EQ(rm::pending_webrtc_answers(), 0u);
  }());
  EXPECT_EQ(count_logged("declined a WebRTC offer: 16 answerers already in flight"), 1);
}

}  // namespace
