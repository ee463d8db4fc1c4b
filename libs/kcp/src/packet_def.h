// One datagram of the reliable UDP transport: a 14-byte header (the
// connection key, a flag byte, a reserved byte) and a payload of KCP segments
// or, for a connection request, the connecting side's connection data.
//
//   offset 0  conv u32 | 4 src_session_id u32 | 8 dst_session_id u32 |
//          12 flag u8  | 13 reserved (written 0, never read) | 14 payload
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kcp {

inline constexpr std::size_t kHeaderLen = 14;

// The key of one connection; both ends use the same key.
struct ConnId {
  std::uint32_t conv = 0;
  std::uint32_t src_session_id = 0;
  std::uint32_t dst_session_id = 0;
  auto operator<=>(const ConnId&) const = default;
};
// "ConnId { conv: 5, src_session_id: 0, dst_session_id: 0 }"
std::string to_string(const ConnId& id);

struct ConnIdHash {
  std::size_t operator()(const ConnId& id) const noexcept {
    std::uint64_t h = id.conv;
    h = h * 0x9E3779B97F4A7C15ull ^ id.src_session_id;
    h = h * 0x9E3779B97F4A7C15ull ^ id.dst_session_id;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

namespace flags {
inline constexpr std::uint8_t SYN = 0x01;
inline constexpr std::uint8_t ACK = 0x02;
inline constexpr std::uint8_t FIN = 0x04;
inline constexpr std::uint8_t DATA = 0x08;
inline constexpr std::uint8_t RST = 0x10;
inline constexpr std::uint8_t PING = 0x20;
inline constexpr std::uint8_t PONG = 0x40;
// The handshake bits the state machine looks at.
inline constexpr std::uint8_t kLowFive = SYN | ACK | FIN | DATA | RST;
}  // namespace flags

// "SYN | ACK", unnamed bits appended as one hex number ("PING | 0x80"), "0x0"
// for none.
std::string flag_text(std::uint8_t flag);

struct KcpPacketHeader {
  ConnId key;
  std::uint8_t flag = 0;
};

class KcpPacket {
 public:
  // A packet with a zeroed header and a copy of `payload`.
  static KcpPacket make(std::span<const std::uint8_t> payload);
  // A received datagram; nullopt when it is shorter than a header.
  static std::optional<KcpPacket> from_datagram(std::span<const std::uint8_t> datagram);
  // A header-only packet for `key` with `flag`.
  static KcpPacket control(const ConnId& key, std::uint8_t flag);

  KcpPacketHeader header() const;
  ConnId key() const;
  std::uint8_t flag() const { return bytes_[12]; }
  void set_key(const ConnId& key);
  void set_flag(std::uint8_t flag) { bytes_[12] = flag; }
  std::span<const std::uint8_t> payload() const { return std::span(bytes_).subspan(kHeaderLen); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // Header fields by name, then the payload bytes in decimal.
  std::string debug_text() const;

 private:
  explicit KcpPacket(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

enum class KcpErrorKind : std::uint8_t {
  InvalidState = 0,
  InvalidStateNeedRst = 1,
  ConnectionReset = 2,
  CreateConnectionFailed = 3,
  Other = 4,
  ConnectTimeout = 5,
  Shutdown = 6,
};

struct KcpError {
  KcpErrorKind kind = KcpErrorKind::Other;
  // For Other: the general error's text.
  std::string message;
  std::string text() const;
};

}  // namespace kcp
