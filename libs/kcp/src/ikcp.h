// The KCP protocol: a selective-repeat ARQ over an unreliable datagram path.
// One control block per conversation; the caller feeds received datagrams to
// ikcp_input, calls ikcp_update on its clock, and gets datagrams to send
// through the output function.
//
// Segment format (little-endian, 24-byte header, then `len` bytes of data):
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32
// cmd: 81 push (data), 82 ack, 83 window probe, 84 window answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace kcp {

inline constexpr std::uint32_t IKCP_OVERHEAD = 24;
inline constexpr std::uint8_t IKCP_CMD_PUSH = 81;
inline constexpr std::uint8_t IKCP_CMD_ACK = 82;
inline constexpr std::uint8_t IKCP_CMD_WASK = 83;
inline constexpr std::uint8_t IKCP_CMD_WINS = 84;
// A message split into this many segments or more is refused by ikcp_send.
inline constexpr std::uint32_t IKCP_MAX_FRAGMENTS = 128;

struct IkcpSegment {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t resendts = 0;
  std::uint32_t rto = 0;
  std::uint32_t fastack = 0;
  std::uint32_t xmit = 0;
  std::vector<std::uint8_t> data;
};

struct IKCPCB;
// Called with each datagram's worth of segments; the return value is ignored.
using IkcpOutput = int (*)(const std::uint8_t* buf, int len, IKCPCB* kcp, void* user);

struct IKCPCB {
  std::uint32_t conv = 0, mtu = 0, mss = 0, state = 0;
  std::uint32_t snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
  std::uint32_t ts_recent = 0, ts_lastack = 0, ssthresh = 0;
  std::int32_t rx_rttval = 0, rx_srtt = 0, rx_rto = 0, rx_minrto = 0;
  std::uint32_t snd_wnd = 0, rcv_wnd = 0, rmt_wnd = 0, cwnd = 0, probe = 0;
  std::uint32_t current = 0, interval = 0, ts_flush = 0, xmit = 0;
  std::uint32_t nodelay = 0, updated = 0;
  std::uint32_t ts_probe = 0, probe_wait = 0;
  std::uint32_t dead_link = 0, incr = 0;
  std::deque<IkcpSegment> snd_queue, rcv_queue, snd_buf, rcv_buf;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acklist;  // (sn, ts)
  std::vector<std::uint8_t> buffer;
  int fastresend = 0;
  int fastlimit = 0;
  int nocwnd = 0;
  // 1: a byte stream (segments are filled up and carry no fragment numbers).
  int stream = 0;
  void* user = nullptr;
  IkcpOutput output = nullptr;
};

// A new control block for `conv`; `user` is passed to the output function.
IKCPCB* ikcp_create(std::uint32_t conv, void* user);
void ikcp_release(IKCPCB* kcp);
void ikcp_setoutput(IKCPCB* kcp, IkcpOutput output);
// The next message (stream mode: the next segment's bytes) into buf; its size,
// or -1 when nothing is ready, -3 when buf is too small.
int ikcp_recv(IKCPCB* kcp, std::uint8_t* buf, int len);
// Queues bytes for sending: the number of bytes queued, -1 for a negative
// length, -2 when the message would need 128 or more fragments.
int ikcp_send(IKCPCB* kcp, const std::uint8_t* buf, int len);
// Drives timers and sends what is due; `current` in milliseconds.
void ikcp_update(IKCPCB* kcp, std::uint32_t current);
// When ikcp_update should next be called (a time at or after `current`).
std::uint32_t ikcp_check(const IKCPCB* kcp, std::uint32_t current);
// Takes one received datagram: 0, or negative when it was refused (-1 too
// short or another conversation, -2 a length beyond the bytes left, -3 an
// unknown command). Segments before a refused one were taken.
int ikcp_input(IKCPCB* kcp, const std::uint8_t* data, long size);
void ikcp_flush(IKCPCB* kcp);
// The size of the next message, or -1 when none is complete.
int ikcp_peeksize(const IKCPCB* kcp);
int ikcp_setmtu(IKCPCB* kcp, int mtu);
int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd);
// Segments waiting to be sent or acknowledged.
int ikcp_waitsnd(const IKCPCB* kcp);
int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc);

// The 24-byte segment header, for the input checks and tests.
struct SegmentHeader {
  std::uint32_t conv;
  std::uint8_t cmd;
  std::uint8_t frg;
  std::uint16_t wnd;
  std::uint32_t ts;
  std::uint32_t sn;
  std::uint32_t una;
  std::uint32_t len;
};
void encode_segment_header(const SegmentHeader& h, std::uint8_t* out);
SegmentHeader decode_segment_header(const std::uint8_t* in);

}  // namespace kcp
