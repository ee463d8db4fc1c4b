// Turning a connection target into one open, secured stream to the peer: the
// route choice, the error wording and the bookkeeping of direct connections.
// A target that is an address (IPv4 or IPv6, with or without a port, or a
// host name with a port) is dialled directly over TCP; a peer ID goes through
// the rendezvous servers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/handshake.h"
#include "client/rendezvous_link.h"
#include "client/session.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client {

// Time limit of a direct TCP connect.
inline constexpr std::uint64_t DIRECT_CONNECT_TIMEOUT_MS = 18000;
// Per-peer option holding the signing key pinned for a host reached by
// address (standard Base64 of 32 bytes).
inline constexpr const char* HOST_KEY_OPTION = "direct-host-key";

struct ConnectOutcome {
  vexo_common::stream::Stream stream;
  bool direct = false;
  const char* stream_kind = "TCP";
  SecureResult secure;  // the verified peer key and, for an address, the host key state
  std::uint32_t keepalive_enabled = 0;
  std::optional<std::string> keepalive_target;
  bool record_direct_failures = false;
  // A KCP leg: reads when it last heard from the peer (keep-alives
  // included); empty for the other transports.
  std::function<std::optional<vexo_common::Instant>()> kcp_last_heard;
};

// Time limits of a connect and the clock its waits run on.
struct ConnectTimings {
  std::uint64_t handshake_step_ms = HANDSHAKE_STEP_TIMEOUT_MS;
  RendezvousTimings rendezvous;
};

// Whether the plain TCP rendezvous leg is raced.
bool tcp_leg_enabled();
// The grace period for a relayed success, in milliseconds ("relay-fallback-delay"
// in seconds; 2500 when unusable).
std::uint64_t relay_fallback_delay();

// Two lookups of one peer ID at once: the first to succeed is the outcome and
// the other is cancelled; when both fail, the error of the one that failed
// last.
vexo_common::Task<vexo_common::Result<ConnectOutcome>> race_lookups(
    vexo_common::Task<vexo_common::Result<ConnectOutcome>> primary,
    vexo_common::Task<vexo_common::Result<ConnectOutcome>> plain);

// The route choice. Timeouts in milliseconds (the handshake's per step).
vexo_common::Task<vexo_common::Result<ConnectOutcome>> connect_by_id_or_address(
    std::string target, std::string key, std::string token, Session session, ConnType conn_type,
    ConnectTimings timings = {});

// The entry of the io loop and of port forwarding: resets the link flags,
// connects, words the error ("Failed..." gets ": Please try later") and
// records in the peer's record whether the connection was direct.
vexo_common::Task<vexo_common::Result<ConnectOutcome>> connect_peer(
    std::string target, std::string key, std::string token, Session session, ConnType conn_type,
    ConnectTimings timings = {});

// Ends the task it was handed to when it is dropped.
class StopSender {
 public:
  StopSender() : ch_(std::make_shared<vexo_common::Channel<int>>()) {}
  ~StopSender() { stop(); }
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      stop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  void stop() {
    if (ch_) ch_->close();
  }
  const std::shared_ptr<vexo_common::Channel<int>>& channel() const { return ch_; }

 private:
  std::shared_ptr<vexo_common::Channel<int>> ch_;
};

// After a successful connect by ID: keeps a health-check connection to the
// rendezvous server for as long as the returned sender lives, when the
// server asked for one (`keepalive_enabled`) and a token identifies the
// session. Nothing is started otherwise.
vexo_common::Task<std::optional<StopSender>> spawn_client_task(std::optional<std::string> keepalive_target,
                                                               std::string token, std::uint32_t keepalive_enabled,
                                                               RendezvousTimings timings = {});

}  // namespace client
