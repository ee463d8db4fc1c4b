#include "kcp/ikcp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kcp {

namespace {

constexpr std::uint32_t kRtoNoDelay = 30;
constexpr std::uint32_t kRtoMin = 100;
constexpr std::uint32_t kRtoDef = 200;
constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kAskSend = 1;  // ask the peer for its window
constexpr std::uint32_t kAskTell = 2;  // tell the peer our window
constexpr std::uint32_t kWndSnd = 32;
constexpr std::uint32_t kWndRcv = 128;
constexpr std::uint32_t kMtuDef = 1400;
constexpr std::uint32_t kInterval = 100;
constexpr std::uint32_t kDeadLink = 20;
constexpr std::uint32_t kThreshInit = 2;
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kProbeInit = 7000;
constexpr std::uint32_t kProbeLimit = 120000;
constexpr int kFastAckLimit = 5;

// Sequence numbers and timestamps wrap: compare by signed difference.
inline std::int32_t diff(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

std::uint32_t wnd_unused(const IKCPCB* kcp) {
  return kcp->rcv_queue.size() < kcp->rcv_wnd ? kcp->rcv_wnd - static_cast<std::uint32_t>(kcp->rcv_queue.size())
                                              : 0;
}

void shrink_buf(IKCPCB* kcp) { kcp->snd_una = kcp->snd_buf.empty() ? kcp->snd_nxt : kcp->snd_buf.front().sn; }

void update_ack(IKCPCB* kcp, std::int32_t rtt) {
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = rtt / 2;
  } else {
    // The round trip comes from a timestamp the peer echoes and can be any
    // 31-bit value: the averages are taken in 64 bits (each stays within the
    // range of its inputs).
    const std::int64_t delta = std::abs(std::int64_t(rtt) - kcp->rx_srtt);
    kcp->rx_rttval = static_cast<std::int32_t>((3 * std::int64_t(kcp->rx_rttval) + delta) / 4);
    kcp->rx_srtt = static_cast<std::int32_t>((7 * std::int64_t(kcp->rx_srtt) + rtt) / 8);
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  std::int64_t rto = std::int64_t(kcp->rx_srtt) + std::max<std::int64_t>(kcp->interval, 4 * std::int64_t(kcp->rx_rttval));
  kcp->rx_rto = static_cast<std::int32_t>(std::clamp<std::int64_t>(rto, kcp->rx_minrto, kRtoMax));
}

void parse_ack(IKCPCB* kcp, std::uint32_t sn) {
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return;
  for (auto it = kcp->snd_buf.begin(); it != kcp->snd_buf.end(); ++it) {
    if (sn == it->sn) {
      kcp->snd_buf.erase(it);
      break;
    }
    if (diff(sn, it->sn) < 0) break;
  }
}

void parse_una(IKCPCB* kcp, std::uint32_t una) {
  while (!kcp->snd_buf.empty() && diff(una, kcp->snd_buf.front().sn) > 0) kcp->snd_buf.pop_front();
}

void parse_fastack(IKCPCB* kcp, std::uint32_t sn) {
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return;
  for (auto& seg : kcp->snd_buf) {
    if (diff(sn, seg.sn) < 0) break;
    if (sn != seg.sn) ++seg.fastack;
  }
}

void move_ready_to_queue(IKCPCB* kcp) {
  while (!kcp->rcv_buf.empty()) {
    auto& seg = kcp->rcv_buf.front();
    if (seg.sn != kcp->rcv_nxt || kcp->rcv_queue.size() >= kcp->rcv_wnd) break;
    kcp->rcv_queue.push_back(std::move(seg));
    kcp->rcv_buf.pop_front();
    ++kcp->rcv_nxt;
  }
}

void parse_data(IKCPCB* kcp, IkcpSegment&& seg) {
  std::uint32_t sn = seg.sn;
  if (diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || diff(sn, kcp->rcv_nxt) < 0) return;
  // Keep rcv_buf ordered by sn; search from the back, where new data lands.
  auto it = kcp->rcv_buf.end();
  bool repeat = false;
  while (it != kcp->rcv_buf.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) kcp->rcv_buf.insert(it, std::move(seg));
  move_ready_to_queue(kcp);
}

void emit(IKCPCB* kcp, std::size_t len) {
  if (len == 0 || kcp->output == nullptr) return;
  kcp->output(kcp->buffer.data(), static_cast<int>(len), kcp, kcp->user);
}

std::uint8_t* encode_seg(const IkcpSegment& seg, std::uint8_t* p) {
  encode_segment_header({seg.conv, seg.cmd, seg.frg, seg.wnd, seg.ts, seg.sn, seg.una,
                         static_cast<std::uint32_t>(seg.data.size())},
                        p);
  return p + IKCP_OVERHEAD;
}

}  // namespace

void encode_segment_header(const SegmentHeader& h, std::uint8_t* p) {
  put32(p, h.conv);
  p[4] = h.cmd;
  p[5] = h.frg;
  p[6] = static_cast<std::uint8_t>(h.wnd);
  p[7] = static_cast<std::uint8_t>(h.wnd >> 8);
  put32(p + 8, h.ts);
  put32(p + 12, h.sn);
  put32(p + 16, h.una);
  put32(p + 20, h.len);
}

SegmentHeader decode_segment_header(const std::uint8_t* p) {
  SegmentHeader h{};
  h.conv = get32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = static_cast<std::uint16_t>(p[6] | (p[7] << 8));
  h.ts = get32(p + 8);
  h.sn = get32(p + 12);
  h.una = get32(p + 16);
  h.len = get32(p + 20);
  return h;
}

IKCPCB* ikcp_create(std::uint32_t conv, void* user) {
  auto* kcp = new IKCPCB;
  kcp->conv = conv;
  kcp->user = user;
  kcp->snd_wnd = kWndSnd;
  kcp->rcv_wnd = kWndRcv;
  kcp->rmt_wnd = kWndRcv;
  kcp->mtu = kMtuDef;
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->buffer.resize((kcp->mtu + IKCP_OVERHEAD) * 3);
  kcp->rx_rto = kRtoDef;
  kcp->rx_minrto = kRtoMin;
  kcp->interval = kInterval;
  kcp->ts_flush = kInterval;
  kcp->ssthresh = kThreshInit;
  kcp->fastlimit = kFastAckLimit;
  kcp->dead_link = kDeadLink;
  return kcp;
}

void ikcp_release(IKCPCB* kcp) { delete kcp; }

void ikcp_setoutput(IKCPCB* kcp, IkcpOutput output) { kcp->output = output; }

int ikcp_peeksize(const IKCPCB* kcp) {
  if (kcp->rcv_queue.empty()) return -1;
  const auto& first = kcp->rcv_queue.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (kcp->rcv_queue.size() < std::size_t(first.frg) + 1) return -1;
  std::size_t length = 0;
  for (const auto& seg : kcp->rcv_queue) {
    length += seg.data.size();
    if (seg.frg == 0) break;
  }
  return static_cast<int>(length);
}

int ikcp_recv(IKCPCB* kcp, std::uint8_t* buf, int len) {
  if (kcp->rcv_queue.empty()) return -1;
  int peeksize = ikcp_peeksize(kcp);
  if (peeksize < 0) return -2;
  if (peeksize > len) return -3;
  bool recover = kcp->rcv_queue.size() >= kcp->rcv_wnd;
  int copied = 0;
  while (!kcp->rcv_queue.empty()) {
    auto& seg = kcp->rcv_queue.front();
    if (buf != nullptr && !seg.data.empty()) std::memcpy(buf + copied, seg.data.data(), seg.data.size());
    copied += static_cast<int>(seg.data.size());
    std::uint8_t frg = seg.frg;
    kcp->rcv_queue.pop_front();
    if (frg == 0) break;
  }
  move_ready_to_queue(kcp);
  // The window was full and has room again: tell the peer at the next flush.
  if (kcp->rcv_queue.size() < kcp->rcv_wnd && recover) kcp->probe |= kAskTell;
  return copied;
}

int ikcp_send(IKCPCB* kcp, const std::uint8_t* buf, int len) {
  if (len < 0) return -1;
  int sent = 0;
  if (kcp->stream != 0 && !kcp->snd_queue.empty()) {
    auto& last = kcp->snd_queue.back();
    if (last.data.size() < kcp->mss) {
      int capacity = static_cast<int>(kcp->mss - last.data.size());
      int extend = std::min(len, capacity);
      last.data.insert(last.data.end(), buf, buf + extend);
      last.frg = 0;
      buf += extend;
      len -= extend;
      sent = extend;
    }
    if (len <= 0) return sent;
  }
  std::uint32_t count = len <= static_cast<int>(kcp->mss) ? 1 : (std::uint32_t(len) + kcp->mss - 1) / kcp->mss;
  if (count >= IKCP_MAX_FRAGMENTS) return -2;
  for (std::uint32_t i = 0; i < count; ++i) {
    int size = std::min(len, static_cast<int>(kcp->mss));
    IkcpSegment seg;
    if (size > 0) seg.data.assign(buf, buf + size);
    seg.frg = kcp->stream == 0 ? static_cast<std::uint8_t>(count - i - 1) : 0;
    kcp->snd_queue.push_back(std::move(seg));
    buf += size;
    len -= size;
    sent += size;
  }
  return sent;
}

int ikcp_input(IKCPCB* kcp, const std::uint8_t* data, long size) {
  if (data == nullptr || size < static_cast<long>(IKCP_OVERHEAD)) return -1;
  std::uint32_t prev_una = kcp->snd_una;
  std::uint32_t maxack = 0;
  bool got_ack = false;
  while (size >= static_cast<long>(IKCP_OVERHEAD)) {
    SegmentHeader h = decode_segment_header(data);
    data += IKCP_OVERHEAD;
    size -= IKCP_OVERHEAD;
    // A length beyond the bytes left is a forged or cut segment.
    if (static_cast<unsigned long>(size) < h.len) return -2;
    if (h.conv != kcp->conv) return -1;
    if (h.cmd != IKCP_CMD_PUSH && h.cmd != IKCP_CMD_ACK && h.cmd != IKCP_CMD_WASK && h.cmd != IKCP_CMD_WINS)
      return -3;
    kcp->rmt_wnd = h.wnd;
    parse_una(kcp, h.una);
    shrink_buf(kcp);
    if (h.cmd == IKCP_CMD_ACK) {
      if (diff(kcp->current, h.ts) >= 0) update_ack(kcp, diff(kcp->current, h.ts));
      parse_ack(kcp, h.sn);
      shrink_buf(kcp);
      if (!got_ack || diff(h.sn, maxack) > 0) maxack = h.sn;
      got_ack = true;
    } else if (h.cmd == IKCP_CMD_PUSH) {
      if (diff(h.sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
        kcp->acklist.emplace_back(h.sn, h.ts);
        if (diff(h.sn, kcp->rcv_nxt) >= 0) {
          IkcpSegment seg;
          seg.conv = h.conv;
          seg.cmd = h.cmd;
          // In stream mode every segment stands alone: a fragment number from
          // the peer could otherwise hold delivery back for good.
          seg.frg = kcp->stream != 0 ? 0 : h.frg;
          seg.wnd = h.wnd;
          seg.ts = h.ts;
          seg.sn = h.sn;
          seg.una = h.una;
          if (h.len > 0) seg.data.assign(data, data + h.len);
          parse_data(kcp, std::move(seg));
        }
      }
    } else if (h.cmd == IKCP_CMD_WASK) {
      kcp->probe |= kAskTell;
    }
    data += h.len;
    size -= h.len;
  }
  if (got_ack) parse_fastack(kcp, maxack);
  if (diff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
    std::uint32_t mss = kcp->mss;
    if (kcp->cwnd < kcp->ssthresh) {
      ++kcp->cwnd;
      kcp->incr += mss;
    } else {
      if (kcp->incr < mss) kcp->incr = mss;
      kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
      if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd = (kcp->incr + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
    }
  }
  return 0;
}

void ikcp_flush(IKCPCB* kcp) {
  if (kcp->updated == 0) return;
  std::uint32_t current = kcp->current;
  std::uint8_t* const base = kcp->buffer.data();
  std::uint8_t* p = base;
  auto room_for = [&](std::size_t need) {
    if (static_cast<std::size_t>(p - base) + need > kcp->mtu) {
      emit(kcp, static_cast<std::size_t>(p - base));
      p = base;
    }
  };

  IkcpSegment seg;
  seg.conv = kcp->conv;
  seg.cmd = IKCP_CMD_ACK;
  seg.wnd = static_cast<std::uint16_t>(std::min<std::uint32_t>(wnd_unused(kcp), 0xffff));
  seg.una = kcp->rcv_nxt;

  for (const auto& [sn, ts] : kcp->acklist) {
    room_for(IKCP_OVERHEAD);
    seg.sn = sn;
    seg.ts = ts;
    p = encode_seg(seg, p);
  }
  kcp->acklist.clear();

  // The peer's window is closed: probe it, backing off.
  if (kcp->rmt_wnd == 0) {
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = kProbeInit;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (diff(current, kcp->ts_probe) >= 0) {
      if (kcp->probe_wait < kProbeInit) kcp->probe_wait = kProbeInit;
      kcp->probe_wait += kcp->probe_wait / 2;
      if (kcp->probe_wait > kProbeLimit) kcp->probe_wait = kProbeLimit;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= kAskSend;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (kcp->probe & kAskSend) {
    seg.cmd = IKCP_CMD_WASK;
    room_for(IKCP_OVERHEAD);
    p = encode_seg(seg, p);
  }
  if (kcp->probe & kAskTell) {
    seg.cmd = IKCP_CMD_WINS;
    room_for(IKCP_OVERHEAD);
    p = encode_seg(seg, p);
  }
  kcp->probe = 0;

  std::uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
  if (kcp->nocwnd == 0) cwnd = std::min(kcp->cwnd, cwnd);

  while (!kcp->snd_queue.empty() && diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0) {
    IkcpSegment next = std::move(kcp->snd_queue.front());
    kcp->snd_queue.pop_front();
    next.conv = kcp->conv;
    next.cmd = IKCP_CMD_PUSH;
    next.wnd = seg.wnd;
    next.ts = current;
    next.sn = kcp->snd_nxt++;
    next.una = kcp->rcv_nxt;
    next.resendts = current;
    next.rto = static_cast<std::uint32_t>(kcp->rx_rto);
    next.fastack = 0;
    next.xmit = 0;
    kcp->snd_buf.push_back(std::move(next));
  }

  std::uint32_t resent = kcp->fastresend > 0 ? static_cast<std::uint32_t>(kcp->fastresend) : 0xffffffffu;
  std::uint32_t rtomin = kcp->nodelay == 0 ? (static_cast<std::uint32_t>(kcp->rx_rto) >> 3) : 0;
  bool change = false;
  bool lost = false;

  for (auto& s : kcp->snd_buf) {
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      ++s.xmit;
      s.rto = static_cast<std::uint32_t>(kcp->rx_rto);
      s.resendts = current + s.rto + rtomin;
    } else if (diff(current, s.resendts) >= 0) {
      needsend = true;
      ++s.xmit;
      ++kcp->xmit;
      if (kcp->nodelay == 0) {
        s.rto += std::max(s.rto, static_cast<std::uint32_t>(kcp->rx_rto));
      } else {
        std::uint32_t step = kcp->nodelay < 2 ? s.rto : static_cast<std::uint32_t>(kcp->rx_rto);
        s.rto += step / 2;
      }
      s.resendts = current + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      if (static_cast<int>(s.xmit) <= kcp->fastlimit || kcp->fastlimit <= 0) {
        needsend = true;
        ++s.xmit;
        s.fastack = 0;
        s.resendts = current + s.rto;
        change = true;
      }
    }
    if (needsend) {
      s.ts = current;
      s.wnd = seg.wnd;
      s.una = kcp->rcv_nxt;
      room_for(IKCP_OVERHEAD + s.data.size());
      p = encode_seg(s, p);
      if (!s.data.empty()) {
        std::memcpy(p, s.data.data(), s.data.size());
        p += s.data.size();
      }
      if (s.xmit >= kcp->dead_link) kcp->state = 0xffffffffu;
    }
  }
  emit(kcp, static_cast<std::size_t>(p - base));

  if (change) {
    std::uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
    kcp->ssthresh = std::max(inflight / 2, kThreshMin);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  if (lost) {
    kcp->ssthresh = std::max(cwnd / 2, kThreshMin);
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

void ikcp_update(IKCPCB* kcp, std::uint32_t current) {
  kcp->current = current;
  if (kcp->updated == 0) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  std::int32_t slap = diff(current, kcp->ts_flush);
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    if (diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ikcp_flush(kcp);
  }
}

std::uint32_t ikcp_check(const IKCPCB* kcp, std::uint32_t current) {
  if (kcp->updated == 0) return current;
  std::uint32_t ts_flush = kcp->ts_flush;
  if (diff(current, ts_flush) >= 10000 || diff(current, ts_flush) < -10000) ts_flush = current;
  if (diff(current, ts_flush) >= 0) return current;
  std::uint32_t tm_flush = static_cast<std::uint32_t>(diff(ts_flush, current));
  std::uint32_t tm_packet = 0x7fffffff;
  for (const auto& s : kcp->snd_buf) {
    std::int32_t d = diff(s.resendts, current);
    if (d <= 0) return current;
    if (static_cast<std::uint32_t>(d) < tm_packet) tm_packet = static_cast<std::uint32_t>(d);
  }
  std::uint32_t minimal = std::min(tm_packet, tm_flush);
  if (minimal >= kcp->interval) minimal = kcp->interval;
  return current + minimal;
}

int ikcp_setmtu(IKCPCB* kcp, int mtu) {
  if (mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) return -1;
  kcp->mtu = static_cast<std::uint32_t>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->buffer.assign((kcp->mtu + IKCP_OVERHEAD) * 3, 0);
  return 0;
}

int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd) {
  if (sndwnd > 0) kcp->snd_wnd = static_cast<std::uint32_t>(sndwnd);
  if (rcvwnd > 0) kcp->rcv_wnd = std::max(static_cast<std::uint32_t>(rcvwnd), kWndRcv);
  return 0;
}

int ikcp_waitsnd(const IKCPCB* kcp) { return static_cast<int>(kcp->snd_buf.size() + kcp->snd_queue.size()); }

int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<std::uint32_t>(nodelay);
    kcp->rx_minrto = nodelay != 0 ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) kcp->interval = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

}  // namespace kcp
