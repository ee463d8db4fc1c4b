// The root side's "_drm" path against a bare socket pair moving the same
// bytes: the same length-prefixed messages (a DrmFrameDmabuf with its
// descriptor, or a DrmFrame with a 1080p body), the same credit window of
// two frames and one acknowledgement byte per frame.
//
// - channel: DrmIpcConnection's producer half to its consumer half, each
//   end one task as the server and the host server drive them, as fast as
//   the credit lets them, against blocking sendmsg / recvmsg.
// - server: serve_connection and its capture worker over the stand-in
//   libdrmtap (its scanout made once, as a display's buffer is), the
//   consumer acknowledging at the top rate it may ask for (120 frames/s),
//   against a bare producer sending on the worker's own schedule.
//
// Frames/s (and bytes/s of the CPU path) and their ratio, the two of a pair
// run in turn three times; CPU time per frame of both is printed too.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/drm/connection.h"
#include "ipc/drm/enumerate.h"
#include "ipc/drm/server.h"
#include "ipc/drm/worker.h"
#include "test_support.h"
#include "vexo_common/async_util.h"

namespace {

using namespace std::chrono_literals;
using namespace ipc::drm;
namespace data = ipc::data;
using vexo_common::async_util::block_on;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::uint8_t kRate = 120;

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Run {
  double frames_per_s = 0;
  double cpu_ms_per_frame = 0;
};

template <class F>
Run timed(int frames, F&& body) {
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const int got = body();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  if (got != frames) std::fprintf(stderr, "  (only %d of %d frames)\n", got, frames);
  return {got / secs, got ? cpu * 1e3 / got : 0};
}

// ---- what both sides send -------------------------------------------------------------

std::string frame_json(bool cpu) {
  if (cpu) return ipc::Data(data::DrmFrame{kW, kH, std::nullopt, std::nullopt}).to_json();
  ipc::DmabufDesc d;
  d.buffer_id = (std::uint64_t{1} << 32) | 40;
  d.width = kW;
  d.height = kH;
  d.format = 0x34325258;
  d.fb_id = 40;
  d.num_planes = 1;
  d.pitches[0] = kW * 4;
  d.has_fd = true;
  return ipc::Data(data::DrmFrameDmabuf{d}).to_json();
}

int scanout_memfd() {
  const int fd = ::memfd_create("bench-scanout", MFD_CLOEXEC);
  if (fd >= 0 && ::ftruncate(fd, off_t(kW) * kH * 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::uint8_t> be32(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// Blocking writes through the connection's own sendmsg.
bool write_all(int fd, const std::uint8_t* p, std::size_t n, int pass_fd = -1) {
  while (n > 0) {
    const ssize_t w = send_with_fd(fd, std::span(p, n), {}, pass_fd);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
    pass_fd = -1;
  }
  return true;
}

// Reads n bytes; a descriptor that comes with them is closed.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    iovec iov{p, n};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    if (r <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_type != SCM_RIGHTS) continue;
      int got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      ::close(got);
    }
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// ---- the bare pair ----------------------------------------------------------------------

// Sends `frames` frames, at most two unacknowledged; `paced`: on the capture
// worker's schedule for a consumer at kRate.
void bare_produce(int fd, bool cpu, int frames, bool paced) {
  const std::string json = frame_json(cpu);
  std::vector<std::uint8_t> message = be32(std::uint32_t(json.size()));
  message.insert(message.end(), json.begin(), json.end());
  std::vector<std::uint8_t> body;
  if (cpu) {
    body = be32(kW * kH * 4);
    body.resize(4 + std::size_t(kW) * kH * 4, 0x40);
  }
  const int scanout = cpu ? -1 : scanout_memfd();
  int credit = kCreditWindow;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    if (paced) {
      std::this_thread::sleep_until(next);
      next = std::max(next + std::chrono::nanoseconds(1'000'000'000 / kRate), std::chrono::steady_clock::now());
    }
    std::uint8_t acks[64];
    for (ssize_t n; (n = ::recv(fd, acks, sizeof acks, MSG_DONTWAIT)) > 0;) credit = std::min<int>(credit + int(n), kCreditWindow);
    while (credit == 0) {
      const ssize_t n = ::recv(fd, acks, sizeof acks, 0);
      if (n <= 0) return;
      credit = std::min<int>(credit + int(n), kCreditWindow);
    }
    if (!write_all(fd, message.data(), message.size(), scanout)) return;
    if (cpu && !write_all(fd, body.data(), body.size())) return;
    --credit;
  }
  if (scanout >= 0) ::close(scanout);
}

int bare_consume(int fd, bool cpu, int frames) {
  std::vector<std::uint8_t> buf(std::size_t(kW) * kH * 4);
  const std::uint8_t ack = encode_frame_ack(kRate);
  int got = 0;
  for (; got < frames; ++got) {
    std::uint8_t len[4];
    if (!read_all(fd, len, 4)) break;
    const std::size_t n = (std::size_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    if (n > buf.size() || !read_all(fd, buf.data(), n)) break;
    if (cpu) {
      if (!read_all(fd, len, 4) || !read_all(fd, buf.data(), buf.size())) break;
    }
    if (::write(fd, &ack, 1) != 1) break;
  }
  return got;
}

Run bare(bool cpu, int frames, bool paced) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  Run r;
  {
    std::jthread producer([&] { bare_produce(sv[1], cpu, frames, paced); });
    r = timed(frames, [&] { return bare_consume(sv[0], cpu, frames); });
    ::shutdown(sv[0], SHUT_RDWR);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return r;
}

// ---- the channel ------------------------------------------------------------------------

// The producer half as the server's connection task drives it: one task
// that sends while it has credit and waits for acknowledgements when not.
vexo_common::Task<void> channel_produce(DrmIpcConnection& c, bool cpu, int frames) {
  const ipc::Data message = ipc::Data::deserialize(frame_json(cpu)).value();
  std::vector<std::uint8_t> body(cpu ? std::size_t(kW) * kH * 4 : 0, 0x40);
  const int scanout = cpu ? -1 : scanout_memfd();
  std::int32_t credit = kCreditWindow;
  std::uint8_t rate = 0;
  for (int i = 0; i < frames; ++i) {
    if (!c.drain_frame_acks(credit, rate)) break;
    while (credit == 0) {
      co_await c.readable();
      if (!c.drain_frame_acks(credit, rate)) break;
    }
    if (credit == 0) break;
    if (auto sent = co_await c.send(message, scanout); !sent) break;
    if (cpu) {
      if (auto sent = co_await c.write_frame(body); !sent) break;
    }
    --credit;
  }
  if (scanout >= 0) ::close(scanout);
  while (true) {
    auto m = co_await c.next(10000);
    if (!m || c.native_handle() < 0) break;
  }
}

void channel_producer(int fd, bool cpu, int frames) {
  boost::asio::io_context io;
  auto c = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(fd), vexo_common::system_clock()));
  if (c) block_on(io, channel_produce(*c, cpu, frames));
}

// The consumer half as a host server's capture stream drives it: one task
// that reads each frame (and its body) and acknowledges it.
vexo_common::Task<int> consume(DrmIpcConnection& c, int frames) {
  int got = 0;
  while (got < frames) {
    auto m = co_await c.next(5000);
    if (!m || !*m) break;
    const ipc::Data& d = (*m)->data;
    const bool dmabuf = std::holds_alternative<data::DrmFrameDmabuf>(d);
    const bool cpu = std::holds_alternative<data::DrmFrame>(d);
    if (cpu || std::holds_alternative<data::DrmCursor>(d)) {
      auto body = co_await c.next_raw_body();
      if (!body) break;
    }
    if (!dmabuf && !cpu) continue;
    ++got;
    if (auto acked = co_await c.send_frame_ack(kRate); !acked) break;
  }
  co_return got;
}

int consume(DrmIpcConnection& c, boost::asio::io_context& io, int frames) { return block_on(io, consume(c, frames)); }

Run channel(bool cpu, int frames) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  boost::asio::io_context io;
  auto c = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), vexo_common::system_clock()));
  if (!c) return {};
  std::optional<DrmIpcConnection> conn(std::move(*c));
  std::jthread producer([&] { channel_producer(sv[1], cpu, frames); });
  const Run r = timed(frames, [&] { return consume(*conn, io, frames); });
  conn.reset();  // the producer sees the close and ends
  return r;
}

// ---- the server -------------------------------------------------------------------------

const scrap::drm::Drmtap& fake_api() {
  static const scrap::drm::Drmtap t = scrap::drm::load_drmtap_from({FAKE_DRMTAP});
  return t;
}

class BenchHost : public DrmHost {
 public:
  explicit BenchHost(std::string dev_dri) : dev_dri_(std::move(dev_dri)) {}
  const scrap::drm::Drmtap& drmtap() override { return fake_api(); }
  std::string dev_dri() const override { return dev_dri_; }
  std::string socket_path() const override { return dev_dri_ + "/ipc_drm"; }
  bool allow_drm_capture() override { return true; }
  bool is_x11_session() override { return false; }
  std::optional<std::string> active_uid_text() override { return std::to_string(::geteuid()); }
  bool check_protected_peer(int) override { return true; }
  std::string option(const std::string&) override { return ""; }
  std::string uinput_path() const override { return dev_dri_ + "/no-uinput"; }
  std::shared_ptr<vexo_common::Clock> clock() override { return vexo_common::system_clock(); }

 private:
  std::string dev_dri_;
};

struct ServerSetup {
  testsupport::TempDir dir{"drm-bench"};
  std::string dev_dri = std::filesystem::canonical(dir.path()).string();
  std::string script = dev_dri + "/script";
  ServerSetup() {
    std::ofstream(dev_dri + "/card0") << "";
    // 240 Hz: the consumer's rate, not the display, sets the pace.
    std::ofstream(script) << "display " << dev_dri << "/card0 51 HDMI-A-1 0 0 " << kW << " " << kH << " 240 1\n"
                          << "frame " << kW << " " << kH << " " << kW * 4 << " 34325258 1\nkeep_frame\n"
                          << "cursor 1 2 2 1 1 10 20 ff00ff00\n";
    ::setenv("FAKE_DRMTAP_SCRIPT", script.c_str(), 1);
  }
};

Run server(ServerSetup& setup, bool cpu, int frames) {
  reset_drm_state_for_tests();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  auto host = std::make_shared<BenchHost>(setup.dev_dri);
  std::jthread producer([&] {
    boost::asio::io_context io;
    (void)block_on(io, serve_connection(host, sv[1]));
    ::close(sv[1]);
  });
  boost::asio::io_context io;
  auto c = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), vexo_common::system_clock()));
  if (!c) return {};
  const ipc::Data hello = data::DrmHello{false};
  const ipc::Data start = data::DrmStart{0, cpu};
  if (!block_on(io, c->send(hello)) || !block_on(io, c->next(5000)) || !block_on(io, c->send(start))) return {};
  // The first frames come before the worker has the consumer's rate.
  std::optional<DrmIpcConnection> conn(std::move(*c));
  (void)consume(*conn, io, 4);
  const Run r = timed(frames, [&] { return consume(*conn, io, frames); });
  conn.reset();  // the server sees the close and ends
  return r;
}

void report(const char* what, double unit_bytes, const Run (&pairs)[3][2]) {
  Run a{}, b{};
  for (const auto& p : pairs) {
    a.frames_per_s += p[0].frames_per_s / 3;
    a.cpu_ms_per_frame += p[0].cpu_ms_per_frame / 3;
    b.frames_per_s += p[1].frames_per_s / 3;
    b.cpu_ms_per_frame += p[1].cpu_ms_per_frame / 3;
  }
  if (unit_bytes > 0) {
    std::printf("  %-34s bare %8.1f MB/s, ours %8.1f MB/s", what, b.frames_per_s * unit_bytes / 1e6,
                a.frames_per_s * unit_bytes / 1e6);
  } else {
    std::printf("  %-34s bare %8.1f frames/s, ours %8.1f frames/s", what, b.frames_per_s, a.frames_per_s);
  }
  std::printf("  ratio %.2f (target >= 0.9); CPU per frame bare %.3f ms, ours %.3f ms\n",
              b.frames_per_s > 0 ? a.frames_per_s / b.frames_per_s : 0.0, b.cpu_ms_per_frame, a.cpu_ms_per_frame);
}

}  // namespace

// With an argument ("channel-dmabuf", "channel-cpu", "server-dmabuf",
// "server-cpu") only that pair runs, for a profiler; "channel-dmabuf-bare"
// and "channel-dmabuf-ours" run one side of the first pair three times and
// print nothing, so that a system-call count (perf stat) is of that side only.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  const double body = double(kW) * kH * 4;
  ServerSetup setup;
  Run pairs[3][2];
  if (only == "channel-dmabuf-bare" || only == "channel-dmabuf-ours") {
    for (int i = 0; i < 3; ++i) (void)(only.ends_with("bare") ? bare(false, 20000, false) : channel(false, 20000));
    return 0;
  }
  if (wanted("channel-dmabuf")) {
    for (auto& p : pairs) p[1] = bare(false, 20000, false), p[0] = channel(false, 20000);
    report("channel, DMA-BUF frames:", 0, pairs);
  }
  if (wanted("channel-cpu")) {
    for (auto& p : pairs) p[1] = bare(true, 300, false), p[0] = channel(true, 300);
    report("channel, 1080p CPU frames:", body, pairs);
  }
  if (wanted("server-dmabuf")) {
    for (auto& p : pairs) p[1] = bare(false, 240, true), p[0] = server(setup, false, 240);
    report("server at 120/s, DMA-BUF frames:", 0, pairs);
  }
  if (wanted("server-cpu")) {
    for (auto& p : pairs) p[1] = bare(true, 240, true), p[0] = server(setup, true, 240);
    report("server at 120/s, 1080p CPU frames:", body, pairs);
  }
  return 0;
}
