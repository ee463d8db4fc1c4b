#include "client/legs/rendezvous_link.h"

#include "base/protos/messages.h"
#include "common/secure_tcp.h"
#include "common/server_address.h"
#include "vexo_common/async_util.h"
#include "vexo_common/tcp.h"
#include "vexo_common/websocket.h"

namespace client {

using vexo_common::stream::Bytes;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

Task<Result<Stream>> connect_server(std::string target, std::uint64_t timeout_ms) {
  co_return co_await vexo_common::websocket::connect_server(std::move(target), std::nullopt, timeout_ms);
}

Err unreachable_server_error(const Err& why, const std::string& id, const std::string& server) {
  return Err(why.kind,
             why.text + "; \"" + id + "\" was taken as an ID, to look up at the rendezvous server " + server +
                 " (to connect directly, give an IP address, or a host name followed by :PORT)",
             why.os_error);
}

namespace {

// One frame, or nothing when the deadline passes first.
Task<Result<std::optional<Bytes>>> next_frame_until(Stream& stream, std::shared_ptr<vexo_common::Clock> clock,
                                                    Instant deadline) {
  using namespace vexo_common::async_util::operators;
  auto which = co_await (stream.next() || vexo_common::sleep_until(clock, deadline));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return std::optional<Bytes>{};
}

}  // namespace

Task<std::optional<jqb::RendezvousMessage>> next_server_message(Stream& stream,
                                                                 std::shared_ptr<vexo_common::Clock> clock,
                                                                 Instant deadline) {
  for (int read = 0; read < 2; ++read) {
    auto frame = co_await next_frame_until(stream, clock, deadline);
    if (!frame || !*frame) co_return std::nullopt;
    const Bytes& bytes = **frame;
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!msg) co_return std::nullopt;
    if (msg->union_case() != jqb::RendezvousMessage::kKeyExchange) co_return std::move(*msg);
  }
  co_return std::nullopt;
}

Task<Status> secure_server_link(Stream& stream, std::string key) {
  co_return co_await common::secure_tcp_unless_websocket(stream, std::move(key));
}

Task<ServerChoice> choose_rendezvous_server(std::uint64_t timeout_ms) {
  common::RendezvousServers s = co_await common::get_rendezvous_server(timeout_ms);
  co_return ServerChoice{std::move(s.server), std::move(s.others), s.listed};
}

Task<std::int32_t> own_nat_type(std::uint64_t timeout_ms) { co_return co_await common::get_nat_type(timeout_ms); }

Task<std::string> rendezvous_key() { co_return co_await common::get_key(true); }

std::string with_port(const std::string& host, std::uint16_t port) { return common::check_port(host, port); }

}  // namespace client
