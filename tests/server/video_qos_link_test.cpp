// The quality controller on a real link: a host's stream of frames through
// a TCP relay on loopback that throttles what it passes on, delay tests
// echoed by the far end, the controller's frame rate pacing the frames.
// After the link's rate falls below the stream's, the queue on the link
// must drain and stay drained: a rate that climbs back to where the queue
// stood brings it back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "server/services/video_qos.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/thread.h"

namespace {

using namespace std::chrono_literals;
using server::video_qos::VideoQos;
using vexo_common::StopToken;
using vexo_common::Thread;

// A busy screen at the coarsest quantizer: frames of a fixed size, at any
// rate from 5 fps far over the encoder's bitrate, so that only the frame
// rate shortens a queue.
constexpr std::size_t kFrameBytes = 12'000;
constexpr std::uint32_t kBitrate = 300;
constexpr double kFastLink = 1'000'000;  // bytes a second: 30 fps fit at a third
constexpr double kSlowLink = 200'000;    // 30 fps come to 1.8 times this
constexpr auto kQueue = 1s;              // what the bottleneck holds before it pushes back

int listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Small buffers: what the link cannot carry waits in the sender's writes,
  // as behind the host's bounded unsent bytes, not in the kernel.
  const int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// Messages: a kind byte ('F' a frame, 'P' a delay test) and a 4-byte length.
bool send_message(int fd, char kind, std::size_t len) {
  std::vector<std::uint8_t> m(5 + len, 0);
  m[0] = std::uint8_t(kind);
  const auto l = std::uint32_t(len);
  std::memcpy(&m[1], &l, 4);
  return write_all(fd, m.data(), m.size());
}

// host -> relay (throttled to `rate` bytes a second) -> viewer, and the
// viewer's echoes straight back. Every end is a real TCP socket.
class ThrottledLink {
 public:
  ThrottledLink() {
    std::uint16_t in_port = 0, out_port = 0;
    const int in = listener(in_port), out = listener(out_port);
    host_ = connect_to(in_port);
    relay_in_ = ::accept(in, nullptr, nullptr);
    relay_out_ = connect_to(out_port);
    viewer_ = ::accept(out, nullptr, nullptr);
    ::close(in);
    ::close(out);
    const int small = 16 * 1024;
    ::setsockopt(relay_in_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    relay_ = Thread("test-relay", [this](const StopToken& stop) { relay(stop); });
  }
  ~ThrottledLink() {
    shut();
    relay_ = Thread();
    for (int fd : {host_, relay_in_, relay_out_, viewer_}) ::close(fd);
  }
  // Ends every read and write on the link: the threads that use it return.
  void shut() {
    for (int fd : {host_, relay_in_, relay_out_, viewer_}) ::shutdown(fd, SHUT_RDWR);
  }
  int host() const { return host_; }
  int viewer() const { return viewer_; }
  std::atomic<double> rate{kFastLink};

 private:
  // The bottleneck: each segment read leaves `rate` later than the one
  // before it; the relay reads on while what it holds would leave within
  // kQueue (a deep queue at the bottleneck, as a home router's), then the
  // sender's writes wait.
  void relay(const StopToken& stop) {
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> held;
    Clock::time_point last = vexo_common::machine_now();
    std::uint8_t buf[1448];
    while (!stop.stop_requested()) {
      const auto now = vexo_common::machine_now();
      while (!held.empty() && held.front().first <= now) {
        if (!write_all(relay_out_, held.front().second.data(), held.front().second.size())) return;
        held.pop_front();
      }
      const bool room = last - now < kQueue;
      pollfd fds[2] = {{relay_in_, short(room ? POLLIN : 0), 0}, {relay_out_, POLLIN, 0}};
      auto wait = 20ms;
      if (!held.empty()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(held.front().first - now));
      }
      if (::poll(fds, 2, int(std::max<long>(wait.count(), 1))) < 0) return;
      if (fds[1].revents & POLLIN) {
        const ssize_t r = ::recv(relay_out_, buf, sizeof buf, 0);
        if (r <= 0 || !write_all(relay_in_, buf, std::size_t(r))) return;
      }
      if (fds[0].revents & POLLIN) {
        const ssize_t r = ::recv(relay_in_, buf, sizeof buf, 0);
        if (r <= 0) return;
        last = std::max(last, vexo_common::machine_now()) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(r) / rate.load()));
        held.emplace_back(last, std::vector<std::uint8_t>(buf, buf + r));
      }
    }
  }

  int host_ = -1, relay_in_ = -1, relay_out_ = -1, viewer_ = -1;
  Thread relay_;
};

TEST(VideoQosLink, TheQueueDrainsAfterTheLinkSlowsAndStaysDrained) {
  VideoQos qos{{}, [](const std::string&) { return std::string("Y"); }};
  std::mutex qos_lock;
  {
    std::lock_guard lk(qos_lock);
    qos.on_connection_open(1);
    qos.new_display("monitor0");
    qos.set_encoder_info("monitor0", true, kBitrate);
  }
  ThrottledLink link;
  std::atomic<std::uint64_t> written{0}, received{0};
  std::atomic<int> reports{0};
  // What stood on the link at each delay report, in bytes.
  std::vector<std::uint64_t> queued;
  std::mutex queued_lock;

  // The far end: reads every message, echoes each delay test.
  Thread viewer("test-viewer", [&] {
    std::vector<std::uint8_t> body(kFrameBytes);
    for (;;) {
      std::uint8_t head[5];
      if (!read_all(link.viewer(), head, 5)) return;
      std::uint32_t len = 0;
      std::memcpy(&len, &head[1], 4);
      body.resize(len);
      if (!read_all(link.viewer(), body.data(), len)) return;
      received += 5 + len;
      if (head[0] == 'P' && !send_message(link.viewer(), 'P', 0)) return;
    }
  });
  // The host's side of the delay tests: one out at a time, each timed to
  // its echo; each frame paced by the controller's rate.
  std::atomic<bool> probe_out{false};
  std::atomic<std::int64_t> probe_sent_ns{0};
  Thread echoes("test-echoes", [&] {
    for (;;) {
      std::uint8_t head[5];
      if (!read_all(link.host(), head, 5)) return;
      const auto now = vexo_common::machine_now().time_since_epoch();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now - std::chrono::nanoseconds(probe_sent_ns.load()))
                          .count();
      {
        std::lock_guard lk(queued_lock);
        queued.push_back(written.load() - received.load());
      }
      {
        std::lock_guard lk(qos_lock);
        qos.user_network_delay(1, std::uint32_t(std::max<std::int64_t>(ms, 0)));
      }
      probe_out = false;
      ++reports;
    }
  });
  Thread host("test-host", [&](const StopToken& stop) {
    auto tick = vexo_common::machine_now();
    auto probe_due = tick;
    std::uint64_t frames = 0, bytes = 0;
    while (!stop.stop_requested()) {
      const auto start = vexo_common::machine_now();
      if (!send_message(link.host(), 'F', kFrameBytes)) return;
      written += 5 + kFrameBytes;
      ++frames;
      bytes += kFrameBytes;
      const auto now = vexo_common::machine_now();
      if (!probe_out && now >= probe_due) {
        probe_out = true;
        probe_sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        if (!send_message(link.host(), 'P', 0)) return;
        written += 5;
        probe_due = now + 250ms;
      }
      std::chrono::nanoseconds spf;
      {
        std::lock_guard lk(qos_lock);
        if (now - tick >= 1s) {
          qos.tick("monitor0", frames, bytes);
          frames = bytes = 0;
          tick = now;
        }
        spf = qos.spf();
      }
      const auto took = vexo_common::machine_now() - start;
      if (took < spf && stop.wait_for(*vexo_common::system_clock(), spf - took)) return;
    }
  });

  // Declared last, gone first: the threads above return before they join.
  struct ShutFirst {
    ThrottledLink& link;
    ~ShutFirst() { link.shut(); }
  } shut_first{link};

  // A delay report comes about once a second: a host that stops reporting
  // fails the wait.
  auto wait_reports = [&](int n) {
    const int until = reports.load() + n;
    return testsupport::wait_until([&] { return reports.load() >= until; }, std::chrono::seconds(5 + 3 * n));
  };
  // Past the start: 30 fps, the link a third full.
  auto fps = [&] {
    std::lock_guard lk(qos_lock);
    return qos.fps();
  };
  for (int i = 0; i < 40 && fps() != 30u; ++i) ASSERT_TRUE(wait_reports(1)) << "no delay report";
  ASSERT_EQ(fps(), 30u);
  ASSERT_TRUE(wait_reports(4)) << "no delay report";
  link.rate = kSlowLink;
  std::size_t drop_at = 0;
  {
    std::lock_guard lk(queued_lock);
    drop_at = queued.size();
  }
  ASSERT_TRUE(wait_reports(40)) << "the delay reports stopped";

  std::vector<std::uint64_t> after;
  {
    std::lock_guard lk(queued_lock);
    after.assign(queued.begin() + std::ptrdiff_t(drop_at), queued.end());
  }
  // The drop made a queue of half a second of the slow link or more.
  const std::uint64_t full = std::uint64_t(kSlowLink / 2);
  const auto built = std::find_if(after.begin(), after.end(), [&](std::uint64_t q) { return q >= full; });
  ASSERT_NE(built, after.end()) << "the stream never filled the slow link";
  // It drains to a fifth of a second (a frame or three).
  const std::uint64_t drained = std::uint64_t(kSlowLink / 5);
  const auto first = std::find_if(built, after.end(), [&](std::uint64_t q) { return q <= drained; });
  ASSERT_NE(first, after.end()) << "the queue never drained";
  EXPECT_LT(first - after.begin(), 20) << "drained only after " << (first - after.begin()) << " reports";
  // Once drained, it does not come back: no report finds half a second
  // of the slow link queued again.
  const std::uint64_t worst = *std::max_element(first, after.end());
  EXPECT_LT(worst, full) << "a queue of " << worst << " bytes came back";
}

}  // namespace
