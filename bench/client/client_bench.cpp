// Client session timings at 1080p over loopback.
// Against the client tests' stand-in host (no capture, pictures encoded
// beforehand):
//  - BM_ConnectToFirstFrame: from the session's start to its first decoded
//    picture, with the stages as counters (TCP connect and signed key
//    exchange to "connection_ready", login to "peer_info", first picture);
//  - BM_FrameLatency: a 60 fps stream of VP9 pictures of a changing desktop,
//    from the host's send to the decoded picture in the session's slot, with
//    the stages: the host's conversion and encode, the client's decode, and
//    the rest (transfer and queueing).
// Against the real host server on a 1920x1080 X server (root only):
//  - BM_RealHostConnectToFirstFrame: the same stages, the first picture
//    including the host's capture and encode, for the host's first viewer
//    and for reconnects (at once or after a gap, after a short or a longer
//    session);
//  - BM_RealHostFirstViewer: the same for the first viewer of hosts started
//    anew, p50 over several;
//  - BM_RealHostConnectByIdVsAddress: connect to the first picture by the
//    host's address and by its device ID (through the test rendezvous server,
//    the punched TCP path), turn about in one run, and the ratio of the two;
//  - BM_RealHostScreenChangeToDecoded: from a change of the X screen to the
//    decoded picture that shows it (the host's grab interval, capture,
//    conversion, encode, transfer and the client's decode);
//  - BM_RealHostViewerCost: the host process's CPU share while one viewer
//    watches a still screen, its resident memory with the viewer (after a
//    few seconds of a changing screen) and after the viewer left (with
//    NORVALIS_BENCH_HOST_SMAPS set to a path, the host's memory map after
//    the viewer left is saved there, and the one before the viewer came
//    beside it, with ".before" added). The figures before the viewer came
//    are those of a host no viewer has seen only when this benchmark is the
//    first against the real host (--benchmark_filter=BM_RealHostViewerCost).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>
#include <map>
#include <mutex>

#include "base/stream_messages.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "client_fixture.h"
#include "real_host.h"
#include "scrap/bench_threads.h"
#include "scrap/common/codec.h"
#include "test_rendezvous_server.h"
#include "scrap/common/convert.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "x11_picture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t W = 1920, H = 1080;
constexpr int kStreamFrames = 120;

// A private home for the client side of every run.
struct Home {
  testsupport::TempDir dir{"nv-bench-client"};
  testsupport::ScopedEnv home{"HOME", dir.path().string()};
  testsupport::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  Home() {
    vexo_common::config::reset_for_tests();
    vexo_common::config::reset_local_config_for_tests();
  }
};

// A desktop-like BGRA picture with a window that moves with `t`.
std::vector<std::uint8_t> desktop(int t) {
  std::vector<std::uint8_t> img(static_cast<size_t>(W) * H * 4);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = &img[(static_cast<size_t>(y) * W + x) * 4];
      const bool window = x >= 200u + 8u * t && x < 900u + 8u * t && y >= 200 && y < 700;
      p[0] = window ? 230 : static_cast<std::uint8_t>(120 + 100 * y / H);
      p[1] = window ? 230 : static_cast<std::uint8_t>(60 + 80 * x / W);
      p[2] = window ? 230 : static_cast<std::uint8_t>((x ^ y) & 0x3F);
      p[3] = 255;
    }
  return img;
}

// One encoder over the whole sequence: a key frame, then inter frames.

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The host's side of each picture, done once before the stream: conversion
// to YUV and VP9 encoding. `convert_ms` and `encode_ms` (when given) receive
// the mean time of each stage per picture.
std::vector<jqb::VideoFrame> encode_sequence(int n, double* convert_ms = nullptr, double* encode_ms = nullptr) {
  using namespace scrap::codec;
  auto enc = Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  std::vector<jqb::VideoFrame> out;
  std::vector<std::uint8_t> dst, mid;
  double convert_total = 0, encode_total = 0;
  for (int i = 0; i < n; ++i) {
    auto img = desktop(i);
    scrap::PixelBuffer pb{img.data(), img.size(), W, H, {static_cast<size_t>(W) * 4}, scrap::Pixfmt::BGRA};
    const auto t0 = Clock::now();
    auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), dst, mid);
    const auto t1 = Clock::now();
    auto f = enc->encode_frame(std::span<const std::uint8_t>(dst.data(), *len), i * 16);
    convert_total += ms(t1 - t0);
    encode_total += ms(Clock::now() - t1);
    if (f) out.push_back(std::move(*f));
  }
  if (convert_ms) *convert_ms = convert_total / n;
  if (encode_ms) *encode_ms = encode_total / n;
  return out;
}

// The client's decode of the same pictures alone (VP9 to RGBA, as the
// decoder threads do it), mean per picture.
double decode_only_ms(const std::vector<jqb::VideoFrame>& frames) {
  scrap::codec::Decoder dec(scrap::codec::CodecFormat::VP9);
  scrap::codec::RgbImage rgb;
  rgb.fmt = scrap::codec::ImageFormat::ABGR;
  double total = 0;
  for (const auto& f : frames) {
    const auto t0 = Clock::now();
    (void)dec.decode_video_frame(f, rgb, nullptr);
    total += ms(Clock::now() - t0);
  }
  return frames.empty() ? 0 : total / static_cast<double>(frames.size());
}

jqb::PeerInfo one_display() {
  jqb::PeerInfo info;
  info.set_platform("Linux");
  info.set_version("1.5.3");
  auto* d = info.add_displays();
  d->set_width(static_cast<int>(W));
  d->set_height(static_cast<int>(H));
  return info;
}


// When a session reached each stage of its start, from the events its
// window receives: link ready, peer information (login done), first picture.
struct ConnectTimes {
  std::mutex mu;
  std::optional<Clock::time_point> ready, login, picture;
  std::string seen_events;

  client::SessionHandler handler() {
    client::SessionHandler h;
    h.event_stream = [this](const client::EventToUI& e) {
      std::lock_guard lk(mu);
      if (e.kind == client::EventToUI::Kind::Rgba && !picture) picture = Clock::now();
      if (e.kind != client::EventToUI::Kind::Event) return;
      seen_events += e.event.substr(0, 120) + "\n";
      if (!ready && e.event.find("\"connection_ready\"") != std::string::npos) ready = Clock::now();
      if (!login && e.event.find("\"peer_info\"") != std::string::npos) login = Clock::now();
    };
    return h;
  }
};

// Polls, every millisecond, until `stage` (guarded by `mu`) is set.
bool wait_set(std::mutex& mu, const std::optional<Clock::time_point>& stage, std::chrono::milliseconds timeout) {
  return testsupport::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return stage.has_value();
      },
      timeout, std::chrono::milliseconds(1));
}

// A started session to `address` whose window records into `times`.
client::Session start_session(const std::string& address, const std::string& password, ConnectTimes& times) {
  client::Session s = client::Session::add(client::make_client_context(), {address, client::DEFAULT_CONN, password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, times.handler());
  s.start();
  return s;
}

// The stage times summed over iterations and reported as averages.
struct ConnectStages {
  double ready_ms = 0, login_ms = 0, frame_ms = 0;
  void add(Clock::time_point t0, const ConnectTimes& t) {
    ready_ms += ms(*t.ready - t0);
    login_ms += ms(*t.login - *t.ready);
    frame_ms += ms(*t.picture - *t.login);
  }
  void report(benchmark::State& state) const {
    state.counters["connect_and_key_exchange_ms"] = benchmark::Counter(ready_ms, benchmark::Counter::kAvgIterations);
    state.counters["login_ms"] = benchmark::Counter(login_ms, benchmark::Counter::kAvgIterations);
    state.counters["first_picture_ms"] = benchmark::Counter(frame_ms, benchmark::Counter::kAvgIterations);
  }
};

// Takes the times of one finished session start (the iteration lasts from
// `t0` to the first picture); when a stage is missing the benchmark is
// skipped with the text `why()` and false comes back.
template <class Why>
bool record_iteration(benchmark::State& state, ConnectStages& stages, Clock::time_point t0, const ConnectTimes& times,
                      Why why) {
  if (!times.ready || !times.login || !times.picture) {
    state.SkipWithError(why().c_str());
    return false;
  }
  state.SetIterationTime(std::chrono::duration<double>(*times.picture - t0).count());
  stages.add(t0, times);
  return true;
}

void BM_ConnectToFirstFrame(benchmark::State& state) {
  Home home;
  const auto frames = encode_sequence(1);
  clienttest::HostOptions o;
  o.peer_info = one_display();
  o.after_login = [&frames](vexo_common::stream::Stream& s) -> vexo_common::Task<void> {
    jqb::Message m;
    *m.mutable_video_frame() = frames[0];
    (void)co_await vexo_common::stream::send(s, m);
  };
  clienttest::TestHost host(o);
  ConnectStages stages;
  for (auto _ : state) {
    ConnectTimes times;
    const auto t0 = Clock::now();
    client::Session s = start_session(host.address(), o.password, times);
    wait_set(times.mu, times.picture, std::chrono::seconds(30));
    s.close_and_join();
    if (!record_iteration(state, stages, t0, times, [] { return std::string("no picture"); })) return;
  }
  stages.report(state);
}
BENCHMARK(BM_ConnectToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FrameLatency(benchmark::State& state) {
  Home home;
  double convert_ms = 0, encode_ms = 0;
  const auto frames = encode_sequence(kStreamFrames, &convert_ms, &encode_ms);
  std::vector<Clock::time_point> sent(frames.size()), shown;
  std::mutex mu;
  clienttest::HostOptions o;
  o.peer_info = one_display();
  o.after_login = [&](vexo_common::stream::Stream& s) -> vexo_common::Task<void> {
    co_await vexo_common::async_util::sleep_ms(200);  // the session settles
    for (size_t i = 0; i < frames.size(); ++i) {
      jqb::Message m;
      *m.mutable_video_frame() = frames[i];
      sent[i] = Clock::now();
      (void)co_await vexo_common::stream::send(s, m);
      co_await vexo_common::async_util::sleep_ms(16);
    }
  };
  double total = 0;
  std::size_t count = 0;
  double worst = 0;
  for (auto _ : state) {
    clienttest::TestHost host(o);
    {
      std::lock_guard lk(mu);
      shown.clear();
    }
    client::Session s = client::Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
    client::SessionHandler h;
    h.event_stream = [&](const client::EventToUI& e) {
      if (e.kind != client::EventToUI::Kind::Rgba) return;
      {
        std::lock_guard lk(mu);
        shown.push_back(Clock::now());
      }
      s.ui_handler().next_rgba(static_cast<std::size_t>(e.display));  // the UI has painted it
    };
    s.ui_handler().add_window({1}, h);
    s.start();
    testsupport::wait_until(
        [&] {
          std::lock_guard lk(mu);
          return shown.size() >= frames.size();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(5));
    s.close_and_join();
    std::lock_guard lk(mu);
    if (shown.size() != frames.size()) {
      state.SkipWithError("pictures were dropped");
      return;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      const double l = ms(shown[i] - sent[i]);
      total += l;
      worst = std::max(worst, l);
      ++count;
    }
    state.SetIterationTime(total / 1000.0 / static_cast<double>(count));
  }
  // The stages of one picture: the host's conversion and encode (before the
  // send), then transfer, queueing and decode in the client; the decode alone
  // is timed on the same pictures, the rest is the link and the hand-offs.
  const double mean = total / static_cast<double>(count);
  const double decode = decode_only_ms(frames);
  state.counters["host_convert_ms"] = convert_ms;
  state.counters["host_encode_ms"] = encode_ms;
  state.counters["mean_send_to_decoded_ms"] = mean;
  state.counters["client_decode_ms"] = decode;
  state.counters["transfer_and_queue_ms"] = std::max(0.0, mean - decode);
  state.counters["worst_send_to_decoded_ms"] = worst;
}
BENCHMARK(BM_FrameLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr const char* kRealPassword = "Bench-Pass-1";

// The rendezvous and relay server the real host registers with.
testsupport::TestRendezvousServer& rendezvous() {
  static testsupport::TestRendezvousServer srv;
  return srv;
}

// One real host for the run (started on first use), registered with
// rendezvous(); null when it cannot run.
e2etest::RealHost* real_host(std::string& why) {
  static std::unique_ptr<e2etest::RealHost> host;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto& srv = rendezvous();
    host = std::make_unique<e2etest::RealHost>("1920x1080x24");
    if (auto st = host->start(kRealPassword, {{"key", srv.key()},
                                              {"custom-rendezvous-server", srv.address()},
                                              {"relay-server", srv.relay_address()}});
        !st) {
      error = st.error().substr(0, 200);
      host.reset();
    }
  }
  why = error;
  return host.get();
}

// Asks for display 0 and a fresh picture, as a session window does.
void ask_for_display0(const client::Session& s) {
  jqb::Message ask;
  ask.mutable_misc()->mutable_capture_displays()->add_set(0);
  jqb::Message refresh;
  refresh.mutable_misc()->set_refresh_video_display(0);
  s.send(client::cmd::SendMessage{ask});
  s.send(client::cmd::SendMessage{refresh});
}

// The host server's first viewer, p50 over hosts started anew: a fresh X
// server and host server for each iteration, one session from its start to
// the first picture as soon as the host listens. Runs before the benchmarks
// of the one host kept for the run: two host servers on one machine would
// take each other's place.
void BM_RealHostFirstViewer(benchmark::State& state) {
  Home home;
  auto& srv = rendezvous();
  std::vector<double> totals;
  for (auto _ : state) {
    e2etest::RealHost host("1920x1080x24");
    if (auto st = host.start(kRealPassword, {{"key", srv.key()},
                                             {"custom-rendezvous-server", srv.address()},
                                             {"relay-server", srv.relay_address()}});
        !st) {
      state.SkipWithError(("the host did not start: " + st.error().substr(0, 200)).c_str());
      return;
    }
    ConnectTimes times;
    const auto t0 = Clock::now();
    client::Session s = start_session(host.address(), kRealPassword, times);
    wait_set(times.mu, times.login, std::chrono::seconds(30));
    bool ok = false;
    for (int i = 0; i < 30 && !ok; ++i) {
      ask_for_display0(s);
      ok = wait_set(times.mu, times.picture, std::chrono::seconds(1));
    }
    s.close_and_join();
    if (!times.picture) {
      state.SkipWithError("no picture from the real host");
      return;
    }
    totals.push_back(ms(*times.picture - t0));
    state.SetIterationTime(totals.back() / 1000.0);
  }
  std::sort(totals.begin(), totals.end());
  state.counters["p50_ms"] = totals[totals.size() / 2];
  state.counters["threads"] = double(scrap::codec::codec_thread_num(64));
  state.counters["load"] = benchthreads::machine_load();
}
BENCHMARK(BM_RealHostFirstViewer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RealHostConnectToFirstFrame(benchmark::State& state) {
  std::string why;
  auto* host = real_host(why);
  if (!host) {
    state.SkipWithError(("no real host: " + why).c_str());
    return;
  }
  Home home;
  ConnectStages stages;
  std::vector<double> totals;
  // The arguments: how long the previous session has been closed when the
  // next one connects, in ms (0: at once, as a client that reconnects
  // straight away; the host is then still taking the last one down), and how
  // long each session goes on after its first picture, in ms (0: closed at
  // once, so the host restarts its capture every few hundred ms and backs
  // off as for a run that keeps failing; 1500: a viewer who looked at the
  // screen for a moment before reconnecting).
  const auto gap = std::chrono::milliseconds(state.range(0));
  const auto watch = std::chrono::milliseconds(state.range(1));
  static bool host_had_viewer = false;
  const bool first_viewer = !host_had_viewer;
  for (auto _ : state) {
    if (!totals.empty() || host_had_viewer) std::this_thread::sleep_for(gap);
    host_had_viewer = true;
    ConnectTimes times;
    const auto t0 = Clock::now();
    client::Session s = start_session(host->address(), kRealPassword, times);
    // The window asks for the display once it knows the peer.
    wait_set(times.mu, times.login, std::chrono::seconds(30));
    bool ok = false;
    for (int i = 0; i < 30 && !ok; ++i) {
      ask_for_display0(s);
      ok = wait_set(times.mu, times.picture, std::chrono::seconds(1));
    }
    if (ok) std::this_thread::sleep_for(watch);
    s.close_and_join();
    const auto why = [&] {
      // The end of the host's log holds the reason.
      const std::string logs = host->logs();
      return "no picture from the real host: " + times.seen_events + logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
    };
    if (!record_iteration(state, stages, t0, times, why)) return;
    totals.push_back(ms(*times.picture - t0));
  }
  stages.report(state);
  // The host server's very first viewer: no encoder of an earlier session
  // is at hand, the one built at the login is waited for.
  if (first_viewer && !totals.empty()) state.counters["host_first_viewer_ms"] = totals.front();
  std::sort(totals.begin(), totals.end());
  if (!totals.empty()) state.counters["p50_ms"] = totals[totals.size() / 2];
  state.counters["threads"] = double(scrap::codec::codec_thread_num(64));
  state.counters["load"] = benchthreads::machine_load();
  // The host's log, for a look at where the time went.
  if (const char* path = std::getenv("NORVALIS_BENCH_HOST_LOG")) std::ofstream(path) << host->logs();
}
BENCHMARK(BM_RealHostConnectToFirstFrame)
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({0, 1500})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

// Counts the host's "Server listening on" lines, reading only what its log
// files gained since the last look (the logs grow during the run).
class ListenWatch {
 public:
  explicit ListenWatch(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::size_t count() {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      if (!e.is_regular_file()) continue;
      auto& [offset, tail] = files_[e.path().string()];
      std::ifstream in(e.path(), std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += fresh.size();
      // A line cut at the end of one read is completed by the next.
      std::string text = tail + fresh;
      const auto nl = text.rfind('\n');
      tail = nl == std::string::npos ? text : text.substr(nl + 1);
      if (nl == std::string::npos) continue;
      for (auto p = text.find(kLine); p != std::string::npos && p < nl; p = text.find(kLine, p + 1)) ++count_;
    }
    return count_;
  }

 private:
  static constexpr const char* kLine = "Server listening on: ";
  std::filesystem::path dir_;
  std::map<std::string, std::pair<std::size_t, std::string>> files_;
  std::size_t count_ = 0;
};

void BM_RealHostConnectByIdVsAddress(benchmark::State& state) {
  std::string why;
  auto* host = real_host(why);
  if (!host) {
    state.SkipWithError(("no real host: " + why).c_str());
    return;
  }
  auto& srv = rendezvous();
  // The host's device ID, once its registration is taken.
  std::string id;
  srv.wait_for([&](const std::vector<testsupport::TestRendezvousServer::Seen>& seen) {
    for (const auto& s : seen)
      if (s.msg.has_register_pk() && srv.registration(s.msg.register_pk().id())) id = s.msg.register_pk().id();
    return !id.empty();
  });
  if (id.empty()) {
    state.SkipWithError("the host did not register with the rendezvous server");
    return;
  }
  Home home;
  vexo_common::config::Config::set_option("custom-rendezvous-server", srv.address());
  vexo_common::config::Config::set_option("key", srv.key());
  ListenWatch listening(host->home() / ".local/share/logs");

  // One session to the first picture; its time in ms, or none.
  auto first_picture = [&](const std::string& target, bool by_id, std::string& kind) -> std::optional<double> {
    ConnectTimes times;
    const std::size_t listened = by_id ? listening.count() : 0;
    // The host listens on its punched port just after it told the server;
    // the answer waits for its listener (a dial before it is refused).
    srv.script([&](testsupport::TestRendezvousServer::Script& s) { s.hold_punch_hole_responses = by_id; });
    const auto t0 = Clock::now();
    client::Session s = start_session(target, kRealPassword, times);
    if (by_id) {
      testsupport::wait_until([&] { return listening.count() > listened; }, std::chrono::seconds(30),
                              std::chrono::milliseconds(1));
      srv.release_punch_hole_responses();
    }
    wait_set(times.mu, times.login, std::chrono::seconds(30));
    bool ok = false;
    for (int i = 0; i < 30 && !ok; ++i) {
      ask_for_display0(s);
      ok = wait_set(times.mu, times.picture, std::chrono::seconds(1));
    }
    s.close_and_join();
    std::lock_guard lk(times.mu);
    const auto at = times.seen_events.find("\"stream_type\":\"");
    if (at != std::string::npos) kind = times.seen_events.substr(at + 15, times.seen_events.find('"', at + 15) - at - 15);
    if (!times.picture) return std::nullopt;
    return ms(*times.picture - t0);
  };

  double by_address = 0, by_id = 0;
  int n = 0;
  std::string id_kind;
  for (auto _ : state) {
    std::string kind;
    auto a = first_picture(host->address(), false, kind);
    auto b = first_picture(id, true, id_kind);
    if (!a || !b) {
      state.SkipWithError(a ? "no picture by ID" : "no picture by address");
      return;
    }
    by_address += *a;
    by_id += *b;
    ++n;
    state.SetIterationTime((*a + *b) / 1000.0);
  }
  state.counters["by_address_ms"] = by_address / n;
  state.counters["by_id_ms"] = by_id / n;
  state.counters["id_over_address"] = by_id / by_address;  // target: at most 2
  state.SetLabel("by ID over " + id_kind);
}
BENCHMARK(BM_RealHostConnectByIdVsAddress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RealHostScreenChangeToDecoded(benchmark::State& state) {
  std::string why;
  auto* host = real_host(why);
  if (!host) {
    state.SkipWithError(("no real host: " + why).c_str());
    return;
  }
  e2etest::SolidPainter painter(host->display());
  if (!painter.ok()) {
    state.SkipWithError("no X connection");
    return;
  }
  Home home;
  std::mutex mu;
  std::uint32_t wanted = 0;  // 0xRRGGBB the next picture must show
  std::optional<Clock::time_point> seen;
  std::optional<client::Session> s;
  client::SessionHandler h;
  h.event_stream = [&](const client::EventToUI& e) {
    if (e.kind != client::EventToUI::Kind::Rgba) return;
    const auto display = static_cast<std::size_t>(e.display);
    s->ui_handler().with_rgba(display, [&](const client::RgbaSlot& slot) {
      const std::uint8_t* p = &slot.data[(static_cast<size_t>(slot.height / 2) * slot.width + slot.width / 2) * 4];
      std::lock_guard lk(mu);
      const int r = (wanted >> 16) & 0xFF, g = (wanted >> 8) & 0xFF, b = wanted & 0xFF;
      if (!seen && std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24) seen = Clock::now();
    });
    s->ui_handler().next_rgba(display);  // the window has painted it
  };
  s.emplace(client::Session::add(client::make_client_context(), {host->address(), client::DEFAULT_CONN, kRealPassword, false, {}, {}, ""}));
  s->ui_handler().add_window({1}, h);
  s->start();
  painter.paint(0x202020);
  {
    std::lock_guard lk(mu);
    wanted = 0x202020;
  }
  bool first = false;
  for (int i = 0; i < 30 && !first; ++i) {
    ask_for_display0(*s);
    first = wait_set(mu, seen, std::chrono::seconds(1));
  }
  if (!first) {
    s->close_and_join();
    state.SkipWithError("no picture from the real host");
    return;
  }
  double worst = 0, total = 0;
  std::int64_t n = 0;
  std::uint32_t step = 0;
  for (auto _ : state) {
    const std::uint32_t colour = (++step % 2) ? 0xD02020 : 0x20C020;
    {
      std::lock_guard lk(mu);
      wanted = colour;
      seen.reset();
    }
    const auto t0 = Clock::now();
    painter.paint(colour);
    if (!wait_set(mu, seen, std::chrono::seconds(10))) {
      state.SkipWithError("the change never reached the client");
      break;
    }
    const double l = ms(*seen - t0);
    state.SetIterationTime(l / 1000.0);
    total += l;
    worst = std::max(worst, l);
    ++n;
  }
  s->close_and_join();
  if (n) {
    state.counters["mean_change_to_decoded_ms"] = total / static_cast<double>(n);
    state.counters["worst_change_to_decoded_ms"] = worst;
  }
}
BENCHMARK(BM_RealHostScreenChangeToDecoded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The host server this process started (a child running "--server").
std::optional<pid_t> host_pid() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = testsupport::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string st;
    pid_t ppid = 0;
    rest >> st >> ppid;
    if (ppid != getpid()) continue;
    const std::string cmd = testsupport::read_file(e.path() / "cmdline");
    if (cmd.find("--server") != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// CPU time (user + system) of a process in ms, and its resident memory in MB.
double cpu_ms_of(pid_t pid) {
  const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}
// A resident-memory line of the process's status ("VmRSS", "RssAnon",
// "RssFile", "RssShmem") in MB.
double rss_mb_of(pid_t pid, const std::string& key = "VmRSS") {
  std::istringstream in(testsupport::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

void BM_RealHostViewerCost(benchmark::State& state) {
  std::string why;
  auto* host = real_host(why);
  if (!host) {
    state.SkipWithError(("no real host: " + why).c_str());
    return;
  }
  const auto pid = host_pid();
  if (!pid) {
    state.SkipWithError("the host server's process was not found");
    return;
  }
  e2etest::SolidPainter painter(host->display());
  if (!painter.ok()) {
    state.SkipWithError("no X connection");
    return;
  }
  Home home;
  const std::string smaps = "/proc/" + std::to_string(*pid) + "/smaps";
  for (auto _ : state) {
    // What the host holds before any viewer came (meaningful when this is
    // the run's first benchmark against the real host): what a session
    // leaves behind is what the figures after it add to these. The host
    // builds a spare encoder when it starts: that is done by then.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["rss_before_mb"] = rss_mb_of(*pid);
    state.counters["rss_before_anon_mb"] = rss_mb_of(*pid, "RssAnon");
    state.counters["rss_before_file_mb"] = rss_mb_of(*pid, "RssFile");
    if (const char* path = std::getenv("NORVALIS_BENCH_HOST_SMAPS")) {
      std::ofstream(std::string(path) + ".before") << testsupport::read_file(smaps);
    }
    ConnectTimes times;
    client::Session s = start_session(host->address(), kRealPassword, times);
    wait_set(times.mu, times.login, std::chrono::seconds(30));
    bool ok = false;
    for (int i = 0; i < 30 && !ok; ++i) {
      ask_for_display0(s);
      ok = wait_set(times.mu, times.picture, std::chrono::seconds(1));
    }
    if (!ok) {
      s.close_and_join();
      state.SkipWithError("no picture from the real host");
      return;
    }
    // A changing screen for 3 s, then still.
    for (int i = 0; i < 100; ++i) {
      painter.paint(i % 2 ? 0xD02020 : 0x20C020);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const double rss_viewing = rss_mb_of(*pid);
    std::this_thread::sleep_for(std::chrono::seconds(12));  // past the refreshes of the still picture (at most 10 s)
    const double cpu0 = cpu_ms_of(*pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double still_share = (cpu_ms_of(*pid) - cpu0) / ms(Clock::now() - t0) * 100.0;
    s.close_and_join();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["still_cpu_%"] = still_share;
    state.counters["rss_viewing_mb"] = rss_viewing;
    state.counters["rss_after_mb"] = rss_mb_of(*pid);
    // What it is made of: the process's own memory, its mapped files (the
    // libraries' pages it touched) and shared memory.
    state.counters["rss_after_anon_mb"] = rss_mb_of(*pid, "RssAnon");
    state.counters["rss_after_file_mb"] = rss_mb_of(*pid, "RssFile");
    state.counters["rss_after_shmem_mb"] = rss_mb_of(*pid, "RssShmem");
    state.counters["threads"] = double(scrap::codec::codec_thread_num(64));
    // Where the memory that stays after the viewer left is, mapping by mapping.
    if (const char* path = std::getenv("NORVALIS_BENCH_HOST_SMAPS")) {
      std::ofstream(path) << testsupport::read_file(smaps);
    }
  }
  if (const char* path = std::getenv("NORVALIS_BENCH_HOST_LOG")) std::ofstream(path) << host->logs();
}
BENCHMARK(BM_RealHostViewerCost)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
