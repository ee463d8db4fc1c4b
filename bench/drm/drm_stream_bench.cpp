// 1080p BGRA frames from a producer over a socket pair, paced by the
// consumer's acknowledgements as the root service paces them: through the
// host's receive session, the capturer's slot and `DrmCapturer::frame` into
// what the encoder reads, against a bare reader of the same messages that
// hands each body straight to the same consumer. Frames per second of both
// and their ratio are printed.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "server/backends/drm_capturer/stream.h"
#include "vexo_common/async_util.h"

namespace {

using namespace std::chrono_literals;
namespace drm = server::drm_capturer;
namespace data = ipc::data;
using ipc::drm::DrmIpcConnection;
using vexo_common::UniqueFd;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::async_util::block_on;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 240;

ipc::DrmDisplayInfo display() {
  ipc::DrmDisplayInfo d;
  d.name = "HDMI-A-1";
  d.crtc_id = 51;
  d.width = kW;
  d.height = kH;
  d.active = true;
  d.device = "/dev/dri/card0";
  return d;
}

// Sends the display list after the hello, then `kFrames` frames, each body
// differing in its first byte, keeping at most two unacknowledged.
void produce(int fd, bool handshake) {
  boost::asio::io_context io;
  auto c = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(fd), vexo_common::system_clock()));
  if (!c) return;
  if (handshake) {
    (void)block_on(io, c->next(10000));
    (void)block_on(io, c->send(ipc::Data(data::DrmDisplayList{{display()}})));
    (void)block_on(io, c->next(10000));
  }
  std::vector<std::uint8_t> body(std::size_t(kW) * kH * 4, 0x40);
  std::int32_t credit = 2;
  for (int i = 0; i < kFrames; ++i) {
    while (credit == 0) {
      std::int32_t got = 0;
      std::uint8_t rate = 0;
      block_on(io, c->readable());
      if (!c->drain_frame_acks(got, rate)) return;
      credit += got;
    }
    body[0] = static_cast<std::uint8_t>(i);
    if (!block_on(io, c->send(ipc::Data(data::DrmFrame{kW, kH, std::nullopt, std::nullopt})))) return;
    if (!block_on(io, c->write_frame(body))) return;
    --credit;
  }
  // Stay until the consumer has read everything and closes its end.
  while (block_on(io, c->next(10000))) {
  }
}

std::uint64_t g_sink = 0;
// What the encoder would read first of a frame.
void encode_input(const std::uint8_t* p, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; i += 4096) s += p[i];
  g_sink += s;
}

struct NoProbe : drm::AvailabilityHost {
  bool allow_drm_capture() override { return true; }
  bool is_x11_session() override { return false; }
  Result<drm::DisplayList> request_display_list(bool) override { return vexo_common::Err("none"); }
  void clear_display_info_cache() override {}
  void update_uinput_range() override {}
};

class OneConnection : public drm::StreamHost {
 public:
  explicit OneConnection(int fd) : fd_(fd) {}
  Task<Result<DrmIpcConnection>> connect(std::uint64_t) override {
    co_return co_await DrmIpcConnection::adopt(vexo_common::UniqueFd(fd_), vexo_common::system_clock());
  }
  std::optional<scrap::drm::DrmRenderContext> open_render(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::uint32_t render_nodes() override { return 1; }

 private:
  int fd_;
};

double through_the_capturer() {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  std::thread producer(produce, sv[1], true);
  auto clock = vexo_common::system_clock();
  auto avail = std::make_shared<drm::Availability>(std::make_shared<NoProbe>(), clock);
  drm::CursorStore cursors;
  drm::DisplayMemo memo;
  OneConnection host(sv[0]);
  auto slot = std::make_shared<drm::DrmStreamState>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread session([&] {
    boost::asio::io_context io;
    block_on(io, drm::run_drm_stream({0, display(), stop, slot}, {host, *avail, cursors, memo},
                                     [](Result<drm::Handshake>) {}));
  });
  drm::DrmCapturer capturer({}, slot, std::make_shared<std::atomic<bool>>(false), avail, clock);
  int got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (got < kFrames) {
    auto f = capturer.frame(33ms);
    if (f) {
      encode_input(f->data, f->size);
      ++got;
    } else if (f.err().kind != vexo_common::ErrorKind::WouldBlock) {
      std::fprintf(stderr, "capturer: %s\n", f.error().c_str());
      break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop->store(true);
  session.join();
  producer.join();
  return got / secs;
}

double bare() {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  std::thread producer(produce, sv[1], false);
  boost::asio::io_context io;
  auto c = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), vexo_common::system_clock()));
  std::vector<std::uint8_t> buffer;
  int got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (got < kFrames) {
    auto m = block_on(io, c->next(5000));
    if (!m || !*m) break;
    auto body = block_on(io, c->next_raw_body(5000));
    if (!body) break;
    buffer.assign(body->begin(), body->end());
    (void)block_on(io, c->send_frame_ack(30));
    encode_input(buffer.data(), buffer.size());
    ++got;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::shutdown(c->native_handle(), SHUT_RDWR);
  producer.join();
  return got / secs;
}

}  // namespace

int main() {
  // Alternate the two so that a change of load touches both alike.
  double a = 0, b = 0;
  for (int round = 0; round < 3; ++round) {
    b += bare();
    a += through_the_capturer();
  }
  a /= 3;
  b /= 3;
  std::printf("  1080p BGRA frames/s: bare %.1f, session and capturer %.1f\n", b, a);
  std::printf("  session and capturer / bare   %6.2f   (target >= 0.95)\n", b > 0 ? a / b : 0.0);
  return g_sink == 42 ? 1 : 0;
}
