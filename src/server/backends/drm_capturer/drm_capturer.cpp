/*
 * Turns the frames that a receive session leaves in a one-frame slot into upright pictures for the
 * video loop. Each call to frame first updates the rate hint, then waits for a frame until its
 * deadline, checks it against the layout the capturer was built for, undoes the rotation and
 * compares the result with the picture before. Pixel buffers circulate between the two threads as
 * spares, so a steady stream can run without fresh allocations. The returned PixelBuffer points
 * into the capturer's own previous_ and holds only until the next call to frame.
 */
#include "server/backends/drm_capturer/drm_capturer.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "server/backends/uinput/apply.h"
#include "vexo_common/log.h"
#include "vexo_common/number_text.h"

namespace server::drm_capturer {

using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;

namespace {

constexpr std::uint8_t kMaxRepeats = 3;

// unrotate moves whole four-byte pixels without looking at their channels, so it serves both
// orders.
bool four_bytes(scrap::Pixfmt f) { return f == scrap::Pixfmt::BGRA || f == scrap::Pixfmt::RGBA; }

// Empty when then lies after now, so that callers decide what a clock stepping back means instead
// of getting a negative duration.
std::optional<std::chrono::nanoseconds> since(Instant now, Instant then) {
  if (now < then) return std::nullopt;
  return now - then;
}

}  // namespace

// ---- shared state ----------------------------------------------------------------------------------

void DrmStreamState::put(DrmFrameSlot frame) {
  // Only the receive session puts, so the slot is empty after this take.
  if (auto old = pending_.try_receive()) give_back(std::move(old->pixels));
  pending_.send(std::move(frame));
}

void DrmStreamState::end(std::string reason) {
  {
    // The reason is stored before the channel closes, so a capturer that sees the close also finds
    // the reason.
    std::lock_guard lk(slot_mu_);
    end_reason_ = std::move(reason);
  }
  pending_.close();
}

std::vector<std::uint8_t> DrmStreamState::take_spare() {
  std::lock_guard lk(slot_mu_);
  for (auto& s : spares_) {
    if (s) {
      auto b = std::move(*s);
      // A moved-from vector would still occupy the place, and keep_spare would pass it over; the
      // reset makes it free again.
      s.reset();
      return b;
    }
  }
  return {};
}

void DrmStreamState::give_back(std::vector<std::uint8_t> buffer) {
  std::lock_guard lk(slot_mu_);
  keep_spare(std::move(buffer));
}

void DrmStreamState::keep_spare(std::vector<std::uint8_t> buffer) {
  for (auto& s : spares_) {
    if (!s) {
      s = std::move(buffer);
      return;
    }
  }
  // Both places taken: the buffer is freed.
}

std::optional<CalContext> DrmStreamState::calibration() const {
  std::lock_guard lk(cal_mu_);
  return cal_;
}

void DrmStreamState::set_calibration(CalContext c) {
  std::lock_guard lk(cal_mu_);
  cal_ = c;
}

// ---- capturer ---------------------------------------------------------------------------------------

DrmCapturer::DrmCapturer(Build build, std::shared_ptr<DrmStreamState> state, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<Availability> availability, std::shared_ptr<vexo_common::Clock> clock,
                         vexo_common::Thread session)
    : build_(std::move(build)),
      state_(std::move(state)),
      stop_(std::move(stop)),
      availability_(std::move(availability)),
      clock_(std::move(clock)),
      last_returned_(clock_->now()),
      session_(std::move(session)) {}

// session_ is declared last and so destroyed first, before the capturer lets go of the state it
// shares with the thread.
DrmCapturer::~DrmCapturer() { stop_->store(true); }  // `session_` joins after this

// Stores the lower of the rate the timeout asks for and the rate measured between calls. A timeout
// of 33 ms asks for round(30.3) = 30; with an average interval of 48 ms the loop manages
// ceil(20.8) = 21, and 21 is stored.
void DrmCapturer::pace(std::chrono::nanoseconds timeout) {
  std::lock_guard lk(timing_mu_);
  const Instant now = clock_->now();
  bool forgot = false;
  if (last_timeout_ > timeout) {
    // The loop asks for frames faster than before: what it measured no longer holds.
    avg_interval_.reset();
    // The interval that just ended belongs to the old pace, so it is not sampled below either.
    forgot = true;
  }
  last_timeout_ = timeout;
  // A frame handed out since the previous call (at the same instant on a
  // clock that did not move in between).
  if (!forgot && last_call_ && *last_call_ <= last_returned_) {
    // One long pause weighs at most a second, and a clock that stepped back counts as zero.
    const auto sample = std::min<std::chrono::nanoseconds>(since(now, *last_call_).value_or(0ns), 1s);
    // A new sample weighs one eighth: an average of 40 ms and a sample of 80 ms give (280 + 80) /
    // 8 = 45 ms.
    avg_interval_ = avg_interval_ ? (7 * *avg_interval_ + sample) / 8 : sample;
  }
  last_call_ = now;
  const double secs = std::chrono::duration<double>(timeout).count();
  const double requested = timeout == 0ns ? 120.0 : std::clamp(std::round(1.0 / secs), 1.0, 120.0);
  double measured = 120.0;
  if (avg_interval_ && *avg_interval_ > timeout) {
    measured = std::clamp(std::ceil(1.0 / std::chrono::duration<double>(*avg_interval_).count()), 1.0, 120.0);
  }
  double hint = std::isnan(requested) ? measured : std::isnan(measured) ? requested : std::min(requested, measured);
  hint = std::clamp(hint, 0.0, 255.0);
  // With no picture handed out for 100 ms, the hint stays at 30 or below until one goes out again.
  if (const auto idle = since(now, last_returned_); idle && *idle >= 100ms) hint = std::min(hint, 30.0);
  state_->fps_hint.store(static_cast<std::uint8_t>(hint));
}

Result<scrap::PixelBuffer> DrmCapturer::frame(std::chrono::nanoseconds timeout) {
  pace(timeout);

  std::optional<DrmFrameSlot> got;
  std::optional<std::string> ended;
  {
    const Instant deadline = clock_->now() + timeout;
    for (;;) {
      // The slot is tried before the deadline is checked, so a zero timeout still takes a frame
      // that is ready.
      if ((got = state_->pending_.try_receive())) break;
      if (state_->pending_.closed()) {
        if ((got = state_->pending_.try_receive())) break;  // put just before the end
        std::lock_guard lk(state_->slot_mu_);
        ended = state_->end_reason_.value_or("");
        break;
      }
      const Instant now = clock_->now();
      if (now >= deadline) return Err(ErrorKind::WouldBlock, "no new drm frame");
      (void)state_->pending_.ready_for(*clock_, deadline - now);
    }
  }
  if (!got) {
    // A stream that delivered a picture before it ended is not held against the display.
    if (!delivered_any_) availability_->note_no_frame_session(build_.key, build_.display);
    return Err(ended->empty() ? std::string("drm stream ended") : *ended);
  }
  DrmFrameSlot& f = *got;

  // Checked for each frame, because a layout change makes the rotation and size in build_ stale
  // even while the stream goes on.
  if (uinput::DISPLAY_INFO_GENERATION().load() != build_.built_gen) {
    state_->give_back(std::move(f.pixels));
    return Err("drm: display " + std::to_string(build_.display) + " layout changed; rebuilding");
  }

  // The turn still to undo. Without a plane report only 90 and 270 are undone and 180 is left as
  // it is; a report other than 1 leaves r at 0.
  std::int32_t r = 0;
  if (!f.plane_rotation) {
    r = (build_.rotation == 90 || build_.rotation == 270) ? build_.rotation : 0;
  } else if (*f.plane_rotation == 1) {
    r = build_.rotation;  // the plane applies nothing: the buffer is as the compositor turned it
  }
  const bool turned = r == 90 || r == 270;
  // A 1080x1920 buffer with r = 90 is 1920x1080 upright, the form in which the advertised size is
  // kept.
  const std::uint32_t w = turned ? f.height : f.width;
  const std::uint32_t h = turned ? f.width : f.height;
  if (build_.advertised && *build_.advertised != std::pair(w, h)) {
    state_->give_back(std::move(f.pixels));
    const char* phrase = "changed geometry mid-session";
    if (!delivered_any_) {
      availability_->note_no_frame_session(build_.key, build_.display);
      phrase = "never matched its advertised geometry";
    }
    return Err("drm: display " + std::to_string(build_.display) + " " + phrase + " (" +
               std::to_string(build_.advertised->first) + "x" + std::to_string(build_.advertised->second) + " -> " +
               std::to_string(w) + "x" + std::to_string(h) + "); rebuilding");
  }
  if (r != 0 && !four_bytes(f.pixfmt)) {
    state_->give_back(std::move(f.pixels));
    return Err("drm: display " + std::to_string(build_.display) + " delivered " +
               std::string(scrap::pixfmt_name(f.pixfmt)) + " on a rotated output; rebuilding");
  }

  bool identical;
  if (r != 0) {
    unrotate(f.pixels, f.width, f.height, r, scratch_);
    // The format is compared too, since equal bytes in another channel order are another picture.
    identical = f.pixfmt == last_pixfmt_ && scratch_ == previous_;
    previous_.swap(scratch_);  // the old picture is the next target
    state_->give_back(std::move(f.pixels));
  } else {
    identical = f.pixfmt == last_pixfmt_ && f.pixels == previous_;
    // The new pixels become the reference for the next comparison, and the buffer of the old
    // picture goes back as a spare.
    previous_.swap(f.pixels);
    state_->give_back(std::move(f.pixels));
  }
  last_size_ = {w, h};
  last_pixfmt_ = f.pixfmt;

  if (!delivered_any_) {
    delivered_any_ = true;
    if (build_.key) {
      // The first picture wipes the connector's earlier failures. The rebuild count stays, since a
      // display can deliver pictures and still flap.
      availability_->with_health([&](HealthRecords& records, Instant now) {
        auto it = records.find(*build_.key);
        if (it == records.end()) return;
        it->second.no_frame_sessions = 0;
        it->second.demotions = 0;
        it->second.last_no_frame = now;
        it->second.geometry_demoted = false;
      });
    }
  }

  const Instant now = clock_->now();
  if (identical) {
    const auto quiet = since(now, last_returned_);
    // On a still screen the same picture goes out again about 1, 2 and 3 seconds after the last
    // new one, then the answer is WouldBlock until something changes.
    if (!quiet || *quiet < 1s || repeats_ >= kMaxRepeats) return Err(ErrorKind::WouldBlock, "drm frame unchanged");
    ++repeats_;
  } else {
    repeats_ = 0;
  }
  // pace compares this with its last call to tell whether a frame went out in between.
  last_returned_ = now;
  scrap::PixelBuffer out;
  out.data = previous_.data();
  out.size = previous_.size();
  out.width = w;
  out.height = h;
  // Derived from the buffer, so padded rows keep their real length: 4227072 bytes over 768 rows
  // give 5504, although 1366 pixels need only 5464.
  out.strides = {h == 0 ? 0 : previous_.size() / h};
  out.pixfmt = f.pixfmt;
  return out;
}

// ---- helpers ----------------------------------------------------------------------------------------

void unrotate(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h, std::int32_t r,
              std::vector<std::uint8_t>& target) {
  const std::size_t stride = h == 0 ? 0 : src.size() / h;
  const bool turned = r == 90 || r == 270;
  const std::uint64_t tw = turned ? h : w, th = turned ? w : h;
  std::uint64_t len = 0;
  // Dividing the limit first keeps tw * th * 4 from overflowing; an empty or oversized picture
  // leaves len at 0.
  if (tw != 0 && th <= (std::uint64_t{1} << 62) / 4 / tw) len = tw * th * 4;
  if (len >= (std::uint64_t{1} << 62)) len = 0;
  target.resize(static_cast<std::size_t>(len));
  // With rows shorter than w pixels, libyuv would read past the end of the source.
  if (len > 0 && stride >= std::size_t{w} * 4) {
    const libyuv::RotationMode mode = r == 90    ? libyuv::kRotate90
                                      : r == 180 ? libyuv::kRotate180
                                      : r == 270 ? libyuv::kRotate270
                                                 : libyuv::kRotate0;
    libyuv::ARGBRotate(src.data(), static_cast<int>(stride), target.data(), static_cast<int>(tw * 4),
                       static_cast<int>(w), static_cast<int>(h), mode);
    return;
  }
  // A reused target still holds an older picture: blank means blank.
  std::fill(target.begin(), target.end(), std::uint8_t{0});
  NV_ERROR(kLogTarget, "unrotate: rejected geometry {}x{} stride {}; frame left blank", w, h, stride);
}

std::uint32_t count_render_nodes(const std::filesystem::path& dri) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dri, ec);
  if (ec) return 0;
  std::uint32_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) != 0) continue;
    // "renderD128" counts; a name whose tail is not a decimal number does not.
    if (vexo_common::parse_decimal<std::uint32_t>(std::string_view(name).substr(7))) ++n;
  }
  return n;
}

}  // namespace server::drm_capturer
