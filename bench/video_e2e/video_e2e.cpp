// Video as a user sees it: a host server on Xvfb 1920x1080 showing a busy
// scene at 60 fps (a text page scrolling under moving noise, drawn by an X
// client of its own), and the real session window (`norvalis --connect HOST
// --password PW`, 1920x1080, "original" view style) on a second Xvfb. The
// codec is chosen as the toolbar's codec menu does, through the peer's
// "codec-preference". For each codec it prints the frames painted per second,
// their mean age (capture on the host to paint in the window), the encoded
// kB/s, the host's CPU and the frame timeline's per-stage p50/p90, joined
// from the host's and the viewer's trace lines by the frames' pts.
//
//   bench_video_e2e [--seconds N] [--cpus LIST] [--codecs vp8,vp9,av1] [--fps N] [--still]
//
// The viewer asks --fps frames a second (60 by default), as the toolbar's
// custom quality does, at a custom quality of 33 (the balanced ratio); with
// --fps 0 it keeps the balanced quality and the default rate (30).
//
// Each run also prints how long after the login (the viewer's first peer
// information) the first picture was painted and the session window took
// the keyboard grab; the viewer connects once the host's encode speed test,
// made when it starts, is over. With --still the host's screen does not change: the run prints the host's CPU while the picture
// stays still in place of the busy figures.
//
// Each run also prints the memory and threads of the host server and of the
// viewer (every process of each, summed): resident memory once the host has
// settled (before the viewer), its peak and its median while the picture is
// busy, and what the host keeps once the viewer has left; likewise the
// thread count; and the proportional set size (PSS), in which the pages the
// host's server and tray (or the viewer's processes) share count once (and
// a share of what any other process on the machine maps too: compare it
// within one sitting). With --fps 0 --codecs auto these are a default
// session's.
//
// --cpus pins everything (host, viewer, both X servers) to those CPUs, as
// `taskset -c 0,1` does. Needs root (the host's settings commands).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "viewer_logs.h"

// Last: Xlib's macros (Status, ...) would otherwise rewrite the project's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using benchlogs::first_line_us;
using benchlogs::log_line_steady_us;
using benchlogs::now_us;
using benchlogs::read_logs;

constexpr int kW = 1920, kH = 1080;
constexpr const char* kPassword = "Bench-video-e2e-1";
// The trace lines of the two timeline halves (nothing else at trace), and
// the keyboard grab's lines.
constexpr const char* kLogFilter = "info,libnorvalis::server::video_service=trace,libnorvalis::client=trace,libnorvalis::keyboard=debug";

// ---- the scene ---------------------------------------------------------------------

// A page of dark "words" on white with colour pictures, scrolled 6 px a
// frame, under a band of fresh noise each frame: every frame changes most of
// the screen, as a scrolled browser page with a playing video does.
int run_scene() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(d, screen);
  const Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, kW, kH, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, w);
  const GC gc = XCreateGC(d, w, 0, nullptr);
  const int depth = DefaultDepth(d, screen);
  Visual* visual = DefaultVisual(d, screen);

  constexpr int kPage = kH * 3;
  const Pixmap page = XCreatePixmap(d, w, kW, kPage, static_cast<unsigned>(depth));
  std::mt19937 rng(7);
  {
    std::vector<std::uint32_t> px(static_cast<std::size_t>(kW) * kPage, 0xFFFFFF);
    for (int y = 0; y + 18 < kPage; y += 22) {
      for (int x = 40; x < kW - 80;) {
        const int len = 12 + static_cast<int>(rng() % 70);
        const std::uint32_t ink = (rng() % 9 == 0) ? 0x1A4FB0 : 0x202020;
        for (int yy = y + 4; yy < y + 16; ++yy)
          for (int xx = x; xx < std::min(x + len, kW - 40); ++xx)
            if (rng() % 3) px[static_cast<std::size_t>(yy) * kW + xx] = ink;
        x += len + 8;
      }
      if (rng() % 11 == 0) {  // a picture
        const int pw = 300 + static_cast<int>(rng() % 400), ph = 120 + static_cast<int>(rng() % 160);
        const int px0 = static_cast<int>(rng() % (kW - pw)), base = static_cast<int>(rng());
        for (int yy = y; yy < std::min(y + ph, kPage); ++yy)
          for (int xx = px0; xx < px0 + pw; ++xx)
            px[static_cast<std::size_t>(yy) * kW + xx] =
                static_cast<std::uint32_t>(((xx + base) & 0xFF) << 16 | ((yy * 2) & 0xFF) << 8 | ((xx ^ yy) & 0xFF));
        y += ph;
      }
    }
    XImage* img = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), kW, kPage, 32, kW * 4);
    XPutImage(d, page, gc, img, 0, 0, 0, 0, kW, kPage);
    img->data = nullptr;
    XDestroyImage(img);
  }
  constexpr int kNoiseW = 640, kNoiseH = 360;
  std::vector<std::uint32_t> noise(static_cast<std::size_t>(kNoiseW) * kNoiseH);
  XImage* nimg = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                              reinterpret_cast<char*>(noise.data()), kNoiseW, kNoiseH, 32, kNoiseW * 4);

  auto next = std::chrono::steady_clock::now();
  for (long frame = 0;; ++frame) {
    const int off = static_cast<int>((frame * 6) % (kPage - kH));
    XCopyArea(d, page, w, gc, 0, off, kW, kH, 0, 0);
    for (auto& p : noise) p = rng() & 0xFFFFFF;
    const int nx = static_cast<int>((frame * 9) % (kW - kNoiseW));
    XPutImage(d, w, gc, nimg, 0, 0, nx, kH - kNoiseH - 60, kNoiseW, kNoiseH);
    XSync(d, False);
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
}

// ---- the log lines -----------------------------------------------------------------

std::int64_t field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtoll(line.c_str() + at + name.size() + 2, nullptr, 10);
}

struct HostFrame {
  std::int64_t captured, encode, sent;
};
struct ViewerFrame {
  std::int64_t pts, bytes, received, decode, decoded, handed;
  bool shown;
};
struct Paint {
  std::int64_t frame, stored, woke, painted, flushed;  // -1 where the line has no such stamp
};

struct Lines {
  // Frames sent, by pts (one display); a new encoder run counts its pts
  // from zero again.
  std::map<std::int64_t, std::vector<HostFrame>> host;
  std::vector<std::int64_t> unsent;        // capture times of frames the encoder gave nothing for
  std::vector<ViewerFrame> viewer;
  std::vector<Paint> paints;
};

void parse(const std::string& text, Lines& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("frame timeline: ") == std::string::npos) continue;
    if (line.find(" paint texture ") != std::string::npos) {
      out.paints.push_back({field(line, "frame"), field(line, "stored"), field(line, "woke"), field(line, "painted"),
                            field(line, "flushed")});
    } else if (line.find(" captured ") != std::string::npos) {
      if (field(line, "viewers") <= 0) {
        out.unsent.push_back(field(line, "captured"));
        continue;
      }
      out.host[field(line, "pts")].push_back({field(line, "captured"), field(line, "encode"), field(line, "sent")});
    } else if (line.find(" received ") != std::string::npos) {
      out.viewer.push_back({field(line, "pts"), field(line, "bytes"), field(line, "received"), field(line, "decode"),
                            field(line, "decoded"), field(line, "handed"), field(line, "shown") == 1});
    }
  }
}

long captured_in(const Lines& l, std::int64_t t0, std::int64_t t1) {
  long n = static_cast<long>(std::count_if(l.unsent.begin(), l.unsent.end(), [&](std::int64_t t) { return t >= t0 && t < t1; }));
  for (const auto& [pts, hs] : l.host)
    for (const auto& h : hs) n += h.captured >= t0 && h.captured < t1;
  return n;
}

// ---- figures -----------------------------------------------------------------------

struct Stage {
  std::vector<double> ms;
  void add(std::int64_t from_us, std::int64_t to_us) {
    if (from_us > 0 && to_us >= from_us) ms.push_back(static_cast<double>(to_us - from_us) / 1000.0);
  }
  double pct(double p) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

// A file of /proc read whole; empty when it cannot be read (its process
// ended: a stream's read would then throw).
std::string read_proc(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// CPU time (ticks) of each process whose program lies in `dir`, by pid.
std::map<std::string, long long> cpu_ticks_under(const fs::path& dir) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    const auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec || exe.string().rfind(dir.string(), 0) != 0) continue;
    const std::string s = read_proc(e.path() / "stat");
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string tok;
    for (int i = 0; i < 11 && rest >> tok; ++i) {
    }
    long long ut = 0, stt = 0;
    rest >> ut >> stt;
    out[pid] = ut + stt;
  }
  return out;
}

// The ticks spent between two samples by the processes of the second (a
// process that ended meanwhile is not counted).
long long cpu_ticks_between(const std::map<std::string, long long>& a, const std::map<std::string, long long>& b) {
  long long total = 0;
  for (const auto& [pid, t] : b) {
    auto it = a.find(pid);
    total += it == a.end() ? t : std::max(0LL, t - it->second);
  }
  return total;
}

std::string x_tool(const std::string& display, const std::vector<std::string>& args) {
  return e2etest::run_x_tool(display, args).out;
}

// When the session window first took the keyboard grab; -1 when it did not.
std::int64_t grab_us(const std::string& viewer_log) {
  std::istringstream in(viewer_log);
  for (std::string line; std::getline(in, line);)
    if (line.find("[grab] Run(") != std::string::npos) return log_line_steady_us(line);
  return -1;
}

// When the viewer logged in: its first line about the peer's information,
// which comes with the host's answer to the login.
std::int64_t login_us(const std::string& viewer_log) { return first_line_us(viewer_log, "peer info supported_encoding"); }

// The viewer's start-up, from the program's start: the core's first log line,
// the session's start (the window asks the core to connect), the login and
// the first picture painted.
const std::pair<const char*, const char*> kStartMarks[] = {
    {"core", "] "}, {"session", "start, use texture render"}, {"login", "peer info supported_encoding"}};

// ---- memory and threads ------------------------------------------------------------

// Resident memory (kB) and threads of a set of processes at one moment.
// PSS shares each page among the processes that map it: the host's server
// and tray map the same libraries, which their summed RSS counts twice.
struct Usage {
  long rss_kb = 0, anon_kb = 0, threads = 0, pss_kb = 0;
};

// The "Key:  N" fields of /proc/PID/status that a sample reads.
Usage usage_of(const std::string& pid) {
  Usage u;
  std::istringstream st(read_proc("/proc/" + pid + "/status"));
  for (std::string line; std::getline(st, line);) {
    auto num = [&] { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = num();
    else if (line.rfind("RssAnon:", 0) == 0) u.anon_kb = num();
    else if (line.rfind("Threads:", 0) == 0) u.threads = num();
  }
  std::istringstream rollup(read_proc("/proc/" + pid + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) u.pss_kb = std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return u;
}

// Each process's parent, by pid.
std::map<std::string, std::string> parents() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    const std::string s = read_proc(e.path() / "stat");
    const auto close = s.rfind(')');
    if (close == std::string::npos || close + 4 > s.size()) continue;
    std::istringstream rest(s.substr(close + 4));  // past ") S "
    std::string ppid;
    rest >> ppid;
    out[pid] = ppid;
  }
  return out;
}

// The host's processes (those run from its installed folder) and the
// viewer's (the program started and all it started), summed each.
struct UsagePair {
  Usage host, viewer;
};
UsagePair sample_usage(const fs::path& host_dir, pid_t viewer) {
  UsagePair out;
  const auto tree = parents();
  auto add = [](Usage& to, const Usage& u) {
    to.rss_kb += u.rss_kb;
    to.anon_kb += u.anon_kb;
    to.threads += u.threads;
    to.pss_kb += u.pss_kb;
  };
  for (const auto& [pid, ppid] : tree) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
    if (!ec && exe.string().rfind(host_dir.string(), 0) == 0) {
      add(out.host, usage_of(pid));
      continue;
    }
    if (viewer <= 0) continue;
    // Below the viewer: walk up a few generations.
    std::string up = pid;
    for (int i = 0; i < 8 && !up.empty() && up != "0" && up != "1"; ++i) {
      if (up == std::to_string(viewer)) {
        add(out.viewer, usage_of(pid));
        break;
      }
      auto it = tree.find(up);
      up = it == tree.end() ? std::string() : it->second;
    }
  }
  return out;
}

// Samples the host's and the viewer's usage on a thread of its own until
// stopped; the samples are read after the stop.
class UsageSampler {
 public:
  UsageSampler(fs::path host_dir, pid_t viewer) : host_dir_(std::move(host_dir)), viewer_(viewer) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto u = sample_usage(host_dir_, viewer_);
        {
          std::lock_guard lk(mu_);
          samples_.push_back({now_us(), u});
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~UsageSampler() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  struct Sample {
    std::int64_t at;
    UsagePair u;
  };
  std::vector<Sample> samples() {
    std::lock_guard lk(mu_);
    return samples_;
  }

 private:
  fs::path host_dir_;
  pid_t viewer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// Peak and median of one figure over the samples taken in [t0, t1).
struct Spread {
  double peak = -1, median = -1;
};
template <class F>
Spread spread(const std::vector<UsageSampler::Sample>& s, std::int64_t t0, std::int64_t t1, F figure) {
  std::vector<double> v;
  for (const auto& x : s)
    if (x.at >= t0 && x.at < t1) v.push_back(static_cast<double>(figure(x.u)));
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.back(), v[v.size() / 2]};
}

// The memory figures of a run, in MB and threads.
struct Memory {
  Usage host_settled;        // the host before the viewer came
  Spread host_rss, host_anon, host_threads, host_pss;  // the whole session, and its median while measured
  Spread viewer_rss, viewer_anon, viewer_threads, viewer_pss;
  Usage host_left;           // the host a few seconds after the viewer left
  bool any = false;
};

struct Run {
  std::string codec;
  bool ok = false;
  std::string why;
  double first_ms = -1;  // login to the first picture painted
  double grab_ms = -1;   // login to the keyboard grab
  double start_ms = -1;  // the program's start to the first picture painted
  std::vector<std::pair<std::string, double>> start_marks;  // ms after the program's start
  // The first picture's way, in ms: login to capture, capture to encoded,
  // encoded to received, received to decoded, decoded to stored, stored to
  // painted (-1 where a stamp is missing).
  std::vector<std::pair<std::string, double>> first_stages;
  double fps = 0, age = 0, kbs = 0, cpu = 0;
  long captured = 0, sent = 0;  // host frames in the window: encoded, and of those sent
  std::vector<std::pair<std::string, Stage>> stages;
  Memory memory;
};

// The stages of the first picture painted after `login`: the first frame
// the viewer decoded and showed, the host frame of its pts and its first paint.
void first_picture_stages(const Lines& l, std::int64_t login, Run& r) {
  const ViewerFrame* v = nullptr;
  for (const auto& f : l.viewer)
    if (f.shown && f.decoded > login && (!v || f.decoded < v->decoded)) v = &f;
  if (!v) return;
  const HostFrame* h = nullptr;
  if (auto hs = l.host.find(v->pts); hs != l.host.end())
    for (const auto& c : hs->second)
      if (c.captured <= v->received && (!h || c.captured > h->captured)) h = &c;
  const Paint* p = nullptr;
  for (const auto& q : l.paints)
    if (q.stored >= v->decoded && (!p || q.painted < p->painted)) p = &q;
  auto ms = [](std::int64_t a, std::int64_t b) { return a > 0 && b >= a ? static_cast<double>(b - a) / 1000.0 : -1.0; };
  r.first_stages = {{"login->capture", h ? ms(login, h->captured) : -1},
                    {"encode", h ? ms(h->encode, h->sent) : -1},
                    {"sent->received", h ? ms(std::min(h->sent, v->received), v->received) : -1},
                    {"received->decoded", ms(v->received, v->decoded)},
                    {"decoded->stored", p ? ms(v->decoded, p->stored) : -1},
                    {"stored->painted", p ? ms(p->stored, p->painted) : -1}};
}

Run run_codec(const std::string& codec, const std::string& self, double seconds, bool still, int fps) {
  Run r;
  r.codec = codec;
  e2etest::RealHost host(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  // AV1 runs only when the host takes it: its speed verdict pinned to yes.
  auto st = host.start(kPassword, {{"av1-test", codec == "av1" ? "Y" : "N"}});
  if (!st) {
    r.why = "host did not start: " + st.error();
    return r;
  }
  if (!benchlogs::wait_host_settled(host)) {
    r.why = "the host's encode speed test and spare encoders did not end";
    return r;
  }
  const fs::path host_dir = host.program().parent_path();
  r.memory.host_settled = sample_usage(host_dir, 0).host;
  testsupport::ProcessOptions so;
  so.env["DISPLAY"] = host.display();
  std::optional<testsupport::Child> scene;
  if (!still) scene.emplace(std::vector<std::string>{self, "--scene"}, so);

  testsupport::Xvfb local({std::to_string(kW) + "x" + std::to_string(kH) + "x24"});
  testsupport::TempDir home("nv-bench-video");
  const auto cfg = home.path() / ".config/norvalis";
  fs::create_directories(cfg);
  // New peers take these from the user's defaults: the codec as the
  // toolbar's menu sets it, and the picture at 1:1.
  {
    std::ofstream def(cfg / "NorValis_default.toml");
    def << "[options]\ncodec-preference = \"" << codec << "\"\nview_style = \"original\"\n";
    if (fps > 0)
      def << "image_quality = \"custom\"\ncustom_image_quality = \"33\"\ncustom-fps = \"" << fps << "\"\n";
  }
  auto o = e2etest::ui_process_options(home.path(), local.display());
  o.env["SPDLOG_LEVEL"] = kLogFilter;
  const std::int64_t started = now_us();
  testsupport::Child app({testsupport::build_path("runner/norvalis").string(), "--connect", host.address(),
                          "--password", kPassword},
                         o);
  UsageSampler sampler(host_dir, app.pid());
  std::string window;
  testsupport::wait_until(
      [&] {
        std::istringstream in(x_tool(local.display(), {"xdotool", "search", "--onlyvisible", "--name", "Remote Desktop"}));
        std::getline(in, window);
        return !window.empty();
      },
      60s, 100ms);
  if (window.empty()) {
    r.why = "no session window";
    return r;
  }
  x_tool(local.display(), {"xdotool", "windowmove", window, "0", "0"});
  x_tool(local.display(), {"xdotool", "windowsize", window, std::to_string(kW), std::to_string(kH)});

  // Warm up: pictures painted for two seconds (the encoder settles).
  auto painted_lines = [&] {
    Lines l;
    parse(app.stderr_so_far(), l);
    return l.paints.size();
  };
  std::size_t base = 0;
  if (!testsupport::wait_until([&] { return (base = painted_lines()) > 0; }, 60s, 200ms)) {
    r.why = "nothing painted";
    return r;
  }
  // A benchmark's warm-up, not a synchronisation: the encoder settles, the
  // host's rate control climbs from its start rate (15 fps) to the rate
  // asked (about three seconds to 60), and a still picture's refinements
  // are done.
  // The viewer's paint lines are read meanwhile: a pipe left full (64 KB,
  // some 14 s of them) would hold the viewer's GTK thread in its next line,
  // and its paints with it.
  const auto pass = [&](std::chrono::duration<double> time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      app.running();
      std::this_thread::sleep_for(100ms);
    }
  };
  pass(still ? 5s : 4s);
  const std::int64_t t0 = now_us();
  const auto cpu0 = cpu_ticks_under(host.program().parent_path());
  pass(std::chrono::duration<double>(seconds));
  const std::int64_t t1 = now_us();
  const auto cpu1 = cpu_ticks_under(host.program().parent_path());

  Lines l;
  std::string ui_err = app.stderr_so_far();
  sampler.stop();
  app.signal(SIGTERM);
  ui_err += app.wait(10s).err;
  {
    // What the host keeps once the viewer has gone: its run ends, its
    // encoder and buffers are dropped, spares built again (a benchmark's
    // pause, not a synchronisation).
    std::this_thread::sleep_for(3s);
    r.memory.host_left = sample_usage(host_dir, 0).host;
    const auto s = sampler.samples();
    auto& m = r.memory;
    m.any = !s.empty();
    const std::int64_t all0 = s.empty() ? 0 : s.front().at, all1 = now_us();
    auto both = [&](Spread& out, std::int64_t a, std::int64_t b, auto f) {
      const Spread whole = spread(s, all0, all1, f), window = spread(s, a, b, f);
      out = {whole.peak, window.median};
    };
    both(m.host_rss, t0, t1, [](const UsagePair& u) { return u.host.rss_kb; });
    both(m.host_anon, t0, t1, [](const UsagePair& u) { return u.host.anon_kb; });
    both(m.host_threads, t0, t1, [](const UsagePair& u) { return u.host.threads; });
    both(m.host_pss, t0, t1, [](const UsagePair& u) { return u.host.pss_kb; });
    both(m.viewer_pss, t0, t1, [](const UsagePair& u) { return u.viewer.pss_kb; });
    both(m.viewer_rss, t0, t1, [](const UsagePair& u) { return u.viewer.rss_kb; });
    both(m.viewer_anon, t0, t1, [](const UsagePair& u) { return u.viewer.anon_kb; });
    both(m.viewer_threads, t0, t1, [](const UsagePair& u) { return u.viewer.threads; });
  }
  const std::string viewer_log = read_logs(home.path()), host_log = host.logs();
  parse(ui_err, l);
  parse(viewer_log, l);
  parse(host_log, l);
  // The raw lines stay for a closer look.
  const fs::path keep = fs::temp_directory_path() / ("bench_video_e2e-" + codec);
  fs::create_directories(keep);
  std::ofstream(keep / "window.log") << ui_err;
  std::ofstream(keep / "viewer.log") << viewer_log;
  std::ofstream(keep / "host.log") << host_log;
  if (scene) {
    scene->signal(SIGTERM);
    scene->wait(5s);
  }
  if (const std::int64_t login = login_us(viewer_log); login > 0) {
    std::int64_t first = -1;
    for (const auto& p : l.paints)
      if (p.painted > 0 && (first < 0 || p.painted < first)) first = p.painted;
    if (first > 0) r.first_ms = static_cast<double>(first - login) / 1000.0;
    if (first > 0) r.start_ms = static_cast<double>(first - started) / 1000.0;
    for (const auto& [name, what] : kStartMarks)
      if (const std::int64_t t = first_line_us(viewer_log, what); t > 0)
        r.start_marks.emplace_back(name, static_cast<double>(t - started) / 1000.0);
    if (const std::int64_t grab = grab_us(viewer_log); grab > 0) r.grab_ms = static_cast<double>(grab - login) / 1000.0;
    first_picture_stages(l, login, r);
  }

  std::sort(l.viewer.begin(), l.viewer.end(), [](auto& a, auto& b) { return a.decoded < b.decoded; });
  Stage encode_wait, encode, net, queue, decode, handover, paint, age;
  Stage wake, draw, flush;  // the paint's parts: to the GTK thread, the drawing, to the X server
  std::int64_t bytes = 0;
  for (const auto& v : l.viewer) {
    if (v.received < t0 || v.received >= t1) continue;
    bytes += v.bytes;
  }
  std::map<std::int64_t, bool> seen;
  long shown = 0;
  for (const auto& p : l.paints) {
    // A frame counts at its first paint; later ones repaint it for other
    // reasons (the toolbar, the cursor).
    if (seen[p.frame]) continue;
    seen[p.frame] = true;
    if (p.painted < t0 || p.painted >= t1) continue;
    // The picture is the last one decoded and shown before the window
    // stored it (on the decoder thread through a texture, or later on the
    // GTK thread from the RGBA slot).
    auto it = std::upper_bound(l.viewer.begin(), l.viewer.end(), p.stored,
                               [](std::int64_t t, const ViewerFrame& v) { return t < v.decoded; });
    while (it != l.viewer.begin() && !std::prev(it)->shown) --it;
    if (it == l.viewer.begin()) continue;
    --it;
    // The host frame of that pts captured last before the viewer read it
    // (its "sent" is when the encode call returned, by which time the
    // connection may already have sent it).
    const HostFrame* h = nullptr;
    if (auto hs = l.host.find(it->pts); hs != l.host.end())
      for (const auto& c : hs->second)
        if (c.captured <= it->received && (!h || c.captured > h->captured)) h = &c;
    ++shown;
    paint.add(p.stored, p.painted);
    wake.add(p.stored, p.woke);
    draw.add(std::max(p.stored, p.woke), p.painted);
    flush.add(p.painted, p.flushed);
    handover.add(it->decoded, p.stored);
    decode.add(it->decode, it->decoded);
    queue.add(it->received, it->decode);
    if (h) {
      encode_wait.add(h->captured, h->encode);
      encode.add(h->encode, h->sent);
      net.add(std::min(h->sent, it->received), it->received);
      age.add(h->captured, p.painted);
    }
  }
  const double secs = static_cast<double>(t1 - t0) / 1e6;
  r.ok = true;
  r.fps = static_cast<double>(shown) / secs;
  double age_sum = 0;
  for (double a : age.ms) age_sum += a;
  r.age = age.ms.empty() ? -1 : age_sum / static_cast<double>(age.ms.size());
  r.kbs = static_cast<double>(bytes) / 1000.0 / secs;
  r.cpu = 100.0 * static_cast<double>(cpu_ticks_between(cpu0, cpu1)) / static_cast<double>(sysconf(_SC_CLK_TCK)) / secs;
  for (const auto& [pts, hs] : l.host)
    for (const auto& h : hs) r.sent += h.captured >= t0 && h.captured < t1;
  r.captured = captured_in(l, t0, t1);
  r.stages = {{"capture->encode", encode_wait}, {"encode", encode},    {"send->receive", net},
              {"receive->decode", queue},       {"decode", decode},    {"decoded->stored", handover},
              {"stored->painted", paint},       {" stored->woke", wake},  {" woke->painted", draw},
              {" painted->flushed", flush},     {"capture->painted", age}};
  // Tests of other host servers on this machine share its IPC folder and
  // may stop this one: figures without a working host are no figures.
  if (still) {
    r.why.clear();
    return r;
  }
  if (r.captured == 0) r.why = "the host encoded nothing while measured (stopped from outside?)";
  else if (shown == 0) r.why = "no painted frame matched (" + std::to_string(l.paints.size()) + " paints, " +
                          std::to_string(l.viewer.size()) + " decoded, " + std::to_string(l.host.size()) + " sent)";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--scene") return run_scene();
  double seconds = 8;
  int fps = 60;
  bool still = false;
  std::string cpus, codecs = "vp8,vp9,av1";
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--still") {
      still = true;
      --i;
      continue;
    }
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--seconds" && !v.empty()) seconds = std::atof(v.c_str());
    else if (k == "--cpus" && !v.empty()) cpus = v;
    else if (k == "--codecs" && !v.empty()) codecs = v;
    else if (k == "--fps" && !v.empty()) fps = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--cpus LIST] [--codecs vp8,vp9,av1] [--fps N] [--still]\n", argv[0]);
      return 2;
    }
  }
  if (!benchlogs::ready_to_run(cpus)) return 2;
  // The host inherits the filter: its half of the timeline at trace.
  setenv("SPDLOG_LEVEL", kLogFilter, 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf("video as the session window shows it, 1920x1080 %s, %.0f s per codec, cpus %s, viewer asks %d fps\n",
              still ? "still screen" : "busy scene at 60 fps", seconds, cpus.empty() ? "all" : cpus.c_str(),
              fps > 0 ? fps : 30);
  bool all_ok = true;
  std::istringstream in(codecs);
  std::string codec;
  while (std::getline(in, codec, ',')) {
    // Other host servers on this machine may hold the shared IPC folder for
    // a moment: a few tries at starting one.
    Run r = run_codec(codec, self, seconds, still, fps);
    for (int i = 0; i < 3 && !r.ok && r.why.rfind("host did not start", 0) == 0; ++i)
      r = run_codec(codec, self, seconds, still, fps);
    if (!r.ok || !r.why.empty()) {
      std::printf("%-4s  FAILED: %s\n", codec.c_str(), r.why.c_str());
      all_ok = false;
      if (!r.ok) continue;
    }
    if (r.memory.any) {
      const Memory& m = r.memory;
      auto mb = [](double kb) { return kb / 1024.0; };
      std::printf("%-4s  host RSS %.0f MB settled, peak %.0f, busy %.0f (anon %.0f/%.0f), %.0f after the viewer left;"
                  " threads %ld settled, peak %.0f, busy %.0f, %ld after\n",
                  codec.c_str(), mb(static_cast<double>(m.host_settled.rss_kb)), mb(m.host_rss.peak),
                  mb(m.host_rss.median), mb(m.host_anon.peak), mb(m.host_anon.median),
                  mb(static_cast<double>(m.host_left.rss_kb)), m.host_settled.threads, m.host_threads.peak,
                  m.host_threads.median, m.host_left.threads);
      std::printf("      host PSS %.0f MB settled, peak %.0f, busy %.0f\n", mb(static_cast<double>(m.host_settled.pss_kb)),
                  mb(m.host_pss.peak), mb(m.host_pss.median));
      std::printf("      viewer RSS peak %.0f MB, busy %.0f (anon %.0f/%.0f), PSS busy %.0f; threads peak %.0f, busy %.0f\n",
                  mb(m.viewer_rss.peak), mb(m.viewer_rss.median), mb(m.viewer_anon.peak), mb(m.viewer_anon.median),
                  mb(m.viewer_pss.median), m.viewer_threads.peak, m.viewer_threads.median);
    }
    if (still) {
      std::printf("%-4s  still screen: host CPU %.2f%%  first picture %.0f ms after the login:", codec.c_str(), r.cpu,
                  r.first_ms);
      for (const auto& [name, v] : r.first_stages) std::printf(" %s %.0f", name.c_str(), v);
      std::printf("\n");
      std::fflush(stdout);
      continue;
    }
    std::printf("%-4s  frames shown %.1f/s  mean age %.1f ms  %.0f kB/s  host CPU %.0f%%  (host encoded %ld, sent %ld)\n",
                codec.c_str(), r.fps, r.age, r.kbs, r.cpu, r.captured, r.sent);
    std::printf("      first picture %.0f ms after the login:", r.first_ms);
    for (const auto& [name, v] : r.first_stages) std::printf(" %s %.0f", name.c_str(), v);
    std::printf("\n");
    std::printf("      first picture %.0f ms after the program's start:", r.start_ms);
    for (const auto& [name, v] : r.start_marks) std::printf(" %s +%.0f", name.c_str(), v);
    std::printf("\n");
    if (r.grab_ms >= 0) std::printf("      keyboard grab %.0f ms after the login\n", r.grab_ms);
    else std::printf("      no keyboard grab\n");
    for (auto& [name, s] : r.stages)
      std::printf("      %-18s p50 %7.1f ms  p90 %7.1f ms  (%zu)\n", name.c_str(), s.pct(0.5), s.pct(0.9),
                  s.ms.size());
    std::fflush(stdout);
  }
  return all_ok ? 0 : 1;
}
