// VP8 and VP9 over libvpx: the encoder back-end (real time, screen content,
// constant bitrate) and the decoder of the client decoder set.
#pragma once

#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>
#include <shared_mutex>
#include <memory>
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "vexo_common/call_site.h"
#include "scrap/common/codec_interface.h"
#include "vexo_common/thread.h"

namespace scrap::vpxcodec {

using codec::VpxCodec;
using vexo_common::Result;

// The name the codec's log lines carry.
inline constexpr const char* kVpxcodecModule = "scrap::common::vpxcodec";
// The VP9 encoder's tile columns, log2: 16 asked, as many as the width
// allows given.
inline constexpr int kVp9TileColumnsLog2 = 4;

// Base bitrate in kbit/s of a frame size at quality 1.0.
uint32_t base_bitrate(uint32_t width, uint32_t height);

struct RateControl {
  uint32_t min_quantizer = 0;
  uint32_t max_quantizer = 0;
  uint32_t target_bitrate = 0;  // kbit/s
};
// Quantizer range and bitrate of a quality ratio for a frame size.
RateControl rate_control(float quality, uint32_t width, uint32_t height);

// Error texts of failing libvpx calls: "FailedCall(\"errcode=N <where>\")" or
// "BadPtr(\"errcode=0 <where>\")".
std::string failed_call(int code, vexo_common::CallSite loc = NV_CALL_SITE);
std::string bad_ptr(vexo_common::CallSite loc = NV_CALL_SITE);
// The same texts for the calls of another codec module (`module` names it).
std::string failed_call_in(const char* module, int code, vexo_common::CallSite loc = NV_CALL_SITE);
std::string bad_ptr_in(const char* module, vexo_common::CallSite loc = NV_CALL_SITE);

// Private anonymous writable mappings of this process: start -> end.
using MappingList = std::map<uintptr_t, uintptr_t>;
MappingList anonymous_mappings();

// Gives the zeroed pages of libvpx's new buffers back to the system: in the
// address ranges that are in `after` but not in `before`, every block of the
// allocator's own mapping that holds a libvpx aligned allocation (told by
// its header and the address word libvpx stores before its buffer) has its
// pages after the first that hold nothing but zeros dropped; they read as
// zeros again when touched, so no content changes. Other memory is not
// touched. It holds libvpx_memory() exclusively while it looks at and drops
// a page, so that no libvpx call writes or frees the page in between; call
// it without holding that lock. When the lock is not to be had within 50 ms
// the rest stays as it is, and `left` (when given) gets the address ranges
// not looked at yet, from the block where it stopped. Returns the bytes
// released.
using AddressRanges = std::vector<std::pair<uintptr_t, uintptr_t>>;
size_t release_zeroed_pages(const MappingList& before, const MappingList& after, AddressRanges* left = nullptr);
// The same over ranges a release left; valid only while the blocks found in
// them then are still allocated (the encoder that made them lives).
size_t release_zeroed_pages_in(const AddressRanges& ranges, AddressRanges* left);
// A lock held shared by the codec calls and exclusively by a release, which
// a waiting release gets before new calls: a call that comes while one waits
// gives it `kReleaseFirst`, then goes on beside the calls still running. A
// reader-preferring lock alone kept the release out for a whole 4K session,
// its zeroed pages resident, where calls overlapped without a break; a call
// that waited for the release's whole wait would hold up a frame.
class CodecMemoryLock {
 public:
  static constexpr std::chrono::milliseconds kReleaseFirst{5};
  void lock_shared();
  void unlock_shared() { calls_.unlock_shared(); }
  // Exclusively, once no call runs, within `wait`; false when not had.
  bool try_lock_for(std::chrono::milliseconds wait);
  void unlock() { calls_.unlock(); }

 private:
  std::timed_mutex release_waits_;  // held by a release while it waits for the calls to end
  std::shared_timed_mutex calls_;
};
// Held shared by every libvpx and libaom call of this library (encoders and
// decoders), exclusively while zeroed pages are looked at and dropped.
// libaom's aligned allocations carry the same address word as libvpx's, so
// its buffers made during a libvpx creation are looked at too: a libaom call
// writing a page between the look and the drop would lose what it wrote.
CodecMemoryLock& libvpx_memory();
// False in sanitizer builds: their allocator lays blocks out differently and
// guards the bytes around them, so nothing is looked for or released there.
bool zeroed_mapping_release_available();

// The VP9 real-time speed (VP8E_SET_CPUUSED) for a quality ratio: 9, the
// fastest, at every ratio.
int vp9_speed(float quality);

// The VP9 loop filter (VP9E_SET_DISABLE_LOOPFILTER) for a quality ratio:
// off (2) below a ratio of 1, where the frames after a key frame may go up
// to the coarsest quantizer, on (0) from 1.
int vp9_loop_filter(float quality);

// The real-time speed controls (libvpx control id, value) a new encoder
// gets after its initialisation, in order, for a frame size, the codec
// thread count it was initialised with and its quality ratio.
std::vector<std::pair<int, int>> speed_controls(bool vp9, uint32_t width, uint32_t height, uint32_t threads,
                                                float quality = 1.0f);

// The libvpx configuration a new encoder is initialised with: real time
// without look-ahead, constant bitrate at the quality's rate, no frame
// dropped, key frames only when asked (or every `keyframe_interval`), with
// `threads` threads. The benches that drive libvpx directly start from it.
Result<vpx_codec_enc_cfg_t> encoder_cfg(bool vp9, uint32_t width, uint32_t height, float quality, uint32_t threads,
                                        bool i444 = false,
                                        std::optional<uint32_t> keyframe_interval = std::nullopt);

// The bytes libvpx's VP9 encoder zeroes at creation for its token buffer:
// 772 tokens of 16 bytes per 16x16 block of the frame.
size_t vp9_token_buffer_bytes(uint32_t width, uint32_t height);

// The tile columns a VP9 key frame or intra-only frame is coded in, read from
// its uncompressed header; nothing for an inter frame (sized by its
// references), a frame shown again, and a header cut short or not VP9's.
std::optional<uint32_t> vp9_tile_columns(std::span<const uint8_t> frame);
// The tile columns this side's VP9 encoder codes a picture of that width in
// (4 at 1080p and 720p, 8 at 4K).
uint32_t vp9_encoder_tile_columns(uint32_t width);

class VpxEncoder final : public codec::EncoderBackend {
 public:
  static Result<std::unique_ptr<VpxEncoder>> create(const codec::EncoderConfig& config, bool i444);
  ~VpxEncoder() override;
  VpxEncoder(const VpxEncoder&) = delete;
  VpxEncoder& operator=(const VpxEncoder&) = delete;

  Result<jqb::VideoFrame> encode_frame(const codec::EncoderInput& input, int64_t ms) override;
  // A VP9 picture larger than twice 1080p is refined in bands of rows, one a
  // call, each no larger than that, and the tokens a band wrote go back
  // after it.
  Result<jqb::VideoFrame> refresh_frame(const codec::EncoderInput& input, int64_t ms) override;
  codec::YuvFormat yuv_format() const override { return yuv_; }
  vexo_common::Status set_quality(float ratio) override;
  uint32_t bitrate() const override;
  bool can_change_quality() const override { return true; }
  bool is_latency_free() const override { return true; }
  bool is_hardware() const override { return false; }
  void release_unused_memory_later() override;
  bool warm_up() override;
  bool disable() override { return false; }

  // Gives back what the creation's release could not get to yet (its zeroed
  // buffers, while other encoders kept libvpx busy): true when nothing is
  // left. The releaser calls it; so may the owner while it encodes nothing.
  bool release_unused_memory();
  // The configuration the running encoder uses.
  const vpx_codec_enc_cfg_t& active_config() const { return *ctx_.config.enc; }
  // The resident bytes of the VP9 token buffer (0 for VP8).
  size_t resident_token_bytes() const;
  // The real-time speed a VP9 encoder runs at (0 for VP8).
  int speed() const { return speed_; }
  // Its loop filter setting (vp9_loop_filter of its ratio; 0 for VP8).
  int loop_filter() const { return loop_filter_; }

 private:
  // Moves the quantizer ceiling to the later frames' once the key frame is out.
  void after_key_frame();
  // Sets the quantizer floor for the next frame: the quality's coarsest when
  // most of a large picture changed (`coarse`), its own otherwise.
  void set_change_floor(bool coarse);
  VpxEncoder() = default;
  vpx_codec_ctx_t ctx_{};
  bool initialised_ = false;
  codec::YuvFormat yuv_;
  size_t required_len_ = 0;  // bytes the wrapped layout reads
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool vp9_ = true;
  bool i444_ = false;
  int speed_ = 0;
  int loop_filter_ = 0;  // VP9E_SET_DISABLE_LOOPFILTER's value
  float ratio_ = 0;
  bool keyed_ = false;  // a key frame came out: the later frames' ceiling applies
  // Starts the releaser unless it runs; with `look`, it also looks through
  // the process's anonymous memory for libvpx's zeroed pages (every block is
  // told by its header) a few times once the encoder has encoded: 1, 3 and
  // 7 s after, as its first frames set up their buffers.
  void release_later(bool look);
  // Drops the pages of the VP9 token buffer after its first: between frames
  // it holds nothing a later frame reads. False when libvpx was kept busy.
  bool drop_tokens();
  // The token buffer's block (start, length; 0 without one), found at creation.
  std::pair<uintptr_t, size_t> tokens_{0, 0};
  std::mutex unreleased_mu_;  // guards unreleased_
  // The ranges the release of the zeroed buffers did not get to yet.
  AddressRanges unreleased_;
  std::atomic<bool> encoded_{false};  // a frame went through libvpx
  // Warmed up or told it encodes a session: its detailed key frames' tokens
  // go back. An encoder timed (the start-up speed test) does no such work
  // beside the frames it times.
  std::atomic<bool> encodes_a_session_{false};
  std::mutex releaser_mu_;  // guards the two below
  int looks_left_ = 0;
  bool releaser_alive_ = false;
  // After a warm-up: what the session's timestamps are moved by in the
  // library (its frames come after the throwaway one) and back on the way
  // out, and that the next frame is to be a key frame.
  int64_t pts_shift_ = 0;
  bool force_key_ = false;
  // Of a picture large enough for a change of most of it to be coded coarser
  // (encode_frame): the luma of one pixel in each 16 x 16 square of the last
  // picture encoded, and whether the floor is the coarse one.
  std::vector<uint8_t> samples_;
  bool coarse_floor_ = false;
  uint32_t refresh_band_ = 0;  // counts the refreshes: the next band's index
  // The colour (Y, U, V) of the last picture encoded when it was one colour
  // throughout: a picture of another single colour is coded as a key frame.
  std::optional<std::array<uint8_t, 3>> last_flat_;
  // Gives back what the zeroed pages' releases left, once a second, until
  // nothing is: an encoder made while others kept libvpx busy (a session's,
  // beside the start-up speed test) held its whole token buffer, some
  // 380 MB at 4K, for as long as it lived; and of what its first frame sets
  // up, buffers that stay zero (at 1080p some 20 MB of a warmed VP9 encoder,
  // frame buffers libvpx zeroes and never uses in real time). Stopped before
  // the context goes.
  vexo_common::Thread releaser_;
};

using VpxImage = codec::YuvPicture;

class VpxDecoder {
 public:
  static Result<std::unique_ptr<VpxDecoder>> create(VpxCodec codec);
  ~VpxDecoder();
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  // Decodes every packet in order and returns the newest picture they
  // produced, or nothing. After its first pictures it gives the zeroed
  // pages of libvpx's buffers back once (release_zeroed_pages).
  Result<std::optional<VpxImage>> decode(const google::protobuf::RepeatedPtrField<jqb::EncodedVideoFrame>& frames);

  // VP9 only: decodes a grey key frame of the stream's size, made here, and
  // drops its picture, so that libvpx sets up what it keeps per picture
  // size (its frame buffers and contexts; decoding rows in parallel, also
  // about 25 MB of zeroed row buffers at 1080p, written to the last page)
  // before the stream's first frame: at 1080p that frame's decode faulted
  // in 927 pages warmed up against 1,640 cold (8,200 by rows in parallel).
  // The stream begins with a key frame, which replaces all the warm-up left.
  vexo_common::Status warm_up(std::uint32_t width, std::uint32_t height);

  // Whether VP9 pictures are decoded by rows in parallel, not only by tiles
  // (see follow_tile_columns).
  bool rows_in_parallel() const { return rows_in_parallel_; }

 private:
  // Before a frame: a VP9 key frame of fewer tile columns than the threads
  // can use makes the decoder again, decoding rows in parallel.
  vexo_common::Status follow_tile_columns(std::span<const std::uint8_t> frame);
  // Makes the libvpx context on `threads_` threads, decoding rows in
  // parallel when asked; and destroys it (none after a failed open).
  vexo_common::Status open(vpx_codec_iface_t* iface, bool rows_in_parallel);
  void close();
  // The pictures decoded before the zeroed pages of libvpx's buffers are
  // given back (see decode).
  static constexpr unsigned kPicturesBeforeRelease = 30;
  VpxDecoder() = default;
  vpx_codec_ctx_t ctx_{};
  MappingList made_;  // the mappings before the decoder was made; empty once released
  unsigned pictures_ = 0;
  unsigned threads_ = 1;
  bool rows_in_parallel_ = false;
};

}  // namespace scrap::vpxcodec
