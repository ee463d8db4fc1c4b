// Received datagrams: the packet header and handshake of the endpoint, and
// the segment input of a control block in stream mode (every segment length
// checked against the bytes left), followed by a receive and an update.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kcp/endpoint.h"
#include "kcp/ikcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto clock = std::make_shared<vexo_common::ManualClock>();
  {
    kcp::KcpEndpoint ep(clock);
    if (auto packet = kcp::KcpPacket::from_datagram(std::span(data, size))) {
      (void)ep.handle_packet(*packet);
      (void)ep.handle_packet(*packet);
      ep.keepalive_pass();
      ep.reaper_pass();
    }
  }
  kcp::IKCPCB* kcb = kcp::ikcp_create(size >= 4 ? std::uint32_t(data[0]) | (std::uint32_t(data[1]) << 8) |
                                                      (std::uint32_t(data[2]) << 16) | (std::uint32_t(data[3]) << 24)
                                                : 0,
                                      nullptr);
  kcb->stream = 1;
  kcp::ikcp_setoutput(kcb, [](const std::uint8_t*, int, kcp::IKCPCB*, void*) { return 0; });
  kcp::ikcp_nodelay(kcb, 1, 10, 2, 1);
  kcp::ikcp_update(kcb, 0);
  (void)kcp::ikcp_input(kcb, data, static_cast<long>(size));
  std::uint8_t buf[4096];
  while (kcp::ikcp_peeksize(kcb) >= 0 && kcp::ikcp_recv(kcb, buf, sizeof buf) >= 0) {
  }
  kcp::ikcp_update(kcb, 20);
  kcp::ikcp_release(kcb);
  return 0;
}
