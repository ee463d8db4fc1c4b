// What the legs of a connect share: the outcome of a connect, its time
// limits, the stop of a task handed to a leg, and the local options that
// choose the legs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/legs/handshake.h"
#include "client/legs/rendezvous_link.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/stream.h"

namespace client {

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

// A local option that counts as off only when it is exactly "N". Unset punch
// and WebRTC options are off unless this machine uses the public rendezvous
// server.
bool local_option_on(const char* key);

// Whether the plain TCP rendezvous leg is raced.
bool tcp_leg_enabled();
// The grace period for a relayed success, in milliseconds ("relay-fallback-delay"
// in seconds; 2500 when unusable).
std::uint64_t relay_fallback_delay();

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

}  // namespace client
