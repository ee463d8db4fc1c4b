// Finding what this machine takes to encode a frame with each software
// codec (a busy picture timed at the session's size, or the times kept from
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

// Makes the speeds at the size known to the negotiation: the kept ones of
// this machine at that size, else measured now (on the calling thread) and
// kept, unless `disturbed` answers true once they are measured: a session
// encoded beside them and slowed them, and a later start measures again.
// True when they were measured now.
bool settle_encode_speeds(uint32_t width, uint32_t height, const std::function<bool()>& disturbed = {});

// Encodes ten frames of a busy picture (a scrolling texture with a square
// of noise moving over it) at the size with each codec's live settings,
// the codecs taking turns frame by frame, and times them. A codec whose
// encoder cannot be made or fails is left out.
std::map<CodecFormat, EncodeSpeed> measure_encode_speeds(std::span<const CodecFormat> codecs, uint32_t width,
                                                         uint32_t height);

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

// What a run of a display of this size waits for a speed test under way:
// `bound`, or nothing above 1920x1080, where the test takes longer than a
// wait a viewer would bear (at 3840x2160 on six cores AV1 alone took 1 s
// for its key frame and 148 ms a frame, and a viewer waited 3 s for a
// first picture, then had it from the codec chosen without the speeds all
// the same), and the codec chosen without them is the one the test comes
// to there (VP9, see av1_verdict_applies).
std::chrono::nanoseconds speed_test_wait(uint32_t width, uint32_t height, std::chrono::nanoseconds bound);

// Tells the speed tests under way that a run encodes beside them: their
// speeds serve this process but are not kept for later starts.
void encode_beside_speed_tests();

}  // namespace scrap::codec
