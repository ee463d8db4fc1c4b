#include "kcp/packet_def.h"

#include <fmt/format.h>

namespace kcp {

namespace {
void packet_def_put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t packet_def_get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
}  // namespace

std::string to_string(const ConnId& id) {
  return fmt::format("ConnId {{ conv: {}, src_session_id: {}, dst_session_id: {} }}", id.conv,
                     id.src_session_id, id.dst_session_id);
}

std::string flag_text(std::uint8_t flag) {
  static constexpr const char* kNames[] = {"SYN", "ACK", "FIN", "DATA", "RST", "PING", "PONG"};
  if (flag == 0) return "0x0";
  std::string out;
  for (int bit = 0; bit < 7; ++bit) {
    if (flag & (1u << bit)) {
      if (!out.empty()) out += " | ";
      out += kNames[bit];
    }
  }
  if (flag & 0x80) {
    if (!out.empty()) out += " | ";
    out += "0x80";
  }
  return out;
}

KcpPacket KcpPacket::make(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderLen + payload.size());
  bytes.resize(kHeaderLen, 0);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return KcpPacket(std::move(bytes));
}

std::optional<KcpPacket> KcpPacket::from_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderLen) return std::nullopt;
  return KcpPacket(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
}

KcpPacket KcpPacket::control(const ConnId& key, std::uint8_t flag) {
  KcpPacket p = make({});
  p.set_key(key);
  p.set_flag(flag);
  return p;
}

ConnId KcpPacket::key() const { return {packet_def_get32(&bytes_[0]), packet_def_get32(&bytes_[4]), packet_def_get32(&bytes_[8])}; }

KcpPacketHeader KcpPacket::header() const { return {key(), flag()}; }

void KcpPacket::set_key(const ConnId& key) {
  packet_def_put32(&bytes_[0], key.conv);
  packet_def_put32(&bytes_[4], key.src_session_id);
  packet_def_put32(&bytes_[8], key.dst_session_id);
}

std::string KcpPacket::debug_text() const {
  auto k = key();
  std::string out = fmt::format("KcpPacketHeader {{ conv: {}, src_session_id: {}, dst_session_id: {}, flag: {} }} [",
                                k.conv, k.src_session_id, k.dst_session_id, flag_text(flag()));
  auto pl = payload();
  for (std::size_t i = 0; i < pl.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(pl[i]);
  }
  out += "]";
  return out;
}

std::string KcpError::text() const {
  switch (kind) {
    case KcpErrorKind::InvalidState: return "Invalid state";
    case KcpErrorKind::InvalidStateNeedRst: return "Invalid state need reset";
    case KcpErrorKind::ConnectionReset: return "Connection reset";
    case KcpErrorKind::CreateConnectionFailed: return "Create connection failed";
    case KcpErrorKind::Other: return "Other error: " + message;
    case KcpErrorKind::ConnectTimeout: return "Connect timeout";
    case KcpErrorKind::Shutdown: return "Shutdown";
  }
  return "Unknown";
}

}  // namespace kcp
