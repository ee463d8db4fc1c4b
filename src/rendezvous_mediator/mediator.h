// One rendezvous mediator: keeps this machine registered with one rendezvous
// server and hands the server's requests (punch hole, relay) to their
// handlers. TCP mode holds one secured stream; UDP mode registers with
// datagrams and accepts datagrams only from the server's own address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/protos/messages.h"
#include "rendezvous_mediator/mediator_state.h"
#include "server/startup/mediator_cycles.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"
#include "vexo_common/udp.h"

namespace rendezvous_mediator {

inline constexpr int DEFAULT_RENDEZVOUS_PORT = 21116;
inline constexpr std::int64_t REGISTER_INTERVAL_MS = 15000;
inline constexpr std::int64_t UNDEPLOYED_REGISTER_INTERVAL_MS = 30000;

// The key of a server in the per-server key confirmation: the first label of
// `host`, or all of it when that label is a number (an IPv4 address) or
// there is no dot.
std::string get_host_prefix(const std::string& host);

// Whether nothing was received for longer than 1.5 times the keep-alive.
bool keep_alive_expired(std::int64_t keep_alive_ms, std::int64_t ms_since_last_recv);
// The keep-alive in milliseconds after a server's value in seconds (values
// of 0 and below keep the current one).
std::int64_t next_keep_alive_ms(std::int64_t current_ms, std::int32_t server_seconds);

// ---- process-wide state --------------------------------------------------------------

// The not-deployed mark belongs to the host server, which clears it when the
// device is deployed.
using server::SERVER_REQUIRES_DEPLOYMENT;
vexo_common::Locked<std::optional<vexo_common::Instant>>& UNDEPLOYED_REGISTER_TIME();
// The server whose UUID_MISMATCH is being resolved: the cycles clear it.
using server::PK_MISMATCH_HOST;

// ---- the channel a mediator sends on --------------------------------------------------

class Sink {
 public:
  explicit Sink(vexo_common::stream::Stream& stream) : stream_(&stream) {}
  Sink(vexo_common::udp::FramedSocket& socket, vexo_common::SocketAddr target)
      : socket_(&socket), target_(target) {}
  vexo_common::Task<vexo_common::Status> send(const jqb::RendezvousMessage& msg);
  void set_socket(vexo_common::udp::FramedSocket& socket, vexo_common::SocketAddr target) {
    socket_ = &socket;
    target_ = target;
  }

 private:
  vexo_common::stream::Stream* stream_ = nullptr;
  vexo_common::udp::FramedSocket* socket_ = nullptr;
  vexo_common::SocketAddr target_;
};

// Sends RegisterPk (id, machine uuid, public key), at most once per 30 s
// while the server requires deployment.
vexo_common::Task<vexo_common::Status> register_pk(const RendezvousMediator& m, Sink& sink);
// Replaces the device ID once for all mediators and registers again.
vexo_common::Task<vexo_common::Status> handle_uuid_mismatch(const RendezvousMediator& m, Sink& sink);

// Handles one message of the server; an error ends the mediator.
// `on_register_response` is the mode's latency hook.
vexo_common::Task<vexo_common::Status> handle_response(RendezvousMediator& m, const jqb::RendezvousMessage& msg,
                                                        Sink& sink, server::ServerPtr server,
                                                        const std::function<void()>& on_register_response);

// The body of one mediator: UDP mode unless a proxy is set, "allow-websocket"
// or "disable-udp" is "Y".
vexo_common::Task<vexo_common::Status> start(server::ServerPtr server, std::string host);
vexo_common::Task<vexo_common::Status> start_tcp(server::ServerPtr server, std::string host);
vexo_common::Task<vexo_common::Status> start_udp(server::ServerPtr server, std::string host);

// Makes the host server's mediator cycles run `start`.
void install();

// ---- UDP-mode registration schedule ---------------------------------------------------

// The registration timing of UDP mode, apart from the socket.
struct UdpRegistration {
  std::int64_t reg_timeout_ms = 3000;
  std::int64_t fails = 0;
  std::optional<vexo_common::Instant> last_register_resp;
  std::optional<vexo_common::Instant> last_register_sent;
  vexo_common::Instant socket_time{};
  std::int64_t latency_us = 0;
  std::int64_t reported_latency_us = 0;

  enum class Action { None, Register };
  struct TickOutcome {
    Action action = Action::None;
    // The latency to report for the server (0 or -1), when one is due.
    std::optional<std::int64_t> report_latency;
    bool renew_socket = false;
  };
  // One timer tick at `now`; `custom` is whether a custom or built-in
  // server is used (its wait does not grow).
  TickOutcome on_tick(vexo_common::Instant now, bool custom);
  // After a registration step at `tick_time` (sent or skipped).
  void registered(vexo_common::Instant tick_time) { last_register_sent = tick_time; }
  // An answer to a registration at `now`; the latency to report, if any.
  std::optional<std::int64_t> on_response(vexo_common::Instant now);
};

}  // namespace rendezvous_mediator
