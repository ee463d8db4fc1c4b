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

// The most pixels of a size noted for a speed test.
vexo_common::Locked<uint64_t>& LARGEST_TESTED_SIZE() {
  static vexo_common::Locked<uint64_t> v{0};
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

// What a codec's speed is judged by against a rate. VP9 and VP8: the frames
// after the key frame, within the whole period; the key frame is one frame
// and does not decide (on six cores VP9 kept 30 fps after its key frame,
// and VP8, whose frames of a busy screen came to five times the bytes, won
// on start-up key frames that took 124-139 ms; behind a 5 Mbit/s link its
// stream then wanted 3 MB/s and came at 6 frames a second). AV1 as its own
// speed test judges it: the key frame within its bound as well, and the
// frames after it with a tenth of the period over (30 ms at 30 fps). Judged
// as the others, an AV1 that timed 30.1-32.8 ms a frame on six cores (its
// key frames 203-242 ms) became the default in six starts of ten and not
// at 33.6-47.2 in the other four, and where taken its frames filled each
// period and a key frame stopped the picture for a fifth of a second.
struct Judged {
  EncodeSpeed speed;
  double share = 1.0;
};
Judged judged_speed(CodecFormat codec, const EncodeSpeed& s) {
  if (codec == CodecFormat::AV1) return {s, 0.9};
  return {EncodeSpeed{s.width, s.height, 0, s.non_key_ms, s.bytes}, 1.0};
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
  for (const CodecFormat c : candidates) {
    const auto s = speed(c);
    if (!s) continue;
    if (!best) {
      best = c;
      best_speed = *s;
      continue;
    }
    const bool hungry = best_speed.bytes > 0 && s->bytes > kHungryFactor * best_speed.bytes;
    if (hungry && link_full) continue;
    const Judged judged = judged_speed(*best, best_speed);
    const Judged candidate = judged_speed(c, *s);
    if (keeps_frame_rate(judged.speed, fps, judged.share)) {
      // Both keep the rate: the delay of each change decides, and the
      // first picture's.
      const bool quicker = s->non_key_ms * kQuicker < best_speed.non_key_ms && s->key_ms <= 1.1 * best_speed.key_ms;
      if (quicker && keeps_frame_rate(candidate.speed, fps, candidate.share)) {
        best = c;
        best_speed = *s;
      }
      continue;
    }
    const bool best_nearly_keeps = nearly_keeps_frame_rate(judged.speed, fps, judged.share);
    const bool keeps_where_best_misses =
        keeps_frame_rate(candidate.speed, fps, candidate.share) && !best_nearly_keeps;
    const bool clearly_faster = (!hungry || !best_nearly_keeps) && s->non_key_ms * 1.1 < best_speed.non_key_ms;
    if (keeps_where_best_misses || clearly_faster) {
      best = c;
      best_speed = *s;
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
  LARGEST_TESTED_SIZE().set(0);
}

void note_speed_test_size(uint32_t width, uint32_t height) {
  LARGEST_TESTED_SIZE().with([&](uint64_t& v) { v = std::max(v, uint64_t(width) * height); });
}

bool av1_verdict_applies() {
  return LARGEST_TESTED_SIZE().get() <= kAv1VerdictPixels;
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
