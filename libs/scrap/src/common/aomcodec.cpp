/*
 * Turns raw YUV frames into AV1 packets and packets back into pictures through libaom, and times
 * the encoder to judge whether the host is fast enough. A frame goes through encode(), which wraps
 * the caller's buffer without copying, and packets() then drains the result; encode_frame() joins
 * the two. The first key frame changes the quantizer ceiling, a state that set_quality() respects.
 * Decoding keeps only the newest picture, whose planes belong to libaom or to the decoder. Calls
 * that work on a codec context share one memory lock, taken inside each method.
 */
#include "scrap/common/aomcodec.h"

#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <libyuv.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "scrap/common/vpxcodec.h"
#include "scrap/common/codec_threads.h"
#include "scrap/common/host_probe.h"
#include "scrap/common/zero_fill.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace scrap::aom {

namespace {

constexpr const char* kModule = "scrap::common::aom";
constexpr const char* kControlsModule = "scrap::common::aom::webrtc";
constexpr const char* kCodecTarget = "scrap::common::codec";

std::string failed_call(int code, vexo_common::CallSite loc = NV_CALL_SITE) {
  return vpxcodec::failed_call_in(kModule, code, loc);
}
std::string bad_ptr(vexo_common::CallSite loc = NV_CALL_SITE) {
  return vpxcodec::bad_ptr_in(kModule, loc);
}

// Every libaom call holds this (shared): a release of libvpx's zeroed pages
// must not drop a page that libaom is writing (see libvpx_memory).
std::shared_lock<vpxcodec::CodecMemoryLock> using_codec_memory() {
  return std::shared_lock<vpxcodec::CodecMemoryLock>(vpxcodec::libvpx_memory());
}

// The smallest b with 2^b >= n, used for tile counts: 1 gives 0, 3 and 4 give 2, 5 gives 3, and 0
// gives 0. The shift is done in 64 bits and b stops at 32, so a large n cannot overflow it.
uint32_t ceil_log2(uint32_t n) {
  uint32_t bits = 0;
  while (bits < 32 && (uint64_t(1) << bits) < n) ++bits;
  return bits;
}

// Applies the controls to a freshly initialised context; a refused control is
// logged and the rest still applied.
void apply_controls(aom_codec_ctx_t* ctx, const aom_codec_enc_cfg_t& cfg) {
  // The size and thread count come from the configuration the context was initialised with, so
  // tiles and speed fit the running encoder.
  for (const auto& [id, value] : encoder_controls(cfg.g_w, cfg.g_h, cfg.g_threads)) {
    const aom_codec_err_t err = aom_codec_control(ctx, id, value);
    if (err != AOM_CODEC_OK) {
      NV_WARN(kControlsModule, "Failed to call call_aom_allow_err, {}", vpxcodec::failed_call_in(kControlsModule, err));
    }
  }
}

}  // namespace

// Draws a straight line between the two ends of each bound, so a higher quality lowers both. A
// quality of 0.5 gives q = 50 and h = 0.25: min is 24 * 0.75 + 5 * 0.25 = 19.25, rounded to 19,
// and max is 33.75 + 6.25 = 40.
QuantizerRange quantizer_range(float quality) {
  // The ratio in hundredths, truncated, within 0..200.
  const float scaled = quality * 100.0f;
  // The negated comparison also sends NaN to 0, and the upper limit is tested before the cast,
  // because converting a float outside the integer's range is undefined.
  const uint32_t q = !(scaled > 0) ? 0 : scaled >= 200.0f ? 200 : uint32_t(scaled);
  const double h = double(q) / 200.0;
  QuantizerRange r;
  r.min = std::clamp<uint32_t>(uint32_t(std::lround(24.0 * (1.0 - h) + 5.0 * h)), 5, 24);
  r.max = std::clamp<uint32_t>(uint32_t(std::lround(45.0 * (1.0 - h) + 25.0 * h)), 25, 45);
  return r;
}

std::vector<std::pair<int, int>> encoder_controls(uint32_t width, uint32_t height, uint32_t threads) {
  const uint32_t pixels = width * height;
  // Larger pictures get a higher, faster speed setting: 320x180 runs at 8, 640x360 at 9 and
  // 640x480 already at 10.
  const int speed = pixels <= 320 * 180 ? 8 : pixels <= 640 * 360 ? 9 : 10;
  // One tile column per thread (a power of two); a 4-thread 640x360 or
  // 640x480 picture is split in rows instead.
  const bool rows = threads == 4 && width == 640 && (height == 360 || height == 480);
  // libaom takes tile counts as a base-2 logarithm, so 4 threads give 2, meaning four tiles. Three
  // threads are rounded up to the same value.
  const int tiles = int(ceil_log2(threads));
  // Fixed 64x64 superblocks apply from 960x540 up to, but not including, 1920x1080, and only with
  // four or more threads. So 1280x720 on 4 threads gets them, while 1920x1080 leaves the choice to
  // libaom.
  const int sb_size = pixels >= 960 * 540 && pixels < 1920 * 1080 && threads >= 4 ? AOM_SUPERBLOCK_SIZE_64X64
                                                                                  : AOM_SUPERBLOCK_SIZE_DYNAMIC;
  // The list is only data: apply_controls() hands the entries over one by one, so a control can be
  // added or moved here without touching the call. Each value must fit an int, as the control is
  // passed through that type.
  return {
      {AOME_SET_CPUUSED, speed},
      {AV1E_SET_ENABLE_CDEF, 1},
      {AV1E_SET_ENABLE_TPL_MODEL, 0},
      {AV1E_SET_DELTAQ_MODE, 0},
      {AV1E_SET_ENABLE_ORDER_HINT, 0},
      {AV1E_SET_AQ_MODE, 3},
      {AOME_SET_MAX_INTRA_BITRATE_PCT, 300},
      {AV1E_SET_COEFF_COST_UPD_FREQ, 3},
      {AV1E_SET_MODE_COST_UPD_FREQ, 3},
      {AV1E_SET_MV_COST_UPD_FREQ, 3},
      {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN},
      {AV1E_SET_ENABLE_PALETTE, 1},
      {rows ? AV1E_SET_TILE_ROWS : AV1E_SET_TILE_COLUMNS, tiles},
      {AV1E_SET_ROW_MT, 1},
      {AV1E_SET_ENABLE_OBMC, 0},
      {AV1E_SET_NOISE_SENSITIVITY, 0},
      {AV1E_SET_ENABLE_WARPED_MOTION, 0},
      {AV1E_SET_ENABLE_GLOBAL_MOTION, 0},
      {AV1E_SET_ENABLE_REF_FRAME_MVS, 0},
      {AV1E_SET_SUPERBLOCK_SIZE, sb_size},
      {AV1E_SET_ENABLE_CFL_INTRA, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTRA, 0},
      {AV1E_SET_ENABLE_ANGLE_DELTA, 0},
      {AV1E_SET_ENABLE_FILTER_INTRA, 0},
      {AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1},
      {AV1E_SET_DISABLE_TRELLIS_QUANT, 1},
      {AV1E_SET_ENABLE_DIST_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DIFF_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DUAL_FILTER, 0},
      {AV1E_SET_ENABLE_INTERINTRA_COMP, 0},
      {AV1E_SET_ENABLE_INTERINTRA_WEDGE, 0},
      {AV1E_SET_ENABLE_INTRA_EDGE_FILTER, 0},
      {AV1E_SET_ENABLE_INTRABC, 0},
      {AV1E_SET_ENABLE_MASKED_COMP, 0},
      {AV1E_SET_ENABLE_PAETH_INTRA, 0},
      {AV1E_SET_ENABLE_QM, 0},
      {AV1E_SET_ENABLE_RECT_PARTITIONS, 0},
      {AV1E_SET_ENABLE_RESTORATION, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0},
      {AV1E_SET_ENABLE_TX64, 0},
      {AV1E_SET_MAX_REFERENCE_FRAMES, 3},
      // After the tools above: no loop filter on frames with little motion,
      // which change little of the picture. A scrolled page under moving
      // video on two cores held 26-28 frames a second with it and 31
      // without (encode 33 ms a frame against 29, decode 21 against 15).
      {AV1E_SET_LOOPFILTER_CONTROL, 3},
  };
}

// Builds the configuration, initialises the context, applies the controls and then works out the
// buffer layout callers must fill. The encoder object exists before the context is initialised, so
// an error on the way out is cleaned up by its destructor.
Result<std::unique_ptr<AomEncoder>> AomEncoder::create(const codec::EncoderConfig& config, bool i444) {
  const auto* c = std::get_if<codec::AomEncoderConfig>(&config);
  if (!c) return vexo_common::Err("encoder type mismatch");
  (void)vpxcodec::keep_codec_zero_fills_unbacked();
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  if (!iface) return vexo_common::Err(bad_ptr());
  aom_codec_enc_cfg_t cfg;
  if (auto err = aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME); err != AOM_CODEC_OK) {
    return vexo_common::Err(failed_call(err));
  }
  cfg.g_usage = AOM_USAGE_REALTIME;
  cfg.g_threads = codec::codec_thread_num(64);
  // AV1's main profile has no 4:4:4, so I444 input needs profile 1.
  cfg.g_profile = i444 ? 1 : 0;
  cfg.g_w = c->width;
  cfg.g_h = c->height;
  cfg.g_input_bit_depth = 8;
  // Time is counted in milliseconds, which lets encode() pass its ms straight through as the
  // presentation time.
  cfg.g_timebase = {1, 1000};
  cfg.g_error_resilient = 0;
  // Real time: one pass and no look-ahead, so each frame's packets leave the
  // encoder in the call that took the frame.
  cfg.g_pass = AOM_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = AOM_CBR;
  const QuantizerRange q = quantizer_range(c->quality);
  cfg.rc_target_bitrate = vpxcodec::rate_control(c->quality, c->width, c->height).target_bitrate;
  // Until a key frame has come out, the plain range applies to the whole stream; packets() adjusts
  // the ceiling afterwards.
  cfg.rc_min_quantizer = q.min;
  cfg.rc_max_quantizer = q.max;
  cfg.rc_dropframe_thresh = 0;  // never drop a frame: the quantizer goes up instead
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 600;
  cfg.rc_buf_optimal_sz = 600;
  // With an interval, libaom may place key frames freely but no further apart than that. Without
  // one, automatic key frames are off and the stream relies on the first frame, which is always a
  // key frame.
  if (c->keyframe_interval) {
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = *c->keyframe_interval;
  } else {
    cfg.kf_mode = AOM_KF_DISABLED;
  }

  std::unique_ptr<AomEncoder> enc(new AomEncoder());
  {
    auto lock = using_codec_memory();
    // On failure initialised_ is still false, so the destructor does not destroy a context that
    // was never set up. The inner lock is released before enc is destroyed, so the destructor can
    // take it afresh.
    if (auto err = aom_codec_enc_init(&enc->ctx_, iface, &cfg, 0); err != AOM_CODEC_OK) {
      return vexo_common::Err(failed_call(err));
    }
    enc->initialised_ = true;  // from here the destructor releases the context
    apply_controls(&enc->ctx_, cfg);
  }

  // The layout libaom reads a wrapped image with: planes at 64-byte aligned strides.
  static uint8_t placeholder[1];
  aom_image_t img;
  // The wrap only computes strides and plane addresses; no pixel is read, so a one-byte buffer is
  // enough to learn the layout.
  if (!aom_img_wrap(&img, i444 ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420, c->width, c->height, 64, placeholder)) {
    return vexo_common::Err(bad_ptr());
  }
  codec::YuvFormat& y = enc->yuv_;
  y.pixfmt = i444 ? codec::PixelFormat::I444 : codec::PixelFormat::I420;
  y.w = c->width;
  y.h = c->height;
  y.stride = {size_t(img.stride[0]), size_t(img.stride[1]), size_t(img.stride[2])};
  // Stored as offsets from the start of the luma plane, so they hold for whatever buffer the
  // caller fills later.
  y.u = size_t(img.planes[1] - img.planes[0]);
  y.v = size_t(img.planes[2] - img.planes[0]);
  // The end of the last plane: the V offset plus its rows, with the chroma height rounded up. At
  // 1366x768 in I420 the luma stride is 1408 and the chroma stride 704, so 1351680 + 384 * 704 =
  // 1622016 bytes.
  enc->required_len_ = y.v + size_t((img.h + img.y_chroma_shift) >> img.y_chroma_shift) * size_t(img.stride[2]);
  enc->width_ = c->width;
  enc->height_ = c->height;
  enc->i444_ = i444;
  enc->ratio_ = c->quality;
  return enc;
}

AomEncoder::~AomEncoder() {
  auto lock = using_codec_memory();
  // A destructor cannot return an error, so a context that libaom refuses to destroy ends the
  // process after a log line.
  if (initialised_ && aom_codec_destroy(&ctx_) != AOM_CODEC_OK) {
    NV_ERROR(kModule, "failed to destroy aom codec");
    std::abort();
  }
}

// Checks the buffer against two lengths, wraps it and passes it on. The data only has to stay
// valid during the call, since without look-ahead no later call needs the frame.
vexo_common::Status AomEncoder::encode(int64_t ms, std::span<const uint8_t> data) {
  // The tightly packed size, at 24 bits a pixel for 4:4:4 and 12 for 4:2:0. For 1366x768 in I420
  // this is 1573632, less than the aligned layout needs, so passing this test alone is not enough.
  const size_t minimum = size_t(width_) * height_ * (i444_ ? 24 : 12) / 8;
  if (data.size() < minimum) return vexo_common::Err("len not enough");
  // libaom reads whole aligned rows: never hand it a buffer shorter than that.
  if (data.size() < required_len_) {
    return vexo_common::Err(fmt::format("len not enough for the encoder layout: {} < {}", data.size(), required_len_));
  }
  aom_image_t img;
  if (!aom_img_wrap(&img, i444_ ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420, width_, height_, 64,
                    const_cast<uint8_t*>(data.data()))) {
    return vexo_common::Err(bad_ptr());
  }
  auto lock = using_codec_memory();
  if (auto err = aom_codec_encode(&ctx_, &img, ms, 1, 0); err != AOM_CODEC_OK) {
    return vexo_common::Err(failed_call(err));
  }
  return {};
}

// Copies each packet out, because libaom owns the memory behind pkt and may reuse it at the next
// call on the context.
std::vector<jqb::EncodedVideoFrame> AomEncoder::packets() {
  std::vector<jqb::EncodedVideoFrame> out;
  auto lock = using_codec_memory();
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    auto& f = out.emplace_back();
    f.set_data(pkt->data.frame.buf, pkt->data.frame.sz);
    f.set_key((pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0);
    f.set_pts(pkt->data.frame.pts);
    if (!f.key() || keyed_) continue;
    // The key frame is out: the later frames may go up to their ceiling.
    keyed_ = true;
    // The active configuration is read-only, so a copy is changed and handed back. Starting from
    // the copy keeps every other setting, such as the bitrate, as it is.
    aom_codec_enc_cfg_t cfg = *ctx_.config.enc;
    cfg.rc_max_quantizer = codec::inter_frame_max_quantizer(ratio_, quantizer_range(ratio_).max);
    if (cfg.rc_max_quantizer != ctx_.config.enc->rc_max_quantizer && aom_codec_enc_config_set(&ctx_, &cfg) != AOM_CODEC_OK)
      NV_WARN(kModule, "the later frames' quantizer ceiling was refused");
  }
  return out;
}

// Takes no lock of its own, since encode() and packets() each hold it for their part. Only a pixel
// buffer is accepted; another kind of input is an error.
Result<jqb::VideoFrame> AomEncoder::encode_frame(const codec::EncoderInput& input, int64_t ms) {
  const auto* buf = std::get_if<std::span<const uint8_t>>(&input);
  if (!buf) return vexo_common::Err("not pixelfbuffer frame");
  if (auto st = encode(ms, *buf); !st) return vexo_common::Err("Failed to encode: " + st.error());
  jqb::VideoFrame frame;
  auto* frames = frame.mutable_av1s();
  for (auto& f : packets()) *frames->add_frames() = std::move(f);
  // An empty result has its own error kind, so a caller can tell a frame that gave no packet from
  // a failed encode.
  if (frames->frames_size() == 0) return vexo_common::Err(vexo_common::ErrorKind::NoValidFrame, "no valid frame");
  return frame;
}

// Moves bitrate and quantizer range together on the running encoder, without a restart. The ratio
// is remembered because packets() needs it when the first key frame comes out.
vexo_common::Status AomEncoder::set_quality(float ratio) {
  auto lock = using_codec_memory();
  aom_codec_enc_cfg_t cfg = *ctx_.config.enc;
  const QuantizerRange q = quantizer_range(ratio);
  ratio_ = ratio;
  cfg.rc_min_quantizer = q.min;
  // Before the key frame the plain maximum applies, afterwards the later frames' ceiling. Without
  // this choice, a quality change in mid-stream would undo what packets() had set.
  cfg.rc_max_quantizer = keyed_ ? codec::inter_frame_max_quantizer(ratio, q.max) : q.max;
  cfg.rc_target_bitrate = vpxcodec::rate_control(ratio, width_, height_).target_bitrate;
  if (auto err = aom_codec_enc_config_set(&ctx_, &cfg); err != AOM_CODEC_OK) return vexo_common::Err(failed_call(err));
  return {};
}

uint32_t AomEncoder::bitrate() const { return ctx_.config.enc->rc_target_bitrate; }

Result<std::unique_ptr<AomDecoder>> AomDecoder::create() {
  (void)vpxcodec::keep_codec_zero_fills_unbacked();
  aom_codec_iface_t* iface = aom_codec_av1_dx();
  if (!iface) return vexo_common::Err(bad_ptr());
  aom_codec_dec_cfg_t cfg{};
  cfg.threads = codec::decoder_thread_num(64);
  cfg.w = 0;
  cfg.h = 0;
  cfg.allow_lowbitdepth = 1;
  std::unique_ptr<AomDecoder> dec(new AomDecoder());
  auto lock = using_codec_memory();
  if (auto err = aom_codec_dec_init(&dec->ctx_, iface, &cfg, 0); err != AOM_CODEC_OK) {
    // The destructor goes by this pointer. The lock was declared after dec, so it is released
    // first and the destructor can take it again.
    dec->ctx_.iface = nullptr;  // nothing to destroy
    return vexo_common::Err(failed_call(err));
  }
  return dec;
}

AomDecoder::~AomDecoder() {
  auto lock = using_codec_memory();
  if (ctx_.iface && aom_codec_destroy(&ctx_) != AOM_CODEC_OK) {
    NV_ERROR(kModule, "failed to destroy aom codec");
    std::abort();
  }
}

namespace {

// Only 8-bit 4:2:0 and 4:4:4 pictures with all three planes are handed on:
// a monochrome picture has no chroma planes, and deeper or other layouts
// would be read with the wrong sample size or plane height.
bool supported_picture(const aom_image_t& img) {
  return !img.monochrome && (img.fmt == AOM_IMG_FMT_I420 || img.fmt == AOM_IMG_FMT_I444) && img.planes[0] &&
         img.planes[1] && img.planes[2];
}

}  // namespace

// The returned planes point into libaom's buffers or into held_, so the caller must use them
// before the next decode() and while the decoder lives. With no packets only the flush runs. An
// error at any packet drops the pictures found before it.
Result<std::optional<codec::YuvPicture>> AomDecoder::decode(
    const google::protobuf::RepeatedPtrField<jqb::EncodedVideoFrame>& frames) {
  auto lock = using_codec_memory();
  std::optional<codec::YuvPicture> kept;
  auto fetch = [&] {
    aom_codec_iter_t iter = nullptr;
    const aom_image_t* last = nullptr;
    while (const aom_image_t* img = aom_codec_get_frame(&ctx_, &iter)) last = img;
    // Having no picture is no error, and kept stays as it was, so an earlier packet's picture
    // remains the result.
    if (!last) return vexo_common::Status{};
    if (!supported_picture(*last)) {
      return vexo_common::Status(vexo_common::Err(fmt::format("unsupported AV1 picture: format {:#x}{}", int(last->fmt),
                                                              last->monochrome ? ", monochrome" : "")));
    }
    codec::YuvPicture p;
    p.chroma = last->fmt == AOM_IMG_FMT_I444 ? jqb::I444 : jqb::I420;
    // The display size is taken, not the allocated one, which may be padded.
    p.width = last->d_w;
    p.height = last->d_h;
    for (int i = 0; i < 3; ++i) {
      p.planes[i] = last->planes[i];
      p.strides[i] = last->stride[i];
    }
    kept = p;
    return vexo_common::Status{};
  };
  // libaom gives a picture's buffer back at its next decode call and may
  // reuse or reallocate it there: a picture of a packet that more packets
  // follow is copied first.
  auto hold = [&] {
    if (!kept) return;
    const bool i444 = kept->chroma == jqb::I444;
    const size_t w = kept->width, h = kept->height;
    // Chroma is rounded up for odd sizes: a 5x3 picture in I420 has 3x2 chroma planes, so held_
    // takes 15 + 2 * 6 = 27 bytes.
    const size_t cw = i444 ? w : (w + 1) / 2, ch = i444 ? h : (h + 1) / 2;
    held_.resize(w * h + 2 * cw * ch);
    uint8_t* dst[3] = {held_.data(), held_.data() + w * h, held_.data() + w * h + cw * ch};
    for (int i = 0; i < 3; ++i) {
      const size_t pw = i == 0 ? w : cw, ph = i == 0 ? h : ch;
      libyuv::CopyPlane(kept->planes[i], kept->strides[i], dst[i], int(pw), int(pw), int(ph));
      // Redirects the picture to the copy, whose rows are packed without padding, so the stride
      // becomes the plane width.
      kept->planes[i] = dst[i];
      kept->strides[i] = int(pw);
    }
  };
  for (int i = 0; i < frames.size(); ++i) {
    const auto& data = frames[i].data();
    auto err = aom_codec_decode(&ctx_, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr);
    if (err != AOM_CODEC_OK) return vexo_common::Err(failed_call(err));
    if (auto st = fetch(); !st) return st.err();
    // The last packet's picture is left in place, which spares a full copy in the usual case of
    // one packet per call.
    if (i + 1 < frames.size()) hold();
  }
  // The flush decodes nothing, so a picture of the last packet stays as it is.
  if (auto err = aom_codec_decode(&ctx_, nullptr, 0, nullptr); err != AOM_CODEC_OK) {
    return vexo_common::Err(failed_call(err));
  }
  if (auto st = fetch(); !st) return st.err();
  return kept;
}

// ---- speed test -------------------------------------------------------------------------

const char* av1_speed_verdict(double key_ms, double non_key_average_ms) {
  return key_ms < 90.0 && non_key_average_ms < 30.0 ? "Y" : "N";
}

// Encodes a synthetic moving picture at quality 1.0 and times only the encode() calls, leaving out
// drawing and colour conversion. No key frame interval is given, so the first frame alone is
// counted as the key frame.
std::string run_av1_speed_test() {
  constexpr uint32_t W = 1920, H = 1080;
  // Not beside the encode speed test's encoders: each would time the other's load.
  std::lock_guard turn(codec::speed_test_turn());
  auto enc = AomEncoder::create(codec::AomEncoderConfig{W, H, 1.0f, std::nullopt}, false);
  if (!enc) return "N";
  AomEncoder& e = **enc;
  const codec::YuvFormat layout = e.yuv_format();
  std::vector<uint8_t> rgba(size_t(W) * H * 4);
  // Room for two luma planes. I420 needs one and a half, so at a stride of 1920 the 4147200 bytes
  // exceed the 3110400 the encoder asks for.
  std::vector<uint8_t> yuv(layout.stride[0] * H * 2);
  std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> noise(0, 254);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::chrono::nanoseconds key{0}, non_key{0};
  for (int i = 0; i < 10; ++i) {
    // Black, with a square of grey noise that moves and brightens from frame to frame.
    std::fill(rgba.begin(), rgba.end(), 0);
    // The square is 300 pixels wide and starts at 450 in the last frame, so it ends at 750 and
    // stays inside the picture.
    const int x0 = 50 * i, y0 = 50 * i;
    for (int y = y0; y < y0 + 300; ++y) {
      uint8_t* row = rgba.data() + (size_t(y) * W + size_t(x0)) * 4;
      for (int x = 0; x < 300; ++x) {
        // Noise adds up to about 50 to a base that rises by 25.5 a frame. In frame 9 the base is
        // 229.5, so the sum can pass 255 and is clamped before the cast.
        const double v = double(noise(rng)) / 255.0 * 50.0 + double(i) / 10.0 * 255.0;
        const uint8_t g = uint8_t(std::clamp(v, 0.0, 255.0));
        // All three colours are equal, so the byte order the conversion expects does not matter.
        row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = g;
        row[x * 4 + 3] = 255;
      }
    }
    if (libyuv::ARGBToI420(rgba.data(), int(W) * 4, yuv.data(), int(layout.stride[0]), yuv.data() + layout.u,
                           int(layout.stride[1]), yuv.data() + layout.v, int(layout.stride[1]), int(W),
                           int(H)) != 0) {
      return "N";
    }
    // Taken after the conversion, so t marks the start of the encode; its distance from start
    // serves as the presentation time.
    const auto t = clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
    if (auto st = e.encode(ms, yuv); !st) {
      NV_DEBUG(kCodecTarget, "av1 encode failed");
      if (i == 0) return "N";
    }
    (i == 0 ? key : non_key) += clock::now() - t;
  }
  // Ten frames less the key frame leave nine.
  const auto average = non_key / 9;
  using ms_d = std::chrono::duration<double, std::milli>;
  NV_INFO(kCodecTarget, "av1 time: key: {:.3f}ms, non-key: {:.3f}ms, consume: {:.3f}ms", ms_d(key).count(),
          ms_d(average).count(), ms_d(clock::now() - start).count());
  return av1_speed_verdict(ms_d(key).count(), ms_d(average).count());
}

void test_av1() {
  // A stored verdict of either kind skips the test, so a host is not measured again at later
  // starts.
  if (!codec::host_option("av1-test").empty()) {
    NV_INFO(kCodecTarget, "skip test av1");
    return;
  }
  static std::once_flag once;
  // Keeps a second call from starting another test while the option is still empty. A failed
  // thread start is caught inside, so it counts as done and is not tried again in this process.
  std::call_once(once, [] {
    try {
      vexo_common::run_in_background("av1-test", [] { vexo_common::config::Config::set_option("av1-test", run_av1_speed_test()); });
    } catch (const std::system_error&) {
      NV_ERROR(kCodecTarget, "failed to spawn thread");
    }
  });
}

}  // namespace scrap::aom
