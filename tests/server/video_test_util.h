// Helpers of the video service tests: viewers that collect (and optionally
// decode) what a service sends them, painting an Xvfb root window and
// comparing pictures. Runs under test take a vexo_common::ManualClock.
#pragma once

#include <algorithm>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "scrap/common/codec.h"
#include "server/services/service.h"
#include "server/services/video_service.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"

namespace videotest {

using namespace std::chrono_literals;
using server::video_service::Instant;

// A connection as a service sees it: records each video frame with the
// clock's time, and tells the service it passed the frame on when `acks`
// is set (the way a connection does once the frame is written).
class Viewer {
 public:
  Viewer(std::int32_t id, std::shared_ptr<vexo_common::Clock> clock, bool acks = true,
         server::video_service::VideoSource kind = server::video_service::VideoSource::Monitor,
         std::size_t index = 0)
      : id_(id), clock_(std::move(clock)), kind_(kind), index_(index), acks_(acks) {}

  server::ConnHandle handle() {
    auto self = this;
    return testsupport::conn_handle(
        id_, [self](server::SharedMessage m) { self->on_normal(std::move(m)); },
        [self](server::SharedMessage m) { self->on_video(std::move(m)); });
  }
  void set_acks(bool on) { acks_ = on; }
  // Passes on every frame received so far.
  void ack_all() {
    std::size_t n;
    {
      std::lock_guard lk(m_);
      n = frames_.size() - acked_;
      acked_ = frames_.size();
    }
    for (std::size_t i = 0; i < n; ++i) notify();
  }
  std::size_t count() {
    std::lock_guard lk(m_);
    return frames_.size();
  }
  std::vector<Instant> times() {
    std::lock_guard lk(m_);
    return times_;
  }
  std::vector<server::SharedMessage> frames() {
    std::lock_guard lk(m_);
    return frames_;
  }
  std::vector<server::SharedMessage> others() {
    std::lock_guard lk(m_);
    return others_;
  }
  bool wait_frames(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return frames_.size() >= n; });
  }

 private:
  void notify() {
    server::video_service::notify_video_frame_fetched_by_display(kind_, index_, id_, std::chrono::steady_clock::now());
  }
  void on_video(server::SharedMessage m) {
    bool ack = false;
    {
      std::lock_guard lk(m_);
      if (m->has_video_frame()) {
        frames_.push_back(m);
        times_.push_back(clock_->now());
        if (acks_) {
          acked_ = frames_.size();
          ack = true;
        }
      } else {
        others_.push_back(m);
      }
    }
    cv_.notify_all();
    if (ack) notify();
  }
  void on_normal(server::SharedMessage m) {
    std::lock_guard lk(m_);
    others_.push_back(std::move(m));
  }

  std::int32_t id_;
  std::shared_ptr<vexo_common::Clock> clock_;
  server::video_service::VideoSource kind_;
  std::size_t index_;
  std::atomic<bool> acks_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<server::SharedMessage> frames_;
  std::vector<Instant> times_;
  std::vector<server::SharedMessage> others_;
  std::size_t acked_ = 0;
};

// BGRA rows (stride width * 4) onto the root window of the first screen.
inline void put_root_image(const std::string& display, const std::vector<std::uint8_t>& bgra, int w, int h) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  constexpr int kRows = 32;
  for (int y = 0; y < h; y += kRows) {
    const int rows = std::min(kRows, h - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, std::uint16_t(w), std::uint16_t(rows), 0,
                  std::int16_t(y), 0, s->root_depth, std::uint32_t(w * 4 * rows),
                  bgra.data() + std::size_t(y) * w * 4);
  }
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Paints the root window in one colour (0xRRGGBB).
inline void paint_root(xcb_connection_t* c, std::uint32_t pixel) {
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Calls `paint(connection, step)` on a thread of its own, with an X
// connection of its own, every `period` until destroyed.
class PaintLoop {
 public:
  using Paint = std::function<void(xcb_connection_t*, int step)>;
  PaintLoop(const std::string& display, std::chrono::milliseconds period, Paint paint)
      : c_(xcb_connect(display.c_str(), nullptr)) {
    t_ = std::thread([this, period, paint = std::move(paint)] {
      for (int step = 0; !stop_; ++step) {
        paint(c_, step);
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~PaintLoop() {
    stop_ = true;
    t_.join();
    xcb_disconnect(c_);
  }
  PaintLoop(const PaintLoop&) = delete;
  PaintLoop& operator=(const PaintLoop&) = delete;

 private:
  xcb_connection_t* c_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Keeps changing the root window's colour until stopped, so that every
// capture finds a new picture.
class Painter {
 public:
  explicit Painter(const std::string& display)
      : loop_(display, 2ms, [colour = std::uint32_t(0x203040)](xcb_connection_t* c, int) mutable {
          colour = (colour * 1103515245u + 12345u) & 0xFFFFFF;
          paint_root(c, colour);
        }) {}

 private:
  PaintLoop loop_;
};

// The screen as the X server's own tools see it: xwd, converted to RGB rows.
inline std::vector<std::uint8_t> screenshot_rgb(const std::string& display, const std::string& dir) {
  const std::string xwd = dir + "/root.xwd";
  const std::string rgb = dir + "/root.rgb";
  testsupport::ProcessOptions opts;
  opts.env["DISPLAY"] = display;
  auto r = testsupport::run_process({"/usr/bin/xwd", "-root", "-silent", "-out", xwd}, opts);
  if (r.exit_code != 0) return {};
  r = testsupport::run_process({"/usr/bin/convert", "xwd:" + xwd, "-depth", "8", "rgb:" + rgb}, opts);
  if (r.exit_code != 0) return {};
  const std::string bytes = testsupport::read_file(rgb);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// PSNR over the R, G and B values of an RGB picture and a decoded one in
// libyuv's ARGB layout (B, G, R, A in memory).
inline double psnr_rgb_vs_argb(const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>& argb,
                               std::size_t stride, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* a = rgb.data() + (std::size_t(y) * w + x) * 3;
      const std::uint8_t* b = argb.data() + std::size_t(y) * stride + std::size_t(x) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        const double d = double(a[ch]) - double(b[2 - ch]);
        se += d * d;
      }
    }
  }
  const double mse = se / (double(w) * h * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace videotest
