#include "scrap/common/encode_speed_record.h"

#include <algorithm>
#include <map>
#include <utility>

#include "vexo_common/locked.h"

namespace scrap::codec {

namespace {

vexo_common::Locked<std::map<CodecFormat, EncodeSpeed>>& ENCODE_SPEEDS() {
  static vexo_common::Locked<std::map<CodecFormat, EncodeSpeed>> v;
  return v;
}

vexo_common::Locked<bool>& LINK_FULL() {
  static vexo_common::Locked<bool> v{false};
  return v;
}

vexo_common::Locked<uint32_t>& ASKED_FRAME_RATE() {
  static vexo_common::Locked<uint32_t> v{30};
  return v;
}

double period_share(CodecFormat codec) {
  // AV1 keeps a rate as its own speed test has it: 30 ms a frame at 30 fps,
  // a tenth of the period to spare. Taken at the whole period, an AV1 that
  // timed 32.1 ms a frame on six cores became the default in one start and
  // missed it at 35.9 in the next, and in the start that took it the
  // frames took all of each period, so what the viewer showed was a frame
  // behind VP9's (VP9: 12.3 ms a frame).
  return codec == CodecFormat::AV1 ? 0.9 : 1.0;
}

}  // namespace

bool keeps_frame_rate(const EncodeSpeed& speed, uint32_t fps, double share) {
  const double period = 1000.0 / double(std::max<uint32_t>(fps, 1));
  return speed.non_key_ms < share * period && speed.key_ms < std::max(90.0, 3 * period);
}

bool nearly_keeps_frame_rate(const EncodeSpeed& speed, uint32_t fps, double share) {
  constexpr double kNear = 1.1;
  return keeps_frame_rate(EncodeSpeed{speed.width, speed.height, speed.key_ms / kNear, speed.non_key_ms / kNear}, fps,
                          share);
}

std::optional<CodecFormat> pick_by_speed(const std::vector<CodecFormat>& candidates, uint32_t fps,
                                         const std::function<std::optional<EncodeSpeed>(CodecFormat)>& speed,
                                         bool link_full) {
  std::optional<CodecFormat> best;
  EncodeSpeed best_speed;
  double best_share = 1.0;
  for (const CodecFormat c : candidates) {
    const auto s = speed(c);
    if (!s) continue;
    if (!best) {
      best = c;
      best_speed = *s;
      best_share = period_share(c);
      continue;
    }
    // The key frame is one frame: it does not decide. On six cores VP9 kept
    // 30 fps after its key frame, and VP8, whose frames of a busy screen
    // came to five times the bytes, won on start-up key frames that took
    // 124-139 ms; behind a 5 Mbit/s link its stream then wanted 3 MB/s and
    // came at 6 frames a second.
    const bool hungry = best_speed.bytes > 0 && s->bytes > kHungryFactor * best_speed.bytes;
    auto after_key = [](const EncodeSpeed& e) { return EncodeSpeed{e.width, e.height, 0, e.non_key_ms, e.bytes}; };
    const EncodeSpeed judged = after_key(best_speed);
    if (keeps_frame_rate(judged, fps, best_share)) break;
    if (hungry && link_full) continue;
    const bool best_nearly_keeps = nearly_keeps_frame_rate(judged, fps, best_share);
    const bool keeps_where_best_misses = keeps_frame_rate(after_key(*s), fps, period_share(c)) && !best_nearly_keeps;
    const bool clearly_faster = (!hungry || !best_nearly_keeps) && s->non_key_ms * 1.1 < best_speed.non_key_ms;
    if (keeps_where_best_misses || clearly_faster) {
      best = c;
      best_speed = *s;
      best_share = period_share(c);
    }
  }
  return best;
}

void set_encode_speed(CodecFormat codec, EncodeSpeed speed) {
  ENCODE_SPEEDS().with([&](auto& m) { m.insert_or_assign(codec, speed); });
}

std::optional<EncodeSpeed> encode_speed(CodecFormat codec) {
  return ENCODE_SPEEDS().with([&](const auto& m) -> std::optional<EncodeSpeed> {
    auto it = m.find(codec);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void clear_encode_speeds() {
  ENCODE_SPEEDS().with([](auto& m) { m.clear(); });
}

bool store_asked_frame_rate(uint32_t fps) {
  // Fewer frames than the default rate choose as the default rate does: a
  // viewer whose window is hidden asks 1 fps, and any codec keeps that, so
  // the choice went to AV1 (the first of the candidates) and back at the 30
  // fps asked next, each time with a new encoder and key frame, and the
  // frames in between encoded at AV1's speed.
  fps = std::clamp<uint32_t>(fps, kDefaultFrameRate, 120);
  const bool changed = ASKED_FRAME_RATE().with([&](uint32_t& v) { return std::exchange(v, fps) != fps; });
  const bool measured = ENCODE_SPEEDS().with([](const auto& m) { return !m.empty(); });
  return changed && measured;
}

uint32_t asked_frame_rate() { return ASKED_FRAME_RATE().get(); }

bool store_link_full(bool full) {
  const bool changed = LINK_FULL().with([&](bool& v) { return std::exchange(v, full) != full; });
  const bool measured = ENCODE_SPEEDS().with([](const auto& m) { return !m.empty(); });
  return changed && measured;
}

bool link_full() { return LINK_FULL().get(); }

}  // namespace scrap::codec
