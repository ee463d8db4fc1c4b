#include "client/legs/udp_nat_test.h"

#include "client/core/login_context.h"
#include "rendezvous.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace client {

using Bytes = vexo_common::udp::Bytes;
using vexo_common::Ok;
using vexo_common::Status;
using vexo_common::Task;

namespace {

// True when the stop channel closed (or sent), false when `interval` passed.
Task<bool> stop_or_retry(std::shared_ptr<vexo_common::Channel<int>> stop, std::shared_ptr<vexo_common::Clock> clock,
                         std::chrono::milliseconds interval) {
  using namespace vexo_common::async_util::operators;
  auto which = co_await (stop->receive() || vexo_common::sleep(clock, interval));
  co_return which.index() == 0;
}

}  // namespace

std::uint64_t next_nat_test_interval(std::uint64_t ms) {
  const auto grown = static_cast<std::uint64_t>(static_cast<double>(ms) * 1.5);
  return grown >= 200 ? 200 : grown;
}

Task<Status> udp_nat_test(std::shared_ptr<vexo_common::udp::FramedSocket> socket, vexo_common::SocketAddr target,
                          std::shared_ptr<UdpPortSlot> slot, std::shared_ptr<vexo_common::Channel<int>> stop,
                          std::shared_ptr<vexo_common::Clock> clock) {
  using namespace vexo_common::async_util::operators;
  const auto start = clock->now();
  std::uint32_t packets_sent = 0;
  std::uint64_t interval_ms = 20;
  // A socket that keeps failing is said once a minute, however many
  // connects run the test meanwhile.
  static vexo_common::config::LogThrottle socket_error_log(std::chrono::seconds(60));
  jqb::RendezvousMessage request;
  request.mutable_test_nat_request();
  const std::string encoded = request.SerializeAsString();
  const Bytes packet(encoded.begin(), encoded.end());

  for (int i = 0; i < 2; ++i) {
    auto sent = co_await socket->send(packet, target);
    if (sent) ++packets_sent;
    else NV_WARN(LOG_TARGET, "Failed to send initial UDP NAT test packet: {}", sent.error());
  }
  for (;;) {
    if (stop->closed()) {
      NV_DEBUG(LOG_TARGET, "UDP NAT test received stop signal after {} packets", packets_sent);
      break;
    }
    auto which =
        co_await (socket->next() || stop_or_retry(stop, clock, std::chrono::milliseconds(interval_ms)));
    if (which.index() == 1) {
      if (std::get<1>(which)) continue;  // stopped: said at the top
      auto sent = co_await socket->send(packet, target);
      if (sent) ++packets_sent;
      else NV_WARN(LOG_TARGET, "Failed to send UDP NAT test retry packet: {}", sent.error());
      interval_ms = next_nat_test_interval(interval_ms);
      continue;
    }
    auto& got = std::get<0>(which);
    if (!got) {
      auto [emit, count] = socket_error_log.tick();
      if (emit) NV_WARN(LOG_TARGET, "UDP NAT test socket error x{}, last: {}", count, got.error());
      co_await vexo_common::sleep(clock, std::chrono::milliseconds(10));
      continue;
    }
    jqb::RendezvousMessage answer;
    if (!answer.ParseFromArray(got->first.data(), static_cast<int>(got->first.size()))) {
      NV_WARN(LOG_TARGET, "Failed to parse UDP NAT test response: not a rendezvous message");
      continue;
    }
    if (!answer.has_test_nat_response()) continue;
    slot->set(static_cast<std::uint16_t>(answer.test_nat_response().port()));
    break;
  }
  const std::uint16_t port = slot->get();
  NV_DEBUG(LOG_TARGET, "UDP NAT test to {} finished: time={}ms, port={}, packets_sent={}, success={}",
           target.to_string(),
           std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count(), port, packets_sent,
           port != 0);
  co_return Ok();
}

}  // namespace client
