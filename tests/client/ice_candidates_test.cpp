// The candidate exchange of a WebRTC offer over a real rendezvous connection
// on loopback (a scripted server end) with a real offering stream, on a
// manual clock: every local candidate goes out twice, the peer's candidates
// are taken only for this offer's session key, and stopping the task closes
// the connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "base/stream_messages.h"
#include "client/legs/rendezvous_link.h"
#include "client/legs/webrtc_leg.h"
#include "config_test_fixture.h"
#include "test_support.h"
#include "rendezvous_fixture.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace {

namespace asio = boost::asio;
using vexo_common::Task;
using vexo_common::stream::Stream;
using vexo_common::webrtc::WebRtcStream;
using namespace std::chrono_literals;

struct ServerSide {
  std::mutex mu;
  std::map<std::string, int> sent;  // candidate text -> times the client sent it
  bool wrong_fields = false;
  std::atomic<bool> ended{false};
};

jqb::RendezvousMessage candidate(const std::string& key, const std::string& text) {
  jqb::RendezvousMessage m;
  m.mutable_ice_candidate()->set_session_key(key);
  m.mutable_ice_candidate()->set_candidate(text);
  return m;
}

class IceCandidateExchange : public cfgtest::ConfigTest {};

TEST_F(IceCandidateExchange, EachCandidateGoesOutTwiceAndOnlyThisOffersCandidatesAreAdded) {
  struct Case {
    const char* name;
    bool keyed;  // the task knows the offer's session key
    int add_failures;
  } cases[] = {
      // Of the three candidates only the malformed one of this key reaches
      // the stream (and fails there); another key and an empty text do not.
      {"with the offer's key", true, 1},
      {"without a session key", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line is said once a minute in the process: each case starts anew.
    client::ice_add_failure_log().reset();
    testsupport::LogCapture log;
    asio::io_context io;
    auto clock = std::make_shared<vexo_common::ManualClock>();
    auto side = std::make_shared<ServerSide>();
    std::optional<WebRtcStream> offer;
    {
      asio::io_context setup;
      offer = vexo_common::async_util::block_on(setup, WebRtcStream::create("", 0, false)).value();
    }
    const std::string key = c.keyed ? offer->key() : std::string();
    clienttest::ScriptedServer srv(
        [side, key = offer->key(), task_key = key](Stream& s) -> Task<void> {
          for (const auto& m : {candidate("another offer", "not a candidate"), candidate(key, ""),
                                candidate(key, "not a candidate")})
            (void)co_await vexo_common::stream::send_rendezvous(s, m);
          while (auto m = co_await clienttest::read_message(s)) {
            if (!m->has_ice_candidate()) continue;
            std::lock_guard lk(side->mu);
            const auto& ic = m->ice_candidate();
            if (ic.id() != "peer-1" || ic.session_key() != task_key || !ic.socket_addr().empty())
              side->wrong_fields = true;
            ++side->sent[ic.candidate()];
          }
          side->ended = true;
        },
        false);

    std::optional<client::StopSender> stop;
    asio::co_spawn(io,
                   [](std::string addr, WebRtcStream s, std::string key, std::shared_ptr<vexo_common::Clock> clock,
                      std::optional<client::StopSender>* out) -> Task<void> {
                     auto conn = co_await client::connect_server(addr, 5000);
                     EXPECT_TRUE(conn);
                     if (!conn) co_return;
                     out->emplace(co_await client::spawn_ice_candidate_sender(std::move(*conn), s, "peer-1", key,
                                                                              clock));
                   }(srv.address(), *offer, key, clock, &stop),
                   asio::detached);
    // Every candidate sent so far went out twice (the second 400 ms of test
    // time after the first).
    auto all_twice = [&] {
      std::lock_guard lk(side->mu);
      if (side->sent.empty()) return false;
      for (const auto& [text, n] : side->sent)
        if (n != 2) return false;
      return true;
    };
    auto failures_logged = [&] { return log.count_starting("failed to add 1 WebRTC ICE candidate(s)"); };
    for (int step = 0; step < 6000 && !(all_twice() && failures_logged() == c.add_failures); ++step) {
      io.run_for(2ms);
      clock->advance(10ms);
    }
    EXPECT_TRUE(all_twice());
    EXPECT_EQ(failures_logged(), c.add_failures);
    {
      std::lock_guard lk(side->mu);
      EXPECT_FALSE(side->wrong_fields);
      for (const auto& [text, n] : side->sent) EXPECT_LE(n, 2) << text;
    }
    ASSERT_TRUE(stop);
    stop->stop();
    // Once the task has ended the loop may run out of work at once, while the
    // server's end sees the close only later: wait on real time for it.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          io.restart();
          io.run_for(2ms);
          clock->advance(10ms);
          return side->ended.load();
        },
        20s, 2ms));
  }
}

}  // namespace
