#include "client/rendezvous_link.h"

#include <algorithm>

#include "base/protos/messages.h"
#include "client/address.h"
#include "client/handshake.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/tcp.h"

namespace client {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

Task<Result<Stream>> connect_server(std::string target, std::uint64_t timeout_ms) {
  co_return co_await vexo_common::tcp::connect_direct(std::move(target), std::nullopt, timeout_ms);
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

Task<Status> secure_server_link(Stream& /*stream*/, std::string /*key*/) {
  if (cfg::Config::get_option("allow-websocket") == "Y") co_return vexo_common::Ok();
  co_return Err("the rendezvous server key exchange is not available in this build");
}

Task<ServerChoice> choose_rendezvous_server(std::uint64_t /*timeout_ms*/) {
  ServerChoice c;
  c.server = cfg::Config::get_rendezvous_server();
  for (const auto& s : cfg::Config::get_rendezvous_servers()) c.others.push_back(with_port(s, RENDEZVOUS_PORT));
  const auto same = std::remove(c.others.begin(), c.others.end(), c.server);
  if (same != c.others.end()) {
    c.others.erase(same, c.others.end());
    c.listed = true;
  } else if (!c.others.empty()) {
    c.server = c.others.back();
    c.others.pop_back();
  }
  co_return c;
}

Task<std::int32_t> own_nat_type(std::uint64_t /*timeout_ms*/) { co_return cfg::Config::get_nat_type(); }

Task<std::string> rendezvous_key() {
  std::string key = cfg::Config::get_option("key");
  if (key.empty()) key = default_rendezvous_key();
  co_return key;
}

std::string with_port(const std::string& host, std::uint16_t port) { return add_default_port(host, port); }

}  // namespace client
