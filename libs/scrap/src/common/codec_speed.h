// Finding what this machine takes to encode a frame with each software
// codec (a busy picture timed at the display's size, or the times kept from
// an earlier start), and the changes of what the default codec is chosen
// by: each ends in a new negotiation, so this sits above the negotiation and
// the records it reads (encode_speed_record.h).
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

#include "scrap/common/encode_speed_record.h"
#include "vexo_common/thread.h"

namespace scrap::codec {

// A change of the asked frame rate or of the link-full mark that the
// default codec depends on negotiates again.
void set_asked_frame_rate(uint32_t fps);
void set_link_full(bool full);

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

// The largest picture the speed test encodes. A larger display is timed on
// a picture of its shape scaled down to about this many pixels, its times
// and bytes scaled up by the ratio of the pixels: an encoder of each codec
// at 3840x2160 took the host to 1.3-1.5 GB at its start, three times what
// a session there needs, and its AV1 key frame took a second. A frame of
// four times the pixels took VP9 3.1-3.3 times as long (49-53 ms a frame
// at 3840x2160 on six cores against 16 at 1920x1080): the scaled times are
// no shorter than the display's own, so a codec chosen by them keeps the
// rate at the display's size. VP9, whose threads follow its tile columns
// (fewer at a smaller width), comes out the furthest above its own:
// on six loaded cores 106-126 ms a frame scaled against 84-101 timed at
// 3840x2160, VP8 62-68 against 65-84.
constexpr uint64_t kSpeedTestPixels = kAv1VerdictPixels;
struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// The picture a display of the size is timed on: its own size up to
// kSpeedTestPixels, else its shape scaled down, in even sizes.
PictureSize speed_test_size(uint32_t width, uint32_t height);

// Makes the speeds at the size known to the negotiation: the kept ones of
// this machine at that size, else measured now (on the calling thread,
// each codec's as soon as it is timed) and kept. `stop`, when given and
// asked before the speeds are all timed, ends the test unfinished: what
// was timed serves this process and nothing is kept. True when they were
// measured now.
bool settle_encode_speeds(uint32_t width, uint32_t height, const vexo_common::StopToken* stop = nullptr);

// Encodes fourteen frames of a busy picture (a scrolling texture with a
// square of noise moving over it) at the size with each codec's live
// settings, one codec after the other, each encoder released before the
// next is made, and times the first ten; twice, the second time in the
// other order, the timing of quicker frames counting. A codec whose encoder
// cannot be made or fails at its first timing is left out. While a session
// encodes (SessionEncoding) no
// encoder of the test is made or used: the codec under way drops its
// encoder at its next frame and is timed again from its first once no
// session encodes (or not, once `stop` is asked). `timed` learns each
// codec's speed as soon as it is known, and again when it comes out quicker.
std::map<CodecFormat, EncodeSpeed> measure_encode_speeds(
    std::span<const CodecFormat> codecs, uint32_t width, uint32_t height, const vexo_common::StopToken* stop = nullptr,
    const std::function<void(CodecFormat, const EncodeSpeed&)>& timed = {});

// Held by a session's run for as long as its encoder lives: the speed
// tests neither time a session's load nor hold their encoders beside its
// own (at 3840x2160 they took the host server to three times its steady
// memory), and the run does not wait for them. The speeds already timed
// serve the run's codec choice; the rest follow when it ends.
class SessionEncoding {
 public:
  SessionEncoding();
  ~SessionEncoding();
  SessionEncoding(const SessionEncoding&) = delete;
  SessionEncoding& operator=(const SessionEncoding&) = delete;
};
// How many sessions encode now.
int sessions_encoding();

// Settles the speeds of VP9, VP8 and AV1 at the size on a thread of its
// own, once per size and process, and negotiates again; then runs
// `then` on that thread (at once, on the caller's, when the size was
// measured already).
void start_encode_speed_test(uint32_t width, uint32_t height, std::function<void()> then = {});

// Waits until no speed test started above is under way, at most `bound` of
// the machine's time; whether none is left.
bool wait_encode_speed_tests(std::chrono::nanoseconds bound);

}  // namespace scrap::codec
