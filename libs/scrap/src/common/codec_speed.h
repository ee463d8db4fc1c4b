// What this machine takes to encode a frame with each software codec, and
// the codec choice that follows from it: a codec is the host's default only
// when it encodes a busy picture at the session's size within the frame
// period of the frame rate the viewers ask for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrap/common/codec.h"

namespace scrap::codec {

// The time of a key frame and the average of the frames after it, with
// the encoder's own thread count, at a frame size.
struct EncodeSpeed {
  uint32_t width = 0;
  uint32_t height = 0;
  double key_ms = 0;
  double non_key_ms = 0;
  // The bytes of a frame of a scrolled page (a median); 0 when not known.
  double bytes = 0;
};

// Whether a codec this fast keeps `fps`: every frame after the key frame
// within the frame period, and the key frame within three periods (at
// least 90 ms, the time a first picture may take).
bool keeps_frame_rate(const EncodeSpeed& speed, uint32_t fps);

// Whether it keeps `fps` with its times a tenth longer: a near miss.
bool nearly_keeps_frame_rate(const EncodeSpeed& speed, uint32_t fps);

// The default among `candidates` (in the order they are preferred; a
// candidate without a measurement is passed over): the first measured one,
// unless it misses `fps` and a later one is clearly better, that is keeps
// `fps` where the earlier one misses it by more than a near miss, or is
// faster by more than a tenth at the frames after the key frame. Between
// codecs about as fast the order decides, not the noise of one start's
// timings: on two loaded cores VP9 and VP8 timed alike (32-37 ms a frame,
// VP9's key frame 100-106 ms against a bound of 100), and the choice went
// to either by a few ms from one start to the next. Nothing when none is
// measured.
// The candidates are judged by the frames after the key frame: a slow key
// frame is one frame. A later candidate whose frames take more than
// kHungryFactor times the bytes of the earlier one's never wins by being
// faster alone, nor at all when `link_full`: a link that could not carry
// the earlier codec's stream carries this one's still less.
constexpr double kHungryFactor = 2.0;
std::optional<CodecFormat> pick_by_speed(const std::vector<CodecFormat>& candidates, uint32_t fps,
                                         const std::function<std::optional<EncodeSpeed>(CodecFormat)>& speed,
                                         bool link_full = false);

// The process-wide measurements (VP8, VP9, AV1), read by the negotiation.
void set_encode_speed(CodecFormat codec, EncodeSpeed speed);
std::optional<EncodeSpeed> encode_speed(CodecFormat codec);
void clear_encode_speeds();

// The frame rate the viewers ask for (30 until told): a change the default
// codec depends on negotiates again. A rate below the default one counts as
// the default.
constexpr uint32_t kDefaultFrameRate = 30;
void set_asked_frame_rate(uint32_t fps);
uint32_t asked_frame_rate();

// Whether a viewer's link was found too thin for the stream (its delay
// tests ran late): the default codec is then one whose frames are not many
// times larger. A change negotiates again.
void set_link_full(bool full);
bool link_full();

// The speed of a series of frame times in ms, the key frame's first: the
// frames after it count by their median, so that a few of them slowed by
// whatever else the machine does at that moment (a host starting up) do not
// turn the verdict.
EncodeSpeed speed_of_frames(std::span<const double> frame_ms, uint32_t width, uint32_t height);

// The speeds measured at a display size on a machine of `cores` cores, as
// the host keeps them in its option "encode-speed": measured once per size
// and machine, so that every later start chooses the same default codec
// (timings of one start and the next differ by a third on a busy machine).
struct KeptSpeeds {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t cores = 0;
  std::map<CodecFormat, EncodeSpeed> speeds;
};
// The records of the option's text, the latest first; a malformed record is
// left out, and at most kMaxKeptSizes are read.
constexpr size_t kMaxKeptSizes = 4;
std::vector<KeptSpeeds> parse_kept_speeds(std::string_view text);
std::string format_kept_speeds(const std::vector<KeptSpeeds>& kept);

// Makes the speeds at the size known to the negotiation: the kept ones of
// this machine at that size, else measured now (on the calling thread) and
// kept. True when they were measured now.
bool settle_encode_speeds(uint32_t width, uint32_t height);

// Encodes ten frames of a busy picture (a scrolling texture with a square
// of noise moving over it) at the size with the codec's live settings and
// times them. Nothing when the encoder cannot be made or fails.
std::optional<EncodeSpeed> measure_encode_speed(CodecFormat codec, uint32_t width, uint32_t height);

// Settles the speeds of VP9, VP8 and AV1 at the size on a thread of its
// own, once per size and process, and negotiates again; then runs
// `then` on that thread (at once, on the caller's, when the size was
// measured already).
void start_encode_speed_test(uint32_t width, uint32_t height, std::function<void()> then = {});

// Waits until no speed test started above is under way, at most `bound` of
// the machine's time (the test's timings are); whether none is left. A run
// makes its first encoder after this, so that the default codec it is made
// for is the one the test settles on.
bool wait_encode_speed_tests(std::chrono::nanoseconds bound);

}  // namespace scrap::codec
