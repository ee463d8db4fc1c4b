#include "client/legs/health_check.h"

#include <chrono>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/core/login_context.h"
#include "vexo_common/async_util.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"

namespace client {

using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;
using namespace std::chrono_literals;

namespace {

struct Closed {};
struct Tick {};

// The session's end or the next tick, whichever comes first.
Task<std::variant<Closed, Tick>> session_or_tick(std::shared_ptr<vexo_common::Channel<int>> session,
                                                 std::shared_ptr<vexo_common::Clock> clock, Instant tick) {
  using namespace vexo_common::async_util::operators;
  for (;;) {
    auto which = co_await (session->receive() || vexo_common::sleep_until(clock, tick));
    if (which.index() == 1) co_return Tick{};
    if (!std::get<0>(which)) co_return Closed{};  // a message is only a sign of life of the session
  }
}

}  // namespace

Task<Status> keep_rendezvous_connection(std::string server, std::shared_ptr<vexo_common::Channel<int>> session,
                                        std::string token, RendezvousTimings timings) {
  using namespace vexo_common::async_util::operators;
  const auto clock = timings.clock;
  vexo_common::Interval ticker = vexo_common::Interval::immediate(clock->now(), 1000ms);
  // Milliseconds, in 64 bits: a server may name any 32-bit number of seconds.
  std::int64_t keep_alive_ms = DEFAULT_KEEP_ALIVE_MS;
  Instant last_recv = clock->now();

  auto conn = co_await connect_server(with_port(server, RENDEZVOUS_PORT), timings.connect_ms);
  if (!conn) co_return conn.err();
  Stream& stream = *conn;
  std::string key = co_await rendezvous_key();
  auto secured = co_await secure_server_link(stream, std::move(key));
  if (!secured) co_return secured.err();
  jqb::RendezvousMessage hc;
  hc.mutable_hc()->set_token(token);
  auto sent = co_await vexo_common::stream::send_rendezvous(stream, hc);
  if (!sent) co_return sent.err();

  for (;;) {
    auto which = co_await (stream.next() || session_or_tick(session, clock, ticker.next()));
    if (which.index() == 1) {
      if (std::holds_alternative<Closed>(std::get<1>(which))) {
        NV_DEBUG(LOG_TARGET, "HC connection is closed as controlling connection exits");
        co_return vexo_common::Ok();
      }
      const Instant now = clock->now();
      ticker.tick(now);
      const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_recv).count();
      if (timings.on_health_check) timings.on_health_check(now);
      if (silent > keep_alive_ms * 3 / 2) co_return Err("HC connection is timeout");
      continue;
    }
    auto& frame = std::get<0>(which);
    last_recv = clock->now();
    if (!frame) co_return frame.err();
    if (!*frame) co_return Err("Rendezvous connection is reset by the peer");
    const auto& bytes = **frame;
    if (bytes.empty()) {
      auto echoed = co_await stream.send_raw({});
      if (!echoed) co_return echoed.err();
      continue;
    }
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!msg) co_return msg.err();
    if (msg->union_case() == jqb::RendezvousMessage::kRegisterPkResponse) {
      const std::int32_t secs = msg->register_pk_response().keep_alive();
      if (secs > 0) {
        keep_alive_ms = static_cast<std::int64_t>(secs) * 1000;
        NV_INFO(LOG_TARGET, "keep_alive: {}", keep_alive_ms);
      }
    }
  }
}

Task<void> run_health_check(std::string server, std::shared_ptr<vexo_common::Channel<int>> session, std::string token,
                            RendezvousTimings timings) {
  auto r = co_await keep_rendezvous_connection(std::move(server), std::move(session), std::move(token),
                                               std::move(timings));
  if (!r) vexo_common::log::ignored_failure(LOG_TARGET, r.error());
}

}  // namespace client
