// The guards every incoming session request from a rendezvous server passes
// before it opens sockets or listeners: a repeat filter that drops a second
// delivery of the same request, bounded slot counters for the punches in
// flight, throttled decline lines, and the checks of a relay request (its
// uuid, and whether this machine offered its relay server).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"

namespace rendezvous_mediator {

inline constexpr const char* LOG_TARGET = "libnorvalis::rendezvous_mediator";

inline constexpr std::size_t WEBRTC_ANSWER_LIMIT = 16;
inline constexpr std::size_t UDP_PUNCH_LIMIT = 32;
inline constexpr std::size_t TCP_PUNCH_LIMIT = 32;
inline constexpr std::chrono::milliseconds REPEAT_WINDOW{100};
inline constexpr std::chrono::seconds DECLINE_LOG_INTERVAL{60};

// The time source of the mediators and their handlers (a test's manual clock).
std::shared_ptr<vexo_common::Clock> mediator_clock();
void set_mediator_clock_for_tests(std::shared_ptr<vexo_common::Clock> clock);

// ---- repeat filter ---------------------------------------------------------------

// True when the previous punch-hole, relay or intranet request came from the
// same address less than 100 ms ago. The record is replaced in every case.
bool is_repeated_request(const vexo_common::SocketAddr& peer);
// Test-only: back to 0.0.0.0:0 at the current time.
void reset_repeat_filter_for_tests();

// ---- slots -----------------------------------------------------------------------

struct SlotCounter {
  std::atomic<std::size_t> count{0};
  std::size_t limit;
  explicit SlotCounter(std::size_t l) : limit(l) {}
};

SlotCounter& WEBRTC_ANSWER_SLOTS();
SlotCounter& UDP_PUNCH_SLOTS();
SlotCounter& TCP_PUNCH_SLOTS();

// One taken slot; gives it back exactly once, when released or destroyed.
class PunchSlot {
 public:
  PunchSlot() = default;
  explicit PunchSlot(SlotCounter* counter) : counter_(counter) {}
  PunchSlot(PunchSlot&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  PunchSlot& operator=(PunchSlot&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::exchange(o.counter_, nullptr);
    }
    return *this;
  }
  PunchSlot(const PunchSlot&) = delete;
  PunchSlot& operator=(const PunchSlot&) = delete;
  ~PunchSlot() { release(); }
  void release() {
    if (counter_) std::exchange(counter_, nullptr)->count.fetch_sub(1);
  }

 private:
  SlotCounter* counter_ = nullptr;
};

// A slot of `counter`, or none when `limit` slots are taken.
std::optional<PunchSlot> try_take_slot(SlotCounter& counter);

enum class DeclineKind { WebRtc, Udp, Ipv6, Tcp, LanListen };
// The kind's warning, at most once a minute, with " (xN)" for the declines
// held back since the last one written.
void log_punch_decline(DeclineKind kind);
// Test-only: every decline throttle back to "nothing written yet".
void reset_decline_throttles_for_tests();

// ---- relay requests ----------------------------------------------------------------

inline constexpr std::size_t OFFERED_RELAY_LIMIT = 32;
inline constexpr std::chrono::seconds OFFERED_RELAY_MAX_AGE{600};
inline constexpr int DEFAULT_RELAY_PORT = 21117;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_"; else
// "invalid relay uuid (length N)".
vexo_common::Status check_relay_uuid(const std::string& uuid);

// Remembers a relay server named by a punch-hole request (with port 21117
// when it has none), so that a relay request naming it is accepted for 600 s.
void remember_relay_server(const std::string& relay_server, vexo_common::Instant at);
// Whether `relay_server` was remembered less than 600 s ago, or is the relay
// server this machine uses itself for `rendezvous_server`; else
// "relay server <name> was not offered by this peer".
vexo_common::Status check_offered_relay_server(const std::string& relay_server,
                                               const std::string& rendezvous_server);
void reset_offered_relay_servers_for_tests();

// The throttled "Ignored relay request: " warning.
void log_ignored_relay_request(const std::string& error);

}  // namespace rendezvous_mediator
