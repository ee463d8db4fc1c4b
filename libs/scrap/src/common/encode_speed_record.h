// What the codec negotiation reads to choose the default software codec:
// what this machine takes to encode a frame with each one, the frame rate
// the viewers ask for, whether a viewer's link is full, and the rule that
// picks by them: a codec is the host's default only when it encodes a busy
// picture at the session's size within the frame period of the frame rate
// asked. The steps that find the speeds or change the rate, and then
// negotiate again, are above the negotiation (codec_speed.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "scrap/common/codec_interface.h"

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
// least 90 ms, the time a first picture may take). With `share` below 1
// the frames after the key frame must leave that much of the period over.
bool keeps_frame_rate(const EncodeSpeed& speed, uint32_t fps, double share = 1.0);

// Whether it keeps `fps` with its times a tenth longer: a near miss.
bool nearly_keeps_frame_rate(const EncodeSpeed& speed, uint32_t fps, double share = 1.0);

// The default among `candidates` (in the order they are preferred; a
// candidate without a measurement is passed over): what the user sees
// first decides, that is the delay each change waits for its frame. The
// first measured one is the default, unless a later one is clearly better:
// where the earlier one keeps `fps`, a later one that keeps it too and
// whose frames after the key frame take less than 1/kQuicker of the
// earlier one's time, its key frame no slower (a tenth allowed for the
// noise); where the earlier one misses `fps`, a later one that keeps it
// where the earlier one misses it by more than a near miss, or is faster by
// more than a tenth at the frames after the key frame. Between codecs about
// as fast the order decides, not the noise of one start's timings: on two
// loaded cores VP9 and VP8 timed alike (32-37 ms a frame, VP9's key frame
// 100-106 ms against a bound of 100), and the choice went to either by a
// few ms from one start to the next. Nothing when none is measured.
// VP9 and VP8 are judged by the frames after the key frame: a slow key
// frame is one frame. AV1 is judged as its own speed test has it: its key
// frame within the bound too, and its frames after it leaving a tenth of
// the period over.
// The bytes of a frame weigh only where the link cannot carry them: a later
// candidate whose frames take more than kHungryFactor times the bytes of
// the earlier one's never wins when `link_full` (a link that could not
// carry the earlier codec's stream carries this one's still less), and does
// not win by being faster alone while the earlier one nearly keeps `fps`
// (it does where the earlier one falls far behind: on a loaded machine AV1
// came to 5-6 frames a second and kept the stream there, its frames being
// less than half of VP9's). On a link that is not full the bytes do not
// hold back a quicker codec that keeps the rate: at 1280x720 on six cores
// AV1 kept 30 fps (key 86.8 ms, 12.8 ms a frame, 6551 bytes) beside VP9's
// 5.5 ms and 33 KB, and taken for its bytes it showed each change of a busy
// screen some 30 ms later than VP9 would, on a LAN that carried either; and
// since its key frame came near the bound, Auto took AV1 at one start and
// VP9 at the next by the machine's load. VP9 comes 2.3-2.8 times as quick
// as AV1 at 1280x720 and 1920x1080, VP8 no more than a sixth quicker than
// VP9 (7.5-11 ms a frame at 1280x720 against 7-10, 24 against 16 at
// 1920x1080), so kQuicker sits far from the figures of both pairs. VP8's five-fold stream of a busy
// screen (its frames of the speed test come to about VP9's, its live ones
// do not) is still kept out where VP9 keeps the rate: VP9 is the quicker.
constexpr double kQuicker = 1.5;
// VP9's frames of the speed test come to 2.3 times AV1's at 1920x1080,
// yet its stream on a LAN (620 kB/s) stays well within what a LAN carries,
// while an AV1 that nearly kept 30 fps (35 ms a frame) showed a busy
// screen's change five times later: a factor below 3 let a near miss of
// AV1 keep VP9 out, and Auto changed between the two from one start to the
// next.
constexpr double kHungryFactor = 3.0;
std::optional<CodecFormat> pick_by_speed(const std::vector<CodecFormat>& candidates, uint32_t fps,
                                         const std::function<std::optional<EncodeSpeed>(CodecFormat)>& speed,
                                         bool link_full = false);

// The process-wide measurements (VP8, VP9, AV1), read by the negotiation.
// Clearing them also forgets the sizes noted below.
void set_encode_speed(CodecFormat codec, EncodeSpeed speed);
std::optional<EncodeSpeed> encode_speed(CodecFormat codec);
void clear_encode_speeds();

// The pixels of the size the AV1 speed verdict is timed at.
constexpr uint64_t kAv1VerdictPixels = 1920 * 1080;

// A display size whose speeds are to be measured, noted when its test
// starts. Until they are known the default follows the AV1 speed verdict
// (the option "av1-test"), which is timed at 1920x1080 and says nothing of
// a larger display: at 3840x2160 on six cores AV1 took 147-148 ms a frame
// against VP9's 49-53 (its key frames 1 s against 220-230 ms), and a
// viewer who came while that size was timed got AV1 until the test ended.
// Whether the verdict stands for every size noted.
void note_speed_test_size(uint32_t width, uint32_t height);
bool av1_verdict_applies();

// The frame rate the viewers ask for (30 until told). A rate below the
// default one counts as the default. Storing one tells whether the default
// codec may now be another: the rate changed and speeds are measured; the
// caller then negotiates again (set_asked_frame_rate does).
constexpr uint32_t kDefaultFrameRate = 30;
[[nodiscard]] bool store_asked_frame_rate(uint32_t fps);
uint32_t asked_frame_rate();

// Whether a viewer's link was found too thin for the stream (its delay
// tests ran late): the default codec is then one whose frames are not many
// times larger. Storing it tells as store_asked_frame_rate does.
[[nodiscard]] bool store_link_full(bool full);
bool link_full();

}  // namespace scrap::codec
