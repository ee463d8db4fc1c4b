// The default settings of a connection and the handshake's table, which the
// endpoint and its tests read without the endpoint's state.
#include "kcp/endpoint_rules.h"

#include "kcp/packet_def.h"

namespace kcp {

KcpConfig default_config(std::uint32_t conv) {
  KcpConfig c;
  c.conv = conv;
  c.mtu = 1200;
  c.snd_wnd = 1024;
  c.rcv_wnd = 1024;
  c.nodelay = 1;
  c.interval = 10;
  c.resend = 2;
  c.nc = 1;
  return c;
}

KcpConfig congestion_control_config(std::uint32_t conv) {
  KcpConfig c = default_config(conv);
  c.nc = 0;
  return c;
}

const char* fsm_name(KcpFsm fsm) {
  switch (fsm) {
    case KcpFsm::Closed: return "Closed";
    case KcpFsm::Listen: return "Listen";
    case KcpFsm::SynReceived: return "SynReceived";
    case KcpFsm::SynSent: return "SynSent";
    case KcpFsm::Established: return "Established";
    case KcpFsm::LocalClosed: return "LocalClosed";
    case KcpFsm::PeerClosed: return "PeerClosed";
  }
  return "?";
}

Transition transition(KcpFsm old, std::uint8_t flag) {
  using namespace flags;
  const std::uint8_t m = flag & kLowFive;
  const bool rst = m & RST;
  const bool fin = m & FIN;
  switch (old) {
    case KcpFsm::Closed:
      if (fin && !rst) return {KcpFsm::Closed, RST};
      return {KcpFsm::Closed, std::nullopt};
    case KcpFsm::Listen:
      if (m == SYN) return {KcpFsm::SynReceived, SYN | ACK};
      return {KcpFsm::Listen, std::nullopt};
    case KcpFsm::SynReceived:
      if (m == SYN) return {KcpFsm::SynReceived, SYN | ACK};
      if (m == (ACK | DATA)) return {KcpFsm::Established, std::nullopt};
      if (rst) return {KcpFsm::Closed, std::nullopt};
      if (fin) return {KcpFsm::Closed, RST};
      return {KcpFsm::SynReceived, std::nullopt};
    case KcpFsm::SynSent:
      if (m == (SYN | ACK)) return {KcpFsm::Established, ACK | DATA};
      if (rst) return {KcpFsm::Closed, std::nullopt};
      if (fin) return {KcpFsm::Closed, RST};
      return {KcpFsm::SynSent, std::nullopt};
    case KcpFsm::Established:
      if (m == (SYN | ACK)) return {KcpFsm::Established, ACK | DATA};
      if (m == (ACK | DATA)) return {KcpFsm::Established, std::nullopt};
      if (rst) return {KcpFsm::Closed, std::nullopt};
      if (fin) return {KcpFsm::PeerClosed, std::nullopt};
      return {KcpFsm::Established, std::nullopt};
    case KcpFsm::LocalClosed:
      if (fin || rst) return {KcpFsm::Closed, std::nullopt};
      return {KcpFsm::LocalClosed, std::nullopt};
    case KcpFsm::PeerClosed:
      if (rst) return {KcpFsm::Closed, std::nullopt};
      return {KcpFsm::PeerClosed, std::nullopt};
  }
  return {old, std::nullopt};
}

}  // namespace kcp
