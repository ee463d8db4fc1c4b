// Remote pointer input against the bare X calls under it, on one Xvfb screen
// in one run: a real host server (`norvalis --server`) on the screen and the
// core's client session in this process, on loopback.
//
// 1. Latency of one move: from `send_mouse` until the X server reports the
//    pointer there, against a bare XTEST move plus one message one way over a
//    loopback stream (two threads, framed like the session). Both moves are
//    seen the same way: a second X connection of this process holds a
//    full-screen InputOnly window selecting pointer motion and sleeps in
//    poll() until the MotionNotify for the target position arrives, so the
//    waiting puts no requests in the X server's way. The bare move is one
//    XTestFakeMotionEvent written out with XFlush on a third connection.
//    The three are sampled in turn (a move through the host, a bare move, a
//    message), so that a machine whose load changes during the run weighs
//    on all of them alike.
// 2. Throughput: moves per second through the host path (send a burst, wait
//    for the last position) against a bare `xdo_move_mouse` loop through
//    libxdo loaded the way the input simulator loads it.
// With each, the CPU time per move (from the kernel's per-thread counters),
// which a busy machine disturbs less than the times, and the load average.
// Times are medians; the figures of one run are only comparable with each
// other, as other work on the machine moves all of them.
//
// Usage: bench_input [moves per run, default 2000] [latency samples, default 300]
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/stream_messages.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "enigo/xdo.h"
#include "real_host.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/tcp.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Pointer {
  Display* dpy;
  bool at(int x, int y) const {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return rx == x && ry == y;
  }
  // Asks the X server until the pointer is there: at once again after each
  // answer (one round trip a try), or with `pause` between tries, so that
  // the asking does not take the X server's time from the moves it waits for.
  bool wait_at(int x, int y, std::chrono::microseconds pause = {}) const {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      if (at(x, y)) return true;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return false;
  }
};

// The pointer's arrival as the X server reports it to a client: a
// full-screen, override-redirect InputOnly window on top of the screen,
// selecting pointer motion on a connection of its own. The X server sends a
// MotionNotify for every pointer move (XTEST motion and warps alike) and
// waiting for it is a sleep in poll(), not a stream of queries.
class MotionWatch {
 public:
  explicit MotionWatch(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = PointerMotionMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, unsigned(DisplayWidth(dpy_, screen)),
                         unsigned(DisplayHeight(dpy_, screen)), 0, 0, InputOnly, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~MotionWatch() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // Drops the events already received (positions of earlier moves). The
  // window goes back on top first: a window the host maps later (a dialog
  // of its own) would otherwise take the motion events over its area.
  void drain() {
    XRaiseWindow(dpy_, win_);
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
  }
  // Sleeps until a MotionNotify at (x, y) is read: the time it was read, or
  // nullopt after 10 s.
  std::optional<Clock::time_point> wait_motion(int x, int y) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (XEventsQueued(dpy_, QueuedAfterReading) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MotionNotify && ev.xmotion.x_root == x && ev.xmotion.y_root == y) return Clock::now();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      if (poll(&pfd, 1, int(left)) < 0 && errno != EINTR) return std::nullopt;
    }
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

// One mouse message one way over a loopback stream between two threads, as
// the session's frames travel: half the round trip of a ping that the other
// thread sends straight back.
class LoopbackPing {
 public:
  LoopbackPing() : acceptor_(host_io_, {asio::ip::make_address("127.0.0.1"), 0}), sock_(io_) {
    const auto port = acceptor_.local_endpoint().port();
    host_ = std::thread([this] {
      auto s = vexo_common::tcp::wrap(acceptor_.accept());
      for (;;) {
        auto m = vexo_common::async_util::block_on(host_io_, s.next());
        if (!m || !*m) return;
        if (!vexo_common::async_util::block_on(host_io_, s.send_bytes(std::move(**m)))) return;
      }
    });
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.emplace(vexo_common::tcp::wrap(std::move(sock_)));
    auto* me = msg_.mutable_mouse_event();
    me->set_mask(0);
    me->set_x(321);
    me->set_y(123);
  }
  ~LoopbackPing() {
    if (stream_) stream_->close();  // the echoing thread ends
    host_.join();
  }
  // One way (us); nullopt when the stream failed.
  std::optional<double> sample() {
    const auto t0 = Clock::now();
    if (!vexo_common::async_util::block_on(io_, vexo_common::stream::send(*stream_, msg_))) return std::nullopt;
    auto back = vexo_common::async_util::block_on(io_, stream_->next());
    if (!back || !*back) return std::nullopt;
    return us_since(t0) / 2;
  }

 private:
  asio::io_context host_io_, io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket sock_;
  std::optional<vexo_common::stream::Stream> stream_;
  std::thread host_;
  jqb::Message msg_;
};

// CPU time (ns) of every thread of process `pid` now (but `skip_tid`): the
// first field of each thread's schedstat. Threads that ended are not counted.
std::int64_t process_cpu_ns(pid_t pid, pid_t skip_tid = 0) {
  std::int64_t sum = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    if (skip_tid != 0 && t.path().filename() == std::to_string(skip_tid)) continue;
    std::ifstream in(t.path() / "schedstat");
    std::int64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

std::int64_t self_cpu_ns() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& tv) { return std::int64_t(tv.tv_sec) * 1000000000 + std::int64_t(tv.tv_usec) * 1000; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// A child of this process whose file `what` (environ or cmdline) holds
// `needle` as one whole entry; 0 when there is none.
pid_t find_child(const std::string& what, const std::string& needle) {
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = p.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(p.path() / "status");
    std::string line;
    bool mine = false;
    while (std::getline(status, line))
      if (line.rfind("PPid:", 0) == 0) mine = std::stol(line.substr(5)) == getpid();
    if (!mine) continue;
    std::ifstream in(p.path() / what, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::string(1, '\0').append(text).find(std::string(1, '\0').append(needle).append(1, '\0')) != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

double load_average() {
  double l = 0;
  std::ifstream in("/proc/loadavg");
  in >> l;
  return l;
}

struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool in = false, failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int moves = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const int samples = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_input needs root (the host's settings commands)\n");
    return 2;
  }
  e2etest::RealHost host("640x480x24");
  if (auto st = host.start("Bench-Pass-7"); !st) {
    std::fprintf(stderr, "host: %s\n", st.error().c_str());
    return 1;
  }
  testsupport::TempDir home("nv-bench-input");
  testsupport::ScopedEnv env_home("HOME", home.path().string());
  testsupport::ScopedEnv env_xdg("XDG_CONFIG_HOME", std::nullopt);
  vexo_common::config::reset_for_tests();
  vexo_common::config::reset_local_config_for_tests();
  vexo_common::config::reset_user_default_and_status_for_tests();

  auto watch = std::make_shared<Watch>();
  client::Session session =
      client::Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, "Bench-Pass-7", false, {}, {}, ""});
  client::SessionHandler h;
  h.event_stream = [watch](const client::EventToUI& e) {
    if (e.kind != client::EventToUI::Kind::Event) return;
    auto j = nlohmann::json::parse(e.event);
    std::lock_guard lk(watch->mu);
    if (j.value("name", "") == "peer_info") watch->in = true;
    if (j.value("name", "") == "msgbox") watch->failed = true;
    watch->cv.notify_all();
  };
  session.ui_handler().add_window({1}, h);
  session.start();
  {
    std::unique_lock lk(watch->mu);
    watch->cv.wait_for(lk, std::chrono::seconds(30), [&] { return watch->in || watch->failed; });
    if (!watch->in) {
      std::fprintf(stderr, "no login\n%s\n", host.logs().c_str());
      session.close_and_join();
      return 1;
    }
  }

  // The CPU time of the three processes on the path: this one (the client
  // session), the host server and the X server.
  const pid_t host_pid = find_child("environ", "HOME=" + host.home().string());
  const pid_t x_pid = find_child("cmdline", "/usr/bin/Xvfb");
  auto cpu_now = [&] { return self_cpu_ns() + (host_pid ? process_cpu_ns(host_pid) : 0) + (x_pid ? process_cpu_ns(x_pid) : 0); };

  Display* dpy = XOpenDisplay(host.display().c_str());
  if (!dpy) return 1;
  Pointer ptr{dpy};
  auto move = [&](int x, int y) { client::send_mouse(0, x, y, false, false, false, false, session); };
  // Warm-up: the first moves also start the host's input thread.
  for (int i = 0; i < 20; ++i) {
    move(10 + i, 10);
    if (!ptr.wait_at(10 + i, 10)) {
      std::fprintf(stderr, "the pointer did not follow\n");
      return 1;
    }
  }

  // ---- 1. one move ----
  // Both moves are timed from the call that starts them until the watcher
  // reads the X server's MotionNotify at the target; the message is timed by
  // its round trip. The three take turns, one sample each per round, each
  // after a pause of 1 ms in which the work the previous one left behind
  // (the host's pointer poller, the screen capture) can settle.
  // The CPU time per move is taken apart from the latency: a block of moves
  // through the host, then one of bare moves, each counting this process
  // (client session and watcher), the host server and the X server, less
  // what they spend over the same span idle.
  std::vector<double> host_path, bare_xtest, one_way_samples;
  double cpu_one_host = 0, cpu_one_bare = 0;
  {
    MotionWatch watch(host.display());
    if (!watch.ok()) return 1;
    LoopbackPing ping;
    auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    auto timed_move = [&](auto&& start_move, int x, int y, std::vector<double>* out) {
      watch.drain();
      const auto t0 = Clock::now();
      start_move(x, y);
      auto seen = watch.wait_motion(x, y);
      if (!seen) return false;
      if (out) out->push_back(std::chrono::duration<double, std::micro>(*seen - t0).count());
      return true;
    };
    auto bare_move = [&](int x, int y) {
      XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
      XFlush(dpy);
    };
    for (int i = 0; i < samples; ++i) {
      const int dx = (i % 2) * 200, dy = (i % 3) * 50;
      settle();
      bool seen = timed_move(move, 100 + dx, 100 + dy, &host_path);
      settle();
      seen = seen && timed_move(bare_move, 120 + dx, 110 + dy, &bare_xtest);
      if (!seen) {
        std::fprintf(stderr, "the watcher did not see a move\n");
        return 1;
      }
      settle();
      auto one_way = ping.sample();
      if (!one_way) {
        std::fprintf(stderr, "the loopback stream failed\n");
        return 1;
      }
      one_way_samples.push_back(*one_way);
    }
    auto cpu_per_move = [&](auto&& start_move, int x0, int y0) -> std::optional<double> {
      const int n = std::min(samples, 500);
      const auto cpu0 = cpu_now();
      const auto wall0 = Clock::now();
      for (int i = 0; i < n; ++i)
        if (!timed_move(start_move, x0 + (i % 2) * 200, y0 + (i % 3) * 50, nullptr)) return std::nullopt;
      const auto cpu_moves = cpu_now() - cpu0;
      const auto cpu_idle0 = cpu_now();
      std::this_thread::sleep_for(Clock::now() - wall0);
      const auto cpu_idle = cpu_now() - cpu_idle0;
      return double(cpu_moves - cpu_idle) / 1000 / n;
    };
    auto cpu_host = cpu_per_move(move, 100, 100);
    auto cpu_bare = cpu_per_move(bare_move, 120, 110);
    if (!cpu_host || !cpu_bare) {
      std::fprintf(stderr, "the watcher did not see a move\n");
      return 1;
    }
    cpu_one_host = *cpu_host;
    cpu_one_bare = *cpu_bare;
  }
  const double one_way = median(one_way_samples);
  const double host_move = median(host_path), bare_move = median(bare_xtest);
  const double reference = bare_move + one_way;

  // ---- 2. moves per second ----
  // The host path is still applying the burst while this process waits for
  // its last move, so the wait asks the X server only every 200 us (a small
  // error against the tens of milliseconds a burst takes); the bare loop is
  // done before its wait starts.
  const auto poll_pause = std::chrono::microseconds(200);
  auto burst_host = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < moves; ++i) move(1 + i % 600, 1 + (i / 600) % 400);
    const int last = moves - 1;
    if (!ptr.wait_at(1 + last % 600, 1 + (last / 600) % 400, poll_pause)) return 0.0;
    return moves / (us_since(t0) / 1e6);
  };
  const auto& xdo = enigo::xdo_library();
  if (!xdo.xdo_new || !xdo.xdo_move_mouse) {
    std::fprintf(stderr, "libxdo is not available\n");
    return 1;
  }
  auto* ctx = xdo.xdo_new(host.display().c_str());
  auto burst_xdo = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < moves; ++i) xdo.xdo_move_mouse(ctx, 1 + i % 600, 2 + (i / 600) % 400, 0);
    const int last = moves - 1;
    if (!ptr.wait_at(1 + last % 600, 2 + (last / 600) % 400, poll_pause)) return 0.0;
    return moves / (us_since(t0) / 1e6);
  };
  // Alternate the two, three rounds each, and keep the best of each side.
  // The CPU time of each side counts all three rounds (the waits for the
  // last move included).
  double host_rate = 0, xdo_rate = 0;
  std::int64_t host_cpu = 0, xdo_cpu = 0;
  for (int r = 0; r < 3; ++r) {
    auto c0 = cpu_now();
    host_rate = std::max(host_rate, burst_host());
    auto c1 = cpu_now();
    xdo_rate = std::max(xdo_rate, burst_xdo());
    xdo_cpu += cpu_now() - c1;
    host_cpu += c1 - c0;
  }
  if (xdo.xdo_free) xdo.xdo_free(ctx);

  std::printf("load average (1 min) %.2f; CPU time counted in %s\n", load_average(),
              host_pid && x_pid ? "client, host and X server" : "this process only (host or X server not found)");
  std::printf("one move, median of %d (us), until a MotionNotify there reaches a watching client:\n", samples);
  std::printf("  send_mouse -> X server sees it      %9.1f\n", host_move);
  std::printf("  bare XTEST move + XFlush -> seen    %9.1f\n", bare_move);
  std::printf("  one message one way (loopback)      %9.1f\n", one_way);
  std::printf("  ratio host / (bare + one way)       %9.2f   (target <= 1.50)\n", host_move / reference);
  std::printf("  CPU time per move, host path        %9.1f   (client, host, X server; rough)\n", cpu_one_host);
  std::printf("  CPU time per move, bare XTEST       %9.1f   (this process, X server; rough)\n", cpu_one_bare);
  std::printf("moves per second, best of 3 bursts of %d:\n", moves);
  std::printf("  through the host path               %9.0f\n", host_rate);
  std::printf("  bare xdo_move_mouse loop            %9.0f\n", xdo_rate);
  std::printf("  ratio host / bare                   %9.2f   (target >= 0.80)\n", host_rate / xdo_rate);
  std::printf("CPU time per move in the bursts (us):\n");
  std::printf("  through the host path               %9.2f\n", double(host_cpu) / 1000 / (3.0 * moves));
  std::printf("  bare xdo_move_mouse loop            %9.2f\n", double(xdo_cpu) / 1000 / (3.0 * moves));

  XCloseDisplay(dpy);
  session.close_and_join();
  vexo_common::config::reset_for_tests();
  vexo_common::config::reset_local_config_for_tests();
  return 0;
}
