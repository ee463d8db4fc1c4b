// Client session timings at 1080p over loopback:
//  - BM_ConnectToFirstFrame: from the session's start to its first decoded
//    picture, with the stages as counters (TCP connect and signed key
//    exchange to "connection_ready", login to "peer_info", first picture);
//  - BM_FrameLatency: a 60 fps stream of VP9 pictures of a changing desktop,
//    from the host's send to the decoded picture in the session's slot
//    (transfer, queueing and decode; the encode is done beforehand).
// The host is the client tests' stand-in host. The grab stage (host capture
// to send) joins once the host server's video service sends pictures: then
// run the end-to-end road against `norvalis --server` instead.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "async_util.h"
#include "client/session.h"
#include "client_fixture.h"
#include "common/codec.h"
#include "common/convert.h"
#include "config.h"
#include "config/local_config.h"
#include "stream_messages.h"
#include "test_support.h"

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
std::vector<jqb::VideoFrame> encode_sequence(int n) {
  using namespace scrap::codec;
  auto enc = Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  std::vector<jqb::VideoFrame> out;
  std::vector<std::uint8_t> dst, mid;
  for (int i = 0; i < n; ++i) {
    auto img = desktop(i);
    scrap::PixelBuffer pb{img.data(), img.size(), W, H, {static_cast<size_t>(W) * 4}, scrap::Pixfmt::BGRA};
    auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), dst, mid);
    auto f = enc->encode_frame(std::span<const std::uint8_t>(dst.data(), *len), i * 16);
    if (f) out.push_back(std::move(*f));
  }
  return out;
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  double ready_ms = 0, login_ms = 0, frame_ms = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::optional<Clock::time_point> ready, login, picture;
    client::SessionHandler h;
    h.event_stream = [&](const client::EventToUI& e) {
      std::lock_guard lk(mu);
      if (e.kind == client::EventToUI::Kind::Rgba && !picture) picture = Clock::now();
      if (e.kind == client::EventToUI::Kind::Event && !ready && e.event.find("\"connection_ready\"") != std::string::npos)
        ready = Clock::now();
      if (e.kind == client::EventToUI::Kind::Event && !login && e.event.find("\"peer_info\"") != std::string::npos)
        login = Clock::now();
    };
    const auto t0 = Clock::now();
    client::Session s = client::Session::add({host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
    s.ui_handler().add_window({1}, h);
    s.start();
    const bool ok = testsupport::wait_until(
        [&] {
          std::lock_guard lk(mu);
          return picture.has_value();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    s.close_and_join();
    if (!ok || !ready || !login) {
      state.SkipWithError("no picture");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*picture - t0).count());
    ready_ms += ms(*ready - t0);
    login_ms += ms(*login - *ready);
    frame_ms += ms(*picture - *login);
  }
  state.counters["connect_and_key_exchange_ms"] = benchmark::Counter(ready_ms, benchmark::Counter::kAvgIterations);
  state.counters["login_ms"] = benchmark::Counter(login_ms, benchmark::Counter::kAvgIterations);
  state.counters["first_picture_ms"] = benchmark::Counter(frame_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConnectToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FrameLatency(benchmark::State& state) {
  Home home;
  const auto frames = encode_sequence(kStreamFrames);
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
    client::Session s = client::Session::add({host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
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
  state.counters["mean_send_to_decoded_ms"] = total / static_cast<double>(count);
  state.counters["worst_send_to_decoded_ms"] = worst;
}
BENCHMARK(BM_FrameLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
