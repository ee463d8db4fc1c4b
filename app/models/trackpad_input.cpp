#include "models/trackpad_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace app::models {

namespace {

constexpr double kLinuxAdjust = 0.06;
constexpr Millis kFlingDelay{30};

std::string threeKeys(const char* type, std::int64_t x, std::int64_t y) {
  // Built as text: the wheel and trackpad paths are hot.
  return std::string(R"({"type":")") + type + R"(","x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) +
         R"("})";
}

std::int64_t trunc64(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

}  // namespace

TrackpadInput::~TrackpadInput() { cancelFlingTimer(); }

void TrackpadInput::onWheel(double dx, double dy) {
  if (viewOnly() || camera()) return;
  const double m = std::max(std::abs(dx), std::abs(dy));
  const std::int64_t now = sched_.monotonic_ms() * 1000;
  const std::int64_t dt = lastWheelMicros_ != 0 ? now - lastWheelMicros_ : 0;
  lastWheelMicros_ = now;
  int steps = 1;
  if (m >= 1 && dt > 0 && dt <= 80000 && platform() == "Mac OS" && m / static_cast<double>(dt) >= 0.002)
    steps = dt < 40000 ? 3 : 2;
  std::int64_t x = 0, y = 0;
  if (std::abs(dx) > std::abs(dy))
    x = trunc64(dx);
  else
    y = trunc64(dy);
  auto step = [&](std::int64_t v) -> std::int64_t { return v > 0 ? -steps : v < 0 ? steps : 0; };
  if (s_.sendMouse) s_.sendMouse(threeKeys("wheel", step(x), step(y)));
}

void TrackpadInput::onPanZoomStart(Point position) {
  lastScale_ = 1.0;
  stopFling_ = true;
  if (viewOnly() || camera()) return;
  if (platform() == "Android") sendPan("pan_start", trunc64(position.x), trunc64(position.y));
}

Point TrackpadInput::filterTrackpadDeltaAxis(Point d) {
  const double ax = std::abs(d.x), ay = std::abs(d.y);
  if (ax < 0.2 && ay < 0.2) return d;
  if (ay >= 1.6 * ax) return {0, d.y};
  if (ax >= 1.6 * ay) return {d.x, 0};
  return d;
}

void TrackpadInput::onPanZoomUpdate(Point pan, double scale) {
  if (viewOnly() || camera()) return;
  const std::string peer = platform();
  if (peer != "Android") {
    const std::int64_t n = trunc64((scale - lastScale_) * 1000);
    lastScale_ = scale;
    if (n != 0) {
      sendScale(n);
      return;
    }
  }
  const Point d = filterTrackpadDeltaAxis({pan.x * speedFactor_, pan.y * speedFactor_});
  lastDelta_ = d;
  std::int64_t x = 0, y = 0;
  if (peer == "Linux") {
    adjustRemainder_.x += d.x * kLinuxAdjust;
    adjustRemainder_.y += d.y * kLinuxAdjust;
    x = trunc64(adjustRemainder_.x);
    y = trunc64(adjustRemainder_.y);
    adjustRemainder_.x -= static_cast<double>(x);
    adjustRemainder_.y -= static_cast<double>(y);
  } else {
    x = trunc64(d.x);
    y = trunc64(d.y);
    if (x == 0 && y == 0) {
      auto unit = [](double v) -> std::int64_t { return v > 0.1 ? 1 : v < -0.1 ? -1 : 0; };
      if (std::abs(d.x) > std::abs(d.y))
        x = unit(d.x);
      else
        y = unit(d.y);
    }
  }
  if (x == 0 && y == 0) return;
  if (peer == "Android")
    sendPan("pan_update", x, y);
  else
    sendTrackpad(x, y);
}

void TrackpadInput::onPanZoomEnd(Point position) {
  if (camera()) return;
  if (platform() == "Android") {
    sendPan("pan_end", trunc64(position.x), trunc64(position.y));
    return;
  }
  sendScale(0);
  waitLastFlingDone();
  stopFling_ = false;
  if (std::abs(lastDelta_.x) > 2 * speedFactor_ || std::abs(lastDelta_.y) > 2 * speedFactor_) {
    fling_ = true;
    scheduleFling(lastDelta_.x, lastDelta_.y);
  }
  lastDelta_ = {0, 0};
}

void TrackpadInput::scheduleFling(double vx, double vy) {
  if (camera()) return;
  if ((vx == 0 && vy == 0) || stopFling_) {
    fling_ = false;
    return;
  }
  flingTimer_ = sched_.schedule(kFlingDelay, [this, vx, vy] {
    flingTimer_ = 0;
    if (stopFling_) {
      fling_ = false;
      return;
    }
    const double nx = vx * 0.97, ny = vy * 0.97;
    const bool linuxPeer = platform() == "Linux";
    const std::int64_t x = trunc64(linuxPeer ? nx * kLinuxAdjust : nx);
    const std::int64_t y = trunc64(linuxPeer ? ny * kLinuxAdjust : ny);
    if (x == 0 && y == 0) {
      fling_ = false;
      return;
    }
    sendTrackpad(x, y);
    scheduleFling(nx, ny);
  });
}

void TrackpadInput::waitLastFlingDone() {
  // A fling tick cannot run while this handler runs on the loop, so rather
  // than blocking the loop for the tick, the running fling is ended here.
  if (fling_) stopFling_ = true;
  cancelFlingTimer();
  fling_ = false;
}

void TrackpadInput::cancelFlingTimer() {
  if (flingTimer_ != 0) sched_.cancel(flingTimer_);
  flingTimer_ = 0;
}

void TrackpadInput::setTrackpadSpeed(std::optional<int> speed) {
  int v = speed.value_or(100);
  if (v < 10 || v > 1000) v = 100;
  speed_ = v;
  speedFactor_ = v / 100.0;
}

void TrackpadInput::sendTrackpad(std::int64_t x, std::int64_t y) {
  if (s_.sendMouse) s_.sendMouse(threeKeys("trackpad", x, y));
}

void TrackpadInput::sendScale(std::int64_t v) {
  if (s_.sendPointer) s_.sendPointer(R"({"k":"touch","v":{"t":"scale","v":)" + std::to_string(v) + "}}");
}

void TrackpadInput::sendPan(const std::string& kind, std::int64_t x, std::int64_t y) {
  if (camera()) return;
  Point value{static_cast<double>(x), static_cast<double>(y)};
  if (s_.controlProtected && s_.controlProtected(value)) return;
  if (kind != "pan_update") {
    auto pos = s_.touchPosition ? s_.touchPosition(kind, value) : std::optional<Point>(value);
    if (!pos) return;
    value = {std::trunc(pos->x), std::trunc(pos->y)};
  }
  nlohmann::ordered_json m;
  m["k"] = "touch";
  m["v"] = {{"t", kind}, {"v", {{"x", trunc64(value.x)}, {"y", trunc64(value.y)}}}};
  std::string text = m.dump();
  if (s_.modify) text = s_.modify(text);
  if (s_.sendPointer) s_.sendPointer(text);
}

// ---- the speed control ------------------------------------------------------------------

namespace {
std::optional<int> trackpadInputParseDecimal(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  return std::stoi(text);
}
}  // namespace

TrackpadSpeedControl::~TrackpadSpeedControl() {
  if (debounce_ != 0) sched_.cancel(debounce_);
}

void TrackpadSpeedControl::build() {
  if (text_.empty()) text_ = std::to_string(value_);
}

void TrackpadSpeedControl::updateValue(int v) {
  value_ = std::clamp(v, kMin, kMax);
  text_ = std::to_string(value_);
  if (cb_.onDebouncer) {
    if (debounce_ != 0) sched_.cancel(debounce_);
    debounce_ = sched_.schedule(Millis(1000), [this, v = value_] {
      debounce_ = 0;
      cb_.onDebouncer(v);
    });
  }
  if (cb_.onTextChanged) cb_.onTextChanged(text_);
}

void TrackpadSpeedControl::updateTextValue(const std::string& text) {
  text_ = text;
  if (cb_.onTextChanged) cb_.onTextChanged(text);
  if (auto n = trackpadInputParseDecimal(text); n && *n >= kMin && *n <= kMax) value_ = *n;
}

void TrackpadSpeedControl::submitTextValue(const std::string& text) {
  if (cb_.onSubmit) {
    cb_.onSubmit(text);
    return;
  }
  if (cb_.onTextChanged) return;
  if (auto n = trackpadInputParseDecimal(text)) updateValue(*n);
}

}  // namespace app::models
