// The rules an endpoint works by: the bounds of its queues and its timings,
// the protocol settings each connection gets, and the handshake's states with
// the table that moves a connection between them. Below both the endpoint and
// the state its connections share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kcp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPacketQueueCapacity = 4096;
inline constexpr std::size_t kAcceptBacklog = 64;
inline constexpr std::size_t kByteQueueCapacity = 128;
inline constexpr std::uint32_t kSynAckResends = 10;
inline constexpr std::chrono::seconds kSilenceLimit{60};
inline constexpr std::chrono::seconds kKeepAlivePeriod{1};
inline constexpr std::chrono::seconds kReaperPeriod{10};

// Unset fields are passed to the protocol as -1 (its own value stays).
struct KcpConfig {
  std::uint32_t conv = 0;
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint32_t> snd_wnd;
  std::optional<std::uint32_t> rcv_wnd;
  std::optional<std::int32_t> nodelay;
  std::optional<std::int32_t> interval;
  std::optional<std::int32_t> resend;
  std::optional<std::int32_t> nc;
};
using ConfigFactory = std::function<KcpConfig(std::uint32_t conv)>;
// MTU 1200, windows 1024, nodelay 1, interval 10 ms, fast resend 2, no
// congestion window.
KcpConfig default_config(std::uint32_t conv);
// The same with the congestion window on ("allow-kcp-congestion-control").
KcpConfig congestion_control_config(std::uint32_t conv);

enum class KcpFsm : std::uint8_t {
  Closed = 0,
  Listen = 1,
  SynReceived = 2,
  SynSent = 3,
  Established = 4,
  LocalClosed = 5,
  PeerClosed = 6,
};
const char* fsm_name(KcpFsm fsm);

// One row of the handshake table: the new state and the flags of the reply
// (nullopt: no reply).
struct Transition {
  KcpFsm next;
  std::optional<std::uint8_t> reply;
};
Transition transition(KcpFsm old, std::uint8_t received_flag);

}  // namespace kcp
