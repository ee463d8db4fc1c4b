#include "scrap/common/codec_speed.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "scrap/common/aomcodec.h"
#include "scrap/common/codec.h"
#include "scrap/common/codec_threads.h"
#include "scrap/common/vpxcodec.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace scrap::codec {

namespace {

constexpr const char* kCodecSpeedTarget = "scrap::common::codec";
constexpr const char* kKeptOption = "encode-speed";
constexpr CodecFormat kMeasured[] = {CodecFormat::VP9, CodecFormat::VP8, CodecFormat::AV1};

// The speed tests under way, each closed when its speeds are known to the
// negotiation. Never destroyed: a test's thread may outlive the statics.
struct SpeedTest {
  vexo_common::Channel<bool> done;
};
using TestUnderWay = std::shared_ptr<SpeedTest>;
vexo_common::Locked<std::vector<TestUnderWay>>& SPEED_TESTS_UNDER_WAY() {
  static auto* v = new vexo_common::Locked<std::vector<TestUnderWay>>();
  return *v;
}
void end_speed_test(const TestUnderWay& test) {
  SPEED_TESTS_UNDER_WAY().with([&](auto& all) { std::erase(all, test); });
  test->done.close();
}

std::atomic<int>& SESSIONS_ENCODING() {
  static std::atomic<int> n{0};
  return n;
}

// Waits while a session encodes; false when `stop` was asked first. A test
// that meets a session is rare (a viewer in the host's first seconds) and
// waits as long as the session lasts: a look every tenth of a second costs
// nothing beside it.
bool wait_for_no_session(const vexo_common::StopToken* stop) {
  vexo_common::Clock& clock = *vexo_common::system_clock();
  while (sessions_encoding() > 0) {
    if (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (stop->wait_for(clock, std::chrono::milliseconds(100))) return false;
  }
  return !stop || !stop->stop_requested();
}

// The live encoder's back-end for the codec, made without the front's log
// line (this is no encoder of a session).
Result<std::unique_ptr<EncoderBackend>> make_backend(CodecFormat codec, uint32_t width, uint32_t height) {
  auto up = [](auto made) -> Result<std::unique_ptr<EncoderBackend>> {
    if (!made) return made.err();
    return std::unique_ptr<EncoderBackend>(std::move(made.value()));
  };
  switch (codec) {
    case CodecFormat::VP8:
      return up(vpxcodec::VpxEncoder::create(VpxEncoderConfig{width, height, 1.0f, VpxCodec::VP8, {}}, false));
    case CodecFormat::VP9:
      return up(vpxcodec::VpxEncoder::create(VpxEncoderConfig{width, height, 1.0f, VpxCodec::VP9, {}}, false));
    case CodecFormat::AV1: return up(aom::AomEncoder::create(AomEncoderConfig{width, height, 1.0f, {}}, false));
    default: return vexo_common::Err("no software encoder for this codec");
  }
}

// One frame of the busy picture, in the encoder's I420 layout: a texture
// of fine lines that scrolls 24 rows a frame (a page read on screen), and a
// square of noise a third of the height that moves diagonally (a video).
void draw_busy_frame(std::vector<uint8_t>& buf, const YuvFormat& layout, uint32_t width, uint32_t height, int frame,
                     std::minstd_rand& rng, bool with_noise = true) {
  const size_t ys = layout.stride[0], cs = layout.stride[1];
  const uint32_t scroll = uint32_t(frame) * 24;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = buf.data() + size_t(y) * ys;
    const uint32_t py = y + scroll;
    for (uint32_t x = 0; x < width; ++x) {
      const bool ink = ((py / 2) % 9 < 2 && (x / 5 + py / 18) % 7 != 0) || (x % 97 < 2);
      row[x] = ink ? uint8_t(30 + (x * 7 + py) % 40) : uint8_t(200 + (py / 30) % 40);
    }
  }
  const uint32_t side = with_noise ? std::max<uint32_t>(2, height / 3) : 0;
  const uint32_t x0 = std::min(width - std::min(width, side), uint32_t(frame) * width / 20);
  const uint32_t y0 = std::min(height - side, uint32_t(frame) * height / 20);
  std::uniform_int_distribution<int> noise(0, 255);
  for (uint32_t y = y0; y < y0 + side && y < height; ++y) {
    uint8_t* row = buf.data() + size_t(y) * ys;
    for (uint32_t x = x0; x < x0 + side && x < width; ++x) row[x] = uint8_t(noise(rng));
  }
  const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (uint32_t y = 0; y < ch; ++y) {
    uint8_t* u = buf.data() + layout.u + size_t(y) * cs;
    uint8_t* v = buf.data() + layout.v + size_t(y) * cs;
    for (uint32_t x = 0; x < cw; ++x) {
      const bool in_square = y * 2 >= y0 && y * 2 < y0 + side && x * 2 >= x0 && x * 2 < x0 + side;
      u[x] = in_square ? uint8_t(noise(rng)) : uint8_t(128 + ((y + scroll / 2) / 16) % 8);
      v[x] = in_square ? uint8_t(noise(rng)) : uint8_t(120);
    }
  }
}

}  // namespace

void set_asked_frame_rate(uint32_t fps) {
  if (store_asked_frame_rate(fps)) Encoder::update(EncodingUpdate::check());
}

void set_link_full(bool full) {
  if (store_link_full(full)) Encoder::update(EncodingUpdate::check());
}

namespace {
// The median of the values after the first; 0 without any.
double median_after_first(std::span<const double> values) {
  if (values.size() < 2) return 0;
  std::vector<double> rest(values.begin() + 1, values.end());
  std::sort(rest.begin(), rest.end());
  const size_t mid = rest.size() / 2;
  return rest.size() % 2 ? rest[mid] : (rest[mid - 1] + rest[mid]) / 2;
}
}  // namespace

EncodeSpeed speed_of_frames(std::span<const double> frame_ms, uint32_t width, uint32_t height) {
  EncodeSpeed out{width, height, 0, 0};
  if (frame_ms.empty()) return out;
  out.key_ms = frame_ms.front();
  out.non_key_ms = median_after_first(frame_ms);
  return out;
}

std::vector<KeptSpeeds> parse_kept_speeds(std::string_view text) {
  std::vector<KeptSpeeds> out;
  // A record is "WxH cores" then "codec key non-key" per codec measured.
  constexpr size_t kMaxText = 1024;
  if (text.size() > kMaxText) return out;
  std::istringstream records{std::string(text)};
  std::string record;
  while (out.size() < kMaxKeptSizes && std::getline(records, record, ';')) {
    std::istringstream in(record);
    std::string size, name;
    KeptSpeeds k;
    char x = 0;
    if (!(in >> size >> k.cores)) continue;
    std::istringstream sz(size);
    if (!(sz >> k.width >> x >> k.height) || x != 'x' || !sz.eof() || k.width < 2 || k.height < 2 || k.cores == 0)
      continue;
    bool bad = false;
    // Each codec's times, then its frame bytes (absent in records of
    // earlier versions).
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    auto number = [](const std::string& t, double& v) {
      std::istringstream n(t);
      return bool(n >> v) && n.eof();
    };
    for (size_t i = 0; !bad && i < tokens.size();) {
      EncodeSpeed s{k.width, k.height, 0, 0};
      const std::string& name = tokens[i];
      const auto codec = std::find_if(std::begin(kMeasured), std::end(kMeasured),
                                      [&](CodecFormat c) { return codec_format_name(c) == name; });
      bad = codec == std::end(kMeasured) || i + 2 >= tokens.size() || !number(tokens[i + 1], s.key_ms) ||
            !number(tokens[i + 2], s.non_key_ms);
      i += 3;
      if (!bad && i < tokens.size() && number(tokens[i], s.bytes)) ++i;
      bad = bad || !std::isfinite(s.key_ms) || !std::isfinite(s.non_key_ms) || !std::isfinite(s.bytes) ||
            s.key_ms < 0 || s.non_key_ms < 0 || s.bytes < 0;
      if (!bad) k.speeds.insert_or_assign(*codec, s);
    }
    if (!bad && !k.speeds.empty()) out.push_back(std::move(k));
  }
  return out;
}

std::string format_kept_speeds(const std::vector<KeptSpeeds>& kept) {
  std::string out;
  for (size_t i = 0; i < kept.size() && i < kMaxKeptSizes; ++i) {
    const auto& k = kept[i];
    if (!out.empty()) out += ';';
    out += fmt::format("{}x{} {}", k.width, k.height, k.cores);
    for (const auto& [c, s] : k.speeds)
      out += fmt::format(" {} {:.3f} {:.3f} {:.0f}", codec_format_name(c), s.key_ms, s.non_key_ms, s.bytes);
  }
  return out;
}

PictureSize speed_test_size(uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t(width) * height;
  if (pixels <= kSpeedTestPixels) return {width, height};
  const double scale = std::sqrt(double(kSpeedTestPixels) / double(pixels));
  const auto even = [](double v) { return std::max<uint32_t>(2, uint32_t(v / 2) * 2); };
  return {even(width * scale), even(height * scale)};
}

bool settle_encode_speeds(uint32_t width, uint32_t height, const vexo_common::StopToken* stop) {
  // The cores this process may use, not the machine's: a host pinned to
  // fewer cores encodes slower, and times again.
  const uint32_t cores = usable_cores();
  auto kept = parse_kept_speeds(host_option(kKeptOption));
  auto same = [&](const KeptSpeeds& k) { return k.width == width && k.height == height && k.cores == cores; };
  // A record of an earlier version has no frame bytes: measured again.
  auto sized = [](const KeptSpeeds& k) {
    return std::all_of(k.speeds.begin(), k.speeds.end(), [](const auto& e) { return e.second.bytes > 0; });
  };
  if (auto it = std::find_if(kept.begin(), kept.end(), same); it != kept.end() && sized(*it)) {
    for (const auto& [c, s] : it->speeds) set_encode_speed(c, s);
    NV_INFO(kCodecSpeedTarget, "encode speeds at {}x{} on {} cores kept from an earlier start", width, height, cores);
    return false;
  }
  const PictureSize picture = speed_test_size(width, height);
  const double scale = double(uint64_t(width) * height) / double(uint64_t(picture.width) * picture.height);
  if (picture.width != width || picture.height != height)
    NV_INFO(kCodecSpeedTarget, "encode speeds at {}x{} timed on a picture of {}x{}", width, height, picture.width,
            picture.height);
  KeptSpeeds fresh{width, height, cores, {}};
  const auto at_display = [&](const EncodeSpeed& at_picture) {
    return EncodeSpeed{width, height, at_picture.key_ms * scale, at_picture.non_key_ms * scale,
                       at_picture.bytes * scale};
  };
  // Each codec's speed serves the negotiation as soon as it is timed: a
  // session that started during the test moves to the codec they choose.
  const auto timed = [&](CodecFormat c, const EncodeSpeed& at_picture) {
    set_encode_speed(c, at_display(at_picture));
    if (sessions_encoding() > 0) Encoder::update(EncodingUpdate::check());
  };
  const auto measured = measure_encode_speeds(kMeasured, picture.width, picture.height, stop, timed);
  for (const CodecFormat c : kMeasured) {
    const auto m = measured.find(c);
    if (m == measured.end()) {
      NV_INFO(kCodecSpeedTarget, "encode speed of {} at {}x{}: not measured", codec_format_name(c), width, height);
      continue;
    }
    const EncodeSpeed s = at_display(m->second);
    NV_INFO(kCodecSpeedTarget, "encode speed of {} at {}x{}: key {:.1f} ms, non-key {:.1f} ms, {:.0f} bytes a frame",
            codec_format_name(c), width, height, s.key_ms, s.non_key_ms, s.bytes);
    fresh.speeds.insert_or_assign(c, s);
  }
  if (fresh.speeds.empty()) return true;
  if (stop && stop->stop_requested()) {
    NV_INFO(kCodecSpeedTarget, "encode speeds at {}x{} not kept for later starts: the test was stopped", width,
            height);
    return true;
  }
  // The latest size first; an older record of this size and cores gives
  // way. One of other cores stays: a host started now on all the cores and
  // now pinned to a few (as the same machine is measured both ways) would
  // otherwise time again at every change, each time with a new chance of
  // another verdict.
  std::erase_if(kept, same);
  kept.insert(kept.begin(), std::move(fresh));
  if (kept.size() > kMaxKeptSizes) kept.resize(kMaxKeptSizes);
  const std::string text = format_kept_speeds(kept);
  set_host_option(kKeptOption, text);
  NV_INFO(kCodecSpeedTarget, "encode speeds at {}x{} on {} cores kept for later starts", width, height, cores);
  // What the next start reads back, to the digit.
  const auto read_back = parse_kept_speeds(text);
  for (const auto& [c, s] : read_back.front().speeds) set_encode_speed(c, s);
  return true;
}

namespace {
// One codec's timing: its own picture, drawn from the same seed for every
// codec (their layouts differ), and its frame times. Nothing when the codec
// cannot be made or fails; `interrupted` when a session began to encode,
// and the encoder is gone by the time this returns.
struct CodecTiming {
  std::optional<EncodeSpeed> speed;
  bool interrupted = false;
};
CodecTiming time_codec(CodecFormat codec, uint32_t width, uint32_t height) {
  constexpr int kFrames = 10;
  auto made = make_backend(codec, width, height);
  if (!made) return {};
  std::unique_ptr<EncoderBackend> enc = std::move(made.value());
  const YuvFormat layout = enc->yuv_format();
  std::vector<uint8_t> buf(layout.stride[0] * layout.h * 2, 0);
  std::minstd_rand rng{12345};
  std::vector<double> times;
  times.reserve(kFrames);
  using clock = std::chrono::steady_clock;
  using ms = std::chrono::duration<double, std::milli>;
  const auto encode = [&](int i) {
    auto frame = enc->encode_frame(std::span<const uint8_t>(buf), int64_t(i) * 33);
    // A dropped frame cost its time all the same; any other failure says nothing.
    const bool failed = !frame && !frame.is(vexo_common::ErrorKind::NoValidFrame);
    return std::pair{failed, frame ? double(frame->ByteSizeLong()) : 0.0};
  };
  for (int i = 0; i < kFrames; ++i) {
    if (sessions_encoding() > 0) return {std::nullopt, true};
    draw_busy_frame(buf, layout, width, height, i, rng);
    const auto t = clock::now();
    const bool failed = encode(i).first;
    times.push_back(ms(clock::now() - t).count());
    if (failed) return {};
  }
  // The bytes of the page scrolled alone: the noise costs every codec
  // about the same, the page is where they differ. The first frame
  // without the square also changes where it was, so the median of the
  // frames after it counts.
  constexpr int kPageFrames = 4;
  std::vector<double> sizes;
  for (int i = kFrames; i < kFrames + kPageFrames; ++i) {
    if (sessions_encoding() > 0) return {std::nullopt, true};
    draw_busy_frame(buf, layout, width, height, i, rng, false);
    const auto [failed, bytes] = encode(i);
    if (failed) return {};
    sizes.push_back(bytes);
  }
  EncodeSpeed speed = speed_of_frames(times, width, height);
  speed.bytes = median_after_first(sizes);
  return {speed, false};
}
}  // namespace

std::map<CodecFormat, EncodeSpeed> measure_encode_speeds(
    std::span<const CodecFormat> codecs, uint32_t width, uint32_t height, const vexo_common::StopToken* stop,
    const std::function<void(CodecFormat, const EncodeSpeed&)>& timed) {
  std::map<CodecFormat, EncodeSpeed> out;
  if (width < 2 || height < 2) return out;
  // One codec after the other, never beside a session: no session's load
  // falls on one codec and not the next, and the host holds one encoder of
  // the test at a time. Twice, forwards then backwards, the quicker timing
  // of each codec counting: what else the machine does for a moment falls
  // on one timing and not on every codec's (VP9, timed first at a host's
  // start, once came to 23.4 ms a frame at 1920x1080 against 10.6 on the
  // same machine a minute before).
  std::vector<CodecFormat> order(codecs.begin(), codecs.end());
  std::set<CodecFormat> failed;
  // False once `stop` is asked while a session encodes.
  const auto time_in_turn = [&](CodecFormat c) {
    for (;;) {
      if (!wait_for_no_session(stop)) return false;
      CodecTiming timing;
      {
        std::lock_guard turn(speed_test_turn());
        timing = time_codec(c, width, height);
      }
      // What the encoder held goes back to the system before the next is
      // made, or while a session starts.
      malloc_trim(0);
      if (timing.interrupted) {
        NV_INFO(kCodecSpeedTarget, "encode speed of {}: a session encodes, timed again once none does",
                codec_format_name(c));
        continue;
      }
      // A codec that fails at its first timing is left out; one that
      // fails at its second keeps the first.
      if (!timing.speed) {
        failed.insert(c);
      } else if (const auto it = out.find(c); it == out.end() || timing.speed->non_key_ms < it->second.non_key_ms) {
        out.insert_or_assign(c, *timing.speed);
        if (timed) timed(c, *timing.speed);
      }
      return true;
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const CodecFormat c : order) {
      if (failed.contains(c)) continue;
      if (!time_in_turn(c)) return out;
    }
    std::reverse(order.begin(), order.end());
  }
  return out;
}

void start_encode_speed_test(uint32_t width, uint32_t height, std::function<void()> then) {
  static vexo_common::Locked<std::set<std::pair<uint32_t, uint32_t>>> tested;
  if (!tested.with([&](auto& s) { return s.emplace(width, height).second; })) {
    if (then) then();
    return;
  }
  note_speed_test_size(width, height);
  auto under_way = std::make_shared<SpeedTest>();
  SPEED_TESTS_UNDER_WAY().with([&](auto& all) { all.push_back(under_way); });
  try {
    vexo_common::run_in_background("encode-speed", [width, height, under_way, then = std::move(then)](
                                                      const vexo_common::StopToken& stop) {
      settle_encode_speeds(width, height, &stop);
      // What the test's encoders left in the allocator's free lists goes
      // back to the system: nothing encodes until a viewer comes.
      malloc_trim(0);
      Encoder::update(EncodingUpdate::check());
      // Over before the spares are built: no encoder is built ahead
      // while the test times its own.
      end_speed_test(under_way);
      if (then && !stop.stop_requested()) then();
    });
  } catch (const std::system_error&) {
    end_speed_test(under_way);
    NV_ERROR(kCodecSpeedTarget, "failed to spawn thread");
  }
}

bool wait_encode_speed_tests(std::chrono::nanoseconds bound) {
  const auto tests = SPEED_TESTS_UNDER_WAY().get();
  if (tests.empty()) return true;
  vexo_common::Clock& clock = *vexo_common::system_clock();
  const auto deadline = clock.now() + bound;
  for (const auto& test : tests) {
    const auto left = deadline - clock.now();
    if (left <= std::chrono::nanoseconds::zero() || !test->done.closed_for(clock, left)) return false;
  }
  return true;
}

SessionEncoding::SessionEncoding() { ++SESSIONS_ENCODING(); }
SessionEncoding::~SessionEncoding() { --SESSIONS_ENCODING(); }
int sessions_encoding() { return SESSIONS_ENCODING().load(); }

}  // namespace scrap::codec
