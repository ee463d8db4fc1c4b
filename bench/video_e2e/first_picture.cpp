// The first picture of a session as its user waits for it: a host server on
// Xvfb (1920x1080, a still screen of four colours) and the real `norvalis
// --connect HOST --password PW`, started --runs times, each from a home of
// its own, on a second Xvfb (2000x1200) with openbox and a session bus, the
// session window maximised with its toolbar collapsed and the pointer
// resting in the screen's corner, over the window: as a desktop user starts
// it, and as the glass-to-glass harness runs the product's window.
//
//   bench_first_picture [--runs N] [--cpus LIST]
//
// For each start it prints, in ms after the program's start: the core's
// first log line, the main window's and the session window's set-up, the
// session's start (the window asks the core to connect), the login (the
// peer's information), the first frame received, decoded, painted and
// flushed to the X server, when the viewer's screen showed it, and the
// keyboard grab; then the medians, with start->picture and login->picture
// (the picture: its flush to the X server) and start->screen (the screen
// showing it: the X server has drawn what the window sent, as a user sees
// it). The host is settled first (its encode speed test and spare
// encoders done), and again between the starts, so only the viewer's start
// is measured.
//
// --cpus pins everything (host, viewer, both X servers, openbox) to those
// CPUs, as `taskset -c 2-7` does. Needs root (the host's settings commands).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "vexo_common/password_security.h"
#include "viewer_logs.h"
#include "x11_picture.h"

// Last: Xlib's macros (Status, None) would rename the project's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "Bench-first-picture-1";
constexpr int kViewerW = 2000, kViewerH = 1200;
constexpr std::uint32_t kQuadrants[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};
// The viewer's frame timeline and start lines (trace turns the window's on
// too) and the keyboard grab's lines.
constexpr const char* kLogFilter = "info,libnorvalis::client=trace,libnorvalis::keyboard=debug";

// A stamp (steady µs) of a line of the window's own timeline: "start
// timeline: <what> <µs>" or the frame timeline's paint line's field.
std::int64_t ui_mark(const std::string& ui_err, std::string_view what) {
  const std::string key = "start timeline: " + std::string(what) + " ";
  const auto at = ui_err.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(ui_err.c_str() + at + key.size(), nullptr, 10);
}

// A stamp of the first line holding `line_has`; -1 when that line has no
// such field.
std::int64_t field(const std::string& text, std::string_view line_has, std::string_view name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(line_has) == std::string::npos) continue;
    const auto at = line.find(" " + std::string(name) + " ");
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + name.size() + 2, nullptr, 10);
  }
  return -1;
}

struct Mark {
  const char* name;
  double ms;  // after the program's start; negative when absent
};

struct Run {
  std::vector<Mark> marks;
  double start_to_picture = -1, login_to_picture = -1, start_to_screen = -1;
  std::string why;
};

// The viewer's home: the session window maximised (the geometry a maximised
// window leaves behind) and the peer's toolbar collapsed.
void prepare_home(const fs::path& home, const std::string& address) {
  const fs::path cfg = home / ".config/norvalis";
  fs::create_directories(cfg / "peers");
  std::ofstream(cfg / "NorValis_local.toml")
      << "[ui_options]\nwm_RemoteDesktop = '{\"width\":1280.0,\"height\":720.0,\"offsetWidth\":0.0,"
         "\"offsetHeight\":0.0,\"isMaximized\":true,\"isFullscreen\":false}'\n";
  const std::string name = "base64_" + vexo_common::password_security::base64_encode(
                                           reinterpret_cast<const std::uint8_t*>(address.data()), address.size());
  std::ofstream(cfg / "peers" / (name + ".toml"))
      << "[options]\ncollapse_toolbar = 'Y'\n\n[info]\nusername = 'bench'\nhostname = 'bench'\nplatform = 'Linux'\n";
}

// When the viewer's screen first shows the host's picture: a small area at
// the screen's middle is read every millisecond until the picture's colours
// cover it (whichever quadrants: the window may not be at its final size
// yet). So small a read costs the X server next to nothing beside the
// window's paints it measures.
class ScreenWatch {
 public:
  explicit ScreenWatch(const std::string& display)
      : thread_([this, display](std::stop_token stop) { watch(display, stop); }) {}
  // Steady µs of the first read that showed it; 0 before.
  std::int64_t shown_us() const { return shown_.load(); }

 private:
  void watch(const std::string& display, std::stop_token stop) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    constexpr int kSide = 128;
    const int x = kViewerW / 2 - kSide / 2, y = kViewerH / 2 - kSide / 2;
    while (!stop.stop_requested() && shown_.load() == 0) {
      if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, kSide, kSide, AllPlanes, ZPixmap)) {
        const std::int64_t at = benchlogs::now_us();
        long seen[4] = {0, 0, 0, 0};
        for (int j = 0; j < kSide; ++j)
          for (int i = 0; i < kSide; ++i) {
            const std::uint32_t px = static_cast<std::uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFF;
            for (int q = 0; q < 4; ++q)
              if (e2etest::colour_near(px, kQuadrants[q], 24)) ++seen[q];
          }
        XDestroyImage(img);
        if (seen[0] + seen[1] + seen[2] + seen[3] >= kSide * kSide * 9 / 10) shown_.store(at);
      }
      std::this_thread::sleep_for(1ms);
    }
    XCloseDisplay(dpy);
  }

  std::atomic<std::int64_t> shown_{0};
  std::jthread thread_;
};

Run run_once(const e2etest::RealHost& host, const std::string& display, const std::string& bus, int index) {
  Run r;
  testsupport::TempDir home("nv-bench-first");
  prepare_home(home.path(), host.address());
  // The pointer rests in the corner, on the window once it is maximised.
  e2etest::run_x_tool(display, {"xdotool", "mousemove", std::to_string(kViewerW - 1), std::to_string(kViewerH - 1)});
  auto o = e2etest::ui_process_options(home.path(), display);
  o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  o.env["SPDLOG_LEVEL"] = kLogFilter;
  ScreenWatch screen(display);
  const std::int64_t started = benchlogs::now_us();
  testsupport::Child app({testsupport::build_path("runner/norvalis").string(), "--connect", host.address(),
                          "--password", kPassword},
                         o);
  const bool painted = testsupport::wait_until(
      [&] { return app.stderr_so_far().find("frame timeline: paint texture") != std::string::npos || !app.running(); },
      60s, 20ms);
  // What follows the picture: the keyboard grab (the pointer's entry), the
  // window's placing and the hidden main window's pages.
  if (painted)
    testsupport::wait_until(
        [&] {
          const std::string err = app.stderr_so_far();
          return benchlogs::first_line_us(benchlogs::read_logs(home.path()), "[grab] Run(") > 0 &&
                 ui_mark(err, "window 1 placed") > 0 && ui_mark(err, "window 0 built") > 0;
        },
        5s, 50ms);
  std::string ui_err = app.stderr_so_far();
  app.signal(SIGTERM);
  ui_err += app.wait(10s).err;
  const std::string log = benchlogs::read_logs(home.path());
  const fs::path keep = fs::temp_directory_path() / ("bench_first_picture-" + std::to_string(index));
  fs::create_directories(keep);
  std::ofstream(keep / "window.log") << ui_err;
  std::ofstream(keep / "viewer.log") << log;
  std::ofstream(keep / "host.log") << host.logs();
  if (!painted) {
    r.why = "nothing painted";
    return r;
  }
  auto ms = [&](std::int64_t t) { return t > 0 ? static_cast<double>(t - started) / 1000.0 : -1.0; };
  const std::int64_t login = benchlogs::first_line_us(log, "peer info supported_encoding");
  const std::int64_t flushed = field(ui_err, "frame timeline: paint texture", "flushed");
  // A picture painted at once says when it went to the X server; one
  // painted with the window's frame goes with the frame's end.
  const std::int64_t shown = flushed > 0 ? flushed : field(ui_err, "frame timeline: paint texture", "painted");
  r.marks = {{"core loaded", ms(ui_mark(ui_err, "core loaded"))},
             {"ui loaded", ms(ui_mark(ui_err, "application loaded"))},
             {"main window", ms(ui_mark(ui_err, "window 0 created"))},
             {"main built", ms(ui_mark(ui_err, "window 0 built"))},
             {"session window", ms(ui_mark(ui_err, "window 1 created"))},
             {"session", ms(benchlogs::first_line_us(log, "start, use texture render"))},
             {"login", ms(login)},
             {"built", ms(ui_mark(ui_err, "window 1 built"))},
             {"shown", ms(ui_mark(ui_err, "window 1 shown"))},
             {"mapped", ms(ui_mark(ui_err, "window 1 mapped"))},
             {"received", ms(field(log, "frame timeline: display", "received"))},
             {"decoded", ms(field(log, "frame timeline: display", "decoded"))},
             {"painted", ms(field(ui_err, "frame timeline: paint texture", "painted"))},
             {"flushed", ms(flushed)},
             {"on screen", ms(screen.shown_us())},
             {"grab", ms(benchlogs::first_line_us(log, "[grab] Run("))},
             {"placed", ms(ui_mark(ui_err, "window 1 placed"))}};
  r.start_to_picture = ms(shown);
  r.start_to_screen = ms(screen.shown_us());
  if (login > 0 && shown > 0) r.login_to_picture = static_cast<double>(shown - login) / 1000.0;
  return r;
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string cpus;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--runs" && std::atoi(v.c_str()) > 0) runs = std::atoi(v.c_str());
    else if (k == "--cpus" && !v.empty()) cpus = v;
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--cpus LIST]\n", argv[0]);
      return 2;
    }
  }
  if (!benchlogs::ready_to_run(cpus)) return 2;
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/xdotool")) {
    std::fprintf(stderr, "needs openbox, dbus-daemon and xdotool\n");
    return 2;
  }

  // The host's half of the frame timeline, kept beside the viewer's logs.
  setenv("SPDLOG_LEVEL", "info,libnorvalis::server::video_service=trace", 1);
  e2etest::RealHost host("1920x1080x24");
  if (!e2etest::paint_quadrants(host.display(), 1920, 1080, kQuadrants)) {
    std::fprintf(stderr, "cannot paint the host's screen\n");
    return 1;
  }
  auto st = host.start(kPassword);
  // Other host servers on this machine may hold the shared IPC folder for a
  // moment: a few tries at starting one.
  for (int i = 0; i < 3 && !st; ++i) st = host.start(kPassword);
  if (!st) {
    std::fprintf(stderr, "the host did not start: %s\n", st.error().c_str());
    return 1;
  }
  if (!benchlogs::wait_host_settled(host)) {
    std::fprintf(stderr, "the host's encode speed test and spare encoders did not end\n");
    return 1;
  }

  testsupport::Xvfb viewer({std::to_string(kViewerW) + "x" + std::to_string(kViewerH) + "x24"});
  testsupport::TempDir desk("nv-bench-first-desk");
  const fs::path socket = desk.path() / "session-bus";
  const std::string bus = "unix:path=" + socket.string();
  testsupport::ProcessOptions b;
  b.env["HOME"] = desk.path().string();
  testsupport::Child dbus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, b);
  testsupport::ProcessOptions w;
  w.env["DISPLAY"] = viewer.display();
  w.env["HOME"] = desk.path().string();
  testsupport::Child wm({"/usr/bin/openbox", "--sm-disable"}, w);
  if (!testsupport::wait_until([&] { return fs::exists(socket); }, 20s, 50ms) ||
      !testsupport::wait_until(
          [&] {
            return e2etest::run_x_tool(viewer.display(), {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                       .out.find("window id") != std::string::npos;
          },
          20s, 100ms)) {
    std::fprintf(stderr, "no session bus or window manager for the viewer\n");
    return 1;
  }

  std::printf("first picture of norvalis --connect, host 1920x1080 still, viewer 2000x1200 maximised with openbox, "
              "cpus %s, %d runs; ms after the program's start\n",
              cpus.empty() ? "all" : cpus.c_str(), runs);
  std::vector<Run> done;
  for (int i = 0; i < runs; ++i) {
    // The host builds its spare encoder again once a session's link closed
    // (0.25-0.5 s after it): a start right after the previous one's end
    // would find the host half-way through that build and wait for it, the
    // sooner the viewer logs in the longer. Each start finds the host as
    // the first one did.
    if (i > 0) std::this_thread::sleep_for(1500ms);
    Run r = run_once(host, viewer.display(), bus, i);
    if (!r.why.empty()) {
      std::printf("run %d  FAILED: %s (logs in %s)\n", i + 1, r.why.c_str(),
                  (fs::temp_directory_path() / ("bench_first_picture-" + std::to_string(i))).c_str());
      continue;
    }
    std::printf("run %2d  start->picture %4.0f  login->picture %4.0f  start->screen %4.0f  |", i + 1,
                r.start_to_picture, r.login_to_picture, r.start_to_screen);
    for (const auto& m : r.marks)
      if (m.ms >= 0) std::printf(" %s +%.0f", m.name, m.ms);
      else std::printf(" %s -", m.name);
    std::printf("\n");
    std::fflush(stdout);
    done.push_back(std::move(r));
  }
  if (done.empty()) return 1;
  std::vector<double> s2p, l2p, s2s;
  for (const auto& r : done) {
    s2p.push_back(r.start_to_picture);
    l2p.push_back(r.login_to_picture);
    s2s.push_back(r.start_to_screen);
  }
  std::printf("median of %zu  start->picture %.0f ms  login->picture %.0f ms  start->screen %.0f ms  |", done.size(),
              median(s2p), median(l2p), median(s2s));
  for (std::size_t m = 0; m < done.front().marks.size(); ++m) {
    std::vector<double> v;
    for (const auto& r : done) v.push_back(r.marks[m].ms);
    const double x = median(v);
    if (x >= 0) std::printf(" %s +%.0f", done.front().marks[m].name, x);
  }
  std::printf("\n");
  return static_cast<int>(done.size()) == runs ? 0 : 1;
}
