// What the controlling side needs of a connection to a rendezvous or relay
// server: opening it, securing it with the server's signed key exchange,
// reading the next server message against a clock, and where the servers
// are. The lookup, the relay request, the health check and the online query
// all go through these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rendezvous.pb.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client {

inline constexpr std::uint16_t RENDEZVOUS_PORT = 21116;
inline constexpr std::uint16_t RELAY_PORT = 21117;
// Time limit of every connect to a rendezvous or relay server.
inline constexpr std::uint64_t SERVER_CONNECT_TIMEOUT_MS = 18000;
// The program's version as the rendezvous protocol carries it.
inline constexpr const char* RENDEZVOUS_VERSION = "1.5.3";

// Durations of the rendezvous exchanges and the clock their waits run on;
// tests drive a manual clock. Connects are bounded in real time.
struct RendezvousTimings {
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
  std::uint64_t connect_ms = SERVER_CONNECT_TIMEOUT_MS;
  // Each read of a relay answer.
  std::chrono::milliseconds relay_answer{18000};
  // Told the time of every silence check of the health check, before its
  // verdict (tests wait for it rather than for time).
  std::function<void(vexo_common::Instant)> on_health_check;
};

// Opens a framed TCP stream to "host:port".
vexo_common::Task<vexo_common::Result<vexo_common::stream::Stream>> connect_server(std::string target,
                                                                                   std::uint64_t timeout_ms);

// The error of a lookup of `id` whose rendezvous server `server` cannot be
// reached (`why`, which stays first: its "Failed to connect to ..." is what
// the retry and the window read): it names what was typed and the server, as
// a text meant as an address ("localhost", a host name without its port) is
// an ID here, looked up at a server the user may never have set.
vexo_common::Err unreachable_server_error(const vexo_common::Err& why, const std::string& id,
                                          const std::string& server);

// The next server message that is not a key exchange: a key exchange is
// skipped once; nothing when the deadline passes, the stream ends or fails,
// a frame does not decode, or two key exchanges come in a row.
vexo_common::Task<std::optional<jqb::RendezvousMessage>> next_server_message(vexo_common::stream::Stream& stream,
                                                                              std::shared_ptr<vexo_common::Clock> clock,
                                                                              vexo_common::Instant deadline);

// Secures the connection with the server's signed key exchange, checked
// against `key` (the built-in key when empty). A server that does not begin
// the exchange is refused: what follows (tokens, switch codes) never goes out
// in the clear. Nothing is done when WebSocket is allowed.
vexo_common::Task<vexo_common::Status> secure_server_link(vexo_common::stream::Stream& stream, std::string key);

// The rendezvous server to use, the other configured ones, and whether the
// server was among them (the host server process is asked first).
struct ServerChoice {
  std::string server;
  std::vector<std::string> others;
  bool listed = false;
};
vexo_common::Task<ServerChoice> choose_rendezvous_server(std::uint64_t timeout_ms);

// This machine's NAT type (0 unknown, 1 asymmetric, 2 symmetric).
vexo_common::Task<std::int32_t> own_nat_type(std::uint64_t timeout_ms);

// The rendezvous server key (the "key" option; built-in when empty).
vexo_common::Task<std::string> rendezvous_key();

// "host" -> "host:port", a bare IPv6 address in brackets; a text that has a
// port is kept.
std::string with_port(const std::string& host, std::uint16_t port);

}  // namespace client
