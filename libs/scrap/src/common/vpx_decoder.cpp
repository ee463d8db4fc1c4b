// The VP9 bitstream's tile columns (what the encoder makes of the ones it
// asks for, what a frame's header says) and the VP8/VP9 decoder.
#include "scrap/common/vpxcodec.h"

#include <vpx/vp8dx.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>
#include <utility>

#include "scrap/common/codec_threads.h"
#include "scrap/common/zero_fill.h"
#include "vexo_common/log.h"

namespace scrap::vpxcodec {

namespace {

std::uint32_t vp9_superblock_columns(std::uint32_t width) { return (((width + 7) >> 3) + 7) >> 3; }

// The fewest and the most tile columns (as powers of two) a picture this many
// superblocks wide may be coded in: tiles of at most 64 superblocks, and of
// at least 4 where the width allows more than one.
std::pair<int, int> vp9_tile_columns_log2_bounds(std::uint32_t sb_cols) {
  int min_log2 = 0;
  while ((64u << min_log2) < sb_cols) ++min_log2;
  int max_log2 = 1;
  while ((sb_cols >> max_log2) >= 4) ++max_log2;
  return {min_log2, std::max(max_log2 - 1, min_log2)};
}

// What the encoder makes of the tile columns it asks for at that width.
int vp9_encoder_tile_columns_log2(std::uint32_t sb_cols) {
  const auto [min_log2, max_log2] = vp9_tile_columns_log2_bounds(sb_cols);
  return std::clamp(kVp9TileColumnsLog2, min_log2, max_log2);
}

// The most-significant-bit-first reader of a VP9 frame's uncompressed
// header; a read past the end gives 0 and marks the header cut short.
class HeaderReader {
 public:
  explicit HeaderReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t get(int bits) {
    std::uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      if (used_ >= bytes_.size() * 8) {
        short_ = true;
        return 0;
      }
      v = (v << 1) | ((bytes_[used_ / 8] >> (7 - used_ % 8)) & 1u);
      ++used_;
    }
    return v;
  }
  bool cut_short() const { return short_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t used_ = 0;
  bool short_ = false;
};

// The most-significant-bit-first writer of a VP9 frame's uncompressed header.
class HeaderBits {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= std::uint8_t(0x80u >> (used_ % 8));
      ++used_;
    }
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

// A VP9 key frame of the given size (profile 0, 8 bits, 4:2:0) whose
// compressed header and tiles are zero bytes. Read from zeros, libvpx's bool
// decoder gives 0 at every read: 4x4 transforms and no probability updates
// in the header; in the tiles whole 64x64 blocks, DC prediction and no
// coefficients, which is a flat grey picture.
std::vector<std::uint8_t> grey_vp9_key_frame(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint32_t kCompressedHeaderBytes = 16;
  HeaderBits h;
  h.put(2, 2);           // frame marker
  h.put(0, 2);           // profile 0
  h.put(0, 1);           // not a repeat of a shown frame
  h.put(0, 1);           // key frame
  h.put(1, 1);           // shown
  h.put(0, 1);           // not error resilient
  h.put(0x498342, 24);   // the key frame's sync code
  h.put(0, 3);           // colour space unknown
  h.put(0, 1);           // studio range
  h.put(width - 1, 16);
  h.put(height - 1, 16);
  h.put(0, 1);           // rendered at the frame's size
  h.put(0, 1);           // the frame's probabilities are not kept
  h.put(1, 1);           // nor adapted
  h.put(0, 2);           // frame context 0
  h.put(0, 6);           // no loop filter
  h.put(0, 3);           // sharpness
  h.put(0, 1);           // no loop filter deltas
  h.put(60, 8);          // a quantizer above lossless: 4x4 transforms
  h.put(0, 3);           // no quantizer deltas
  h.put(0, 1);           // no segmentation
  // The tile columns of this side's encoder at this width (libvpx keeps its
  // row buffers for one count of columns): what it asks for, within what
  // the width allows, tiles of 4 to 64 superblocks. The count above the
  // fewest is signalled in ones, and a zero ends it short of the most.
  const std::uint32_t sb_cols = vp9_superblock_columns(width);
  const auto [min_log2, max_log2] = vp9_tile_columns_log2_bounds(sb_cols);
  const int log2_tiles = vp9_encoder_tile_columns_log2(sb_cols);
  for (int i = min_log2; i < log2_tiles; ++i) h.put(1, 1);
  if (log2_tiles < max_log2) h.put(0, 1);
  h.put(0, 1);           // one tile row
  h.put(kCompressedHeaderBytes, 16);
  std::vector<std::uint8_t> frame = h.take();
  frame.resize(frame.size() + kCompressedHeaderBytes, 0);
  // Zero bytes enough for every block's reads (a few bits each), in every
  // tile; each tile but the last is preceded by its size.
  const std::uint32_t tiles = 1u << log2_tiles;
  const std::uint32_t sb_rows = (((height + 7) >> 3) + 7) >> 3;
  const std::uint32_t tile_bytes = 64 + 64 * ((sb_cols + tiles - 1) / tiles) * sb_rows;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    if (t + 1 < tiles) {
      for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(std::uint8_t(tile_bytes >> shift));
    }
    frame.resize(frame.size() + tile_bytes, 0);
  }
  return frame;
}

}  // namespace

std::uint32_t vp9_encoder_tile_columns(std::uint32_t width) {
  return 1u << vp9_encoder_tile_columns_log2(vp9_superblock_columns(width));
}

std::optional<std::uint32_t> vp9_tile_columns(std::span<const std::uint8_t> frame) {
  HeaderReader r(frame);
  constexpr std::uint32_t kSyncCode = 0x498342, kRgb = 7;
  if (r.get(2) != 2) return std::nullopt;  // frame marker
  const std::uint32_t low = r.get(1);
  const std::uint32_t profile = (r.get(1) << 1) | low;
  if (profile == 3) r.get(1);
  if (r.get(1)) return std::nullopt;  // a frame shown again: no header of its own
  const bool key = r.get(1) == 0;
  const bool shown = r.get(1) == 1;
  const bool error_resilient = r.get(1) == 1;
  auto colour = [&] {
    if (profile >= 2) r.get(1);  // 10 or 12 bits
    if (r.get(3) != kRgb) {
      r.get(1);                                // colour range
      if (profile == 1 || profile == 3) r.get(3);  // subsampling, reserved
    } else if (profile == 1 || profile == 3) {
      r.get(1);
    }
  };
  std::uint32_t width = 0;
  auto sizes = [&] {
    width = r.get(16) + 1;
    r.get(16);
    if (r.get(1)) r.get(32);  // rendered at another size
  };
  if (key) {
    if (r.get(24) != kSyncCode) return std::nullopt;
    colour();
    sizes();
  } else {
    const bool intra_only = shown ? false : r.get(1) == 1;
    if (!intra_only) return std::nullopt;  // sized by its references
    if (!error_resilient) r.get(2);         // context reset
    if (r.get(24) != kSyncCode) return std::nullopt;
    if (profile > 0) colour();
    r.get(8);  // references refreshed
    sizes();
  }
  if (!error_resilient) r.get(2);  // context kept, adapted
  r.get(2);                        // frame context
  // Loop filter: level, sharpness, and the deltas by reference and mode.
  r.get(9);
  if (r.get(1) && r.get(1)) {
    for (int i = 0; i < 6; ++i) {
      if (r.get(1)) r.get(7);
    }
  }
  // Quantizer and its three deltas.
  r.get(8);
  for (int i = 0; i < 3; ++i) {
    if (r.get(1)) r.get(5);
  }
  // Segmentation: the map's probabilities, then each segment's features.
  if (r.get(1)) {
    if (r.get(1)) {
      for (int i = 0; i < 7; ++i) {
        if (r.get(1)) r.get(8);
      }
      if (r.get(1)) {
        for (int i = 0; i < 3; ++i) {
          if (r.get(1)) r.get(8);
        }
      }
    }
    if (r.get(1)) {
      r.get(1);
      constexpr int kBits[4] = {8, 6, 2, 0}, kSigned[4] = {1, 1, 0, 0};
      for (int segment = 0; segment < 8; ++segment) {
        for (int f = 0; f < 4; ++f) {
          if (r.get(1)) r.get(kBits[f] + kSigned[f]);
        }
      }
    }
  }
  const auto [min_log2, max_log2] = vp9_tile_columns_log2_bounds(vp9_superblock_columns(width));
  int log2 = min_log2;
  while (log2 < max_log2 && r.get(1)) ++log2;
  if (r.cut_short()) return std::nullopt;
  return 1u << log2;
}

vexo_common::Status VpxDecoder::warm_up(std::uint32_t width, std::uint32_t height) {
  if (ctx_.iface != vpx_codec_vp9_dx()) return vexo_common::Err("only a VP9 decoder is warmed up");
  // Not beyond 4K's width either way: what libvpx sets up grows with the
  // picture (about 1 GB at 8192x8192), and the size is the peer's word.
  constexpr std::uint32_t kMaxSide = 4096;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return vexo_common::Err(fmt::format("no warm-up at {}x{}", width, height));
  }
  const std::vector<std::uint8_t> frame = grey_vp9_key_frame(width, height);
  std::shared_lock using_libvpx(libvpx_memory());
  if (auto err = vpx_codec_decode(&ctx_, frame.data(), unsigned(frame.size()), nullptr, 0); err != VPX_CODEC_OK) {
    return vexo_common::Err(failed_call(err));
  }
  vpx_codec_iter_t iter = nullptr;
  while (vpx_codec_get_frame(&ctx_, &iter)) {
  }
  return {};
}

Result<std::unique_ptr<VpxDecoder>> VpxDecoder::create(VpxCodec codec) {
  (void)keep_codec_zero_fills_unbacked();
  vpx_codec_iface_t* iface = codec == VpxCodec::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  if (!iface) return vexo_common::Err(bad_ptr());
  std::unique_ptr<VpxDecoder> dec(new VpxDecoder());
  dec->made_ = anonymous_mappings();
  dec->threads_ = codec::vpx_decoder_threads(codec == VpxCodec::VP9);
  std::shared_lock using_libvpx(libvpx_memory());
  if (auto opened = dec->open(iface, false); !opened) return opened.err();
  return dec;
}

vexo_common::Status VpxDecoder::open(vpx_codec_iface_t* iface, bool rows_in_parallel) {
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = threads_;
  if (auto err = vpx_codec_dec_init(&ctx_, iface, &cfg, 0); err != VPX_CODEC_OK) {
    ctx_.iface = nullptr;  // nothing to destroy, nothing decoded
    return vexo_common::Err(failed_call(err));
  }
  rows_in_parallel_ = rows_in_parallel;
  if (rows_in_parallel) {
    if (auto err = vpx_codec_control_(&ctx_, VP9D_SET_ROW_MT, 1); err != VPX_CODEC_OK) {
      NV_WARN(kVpxcodecModule, "row-based multithreading unavailable: {}", failed_call(err));
    }
  }
  return {};
}

void VpxDecoder::close() {
  if (ctx_.iface && vpx_codec_destroy(&ctx_) != VPX_CODEC_OK) {
    NV_ERROR(kVpxcodecModule, "failed to destroy vpx codec");
    std::abort();
  }
  ctx_ = vpx_codec_ctx_t{};
}

vexo_common::Status VpxDecoder::follow_tile_columns(std::span<const std::uint8_t> frame) {
  // VP9 pictures are decoded tile by tile on the threads, and the loop
  // filter by rows on all of them. Four tile columns (what this side's
  // encoder makes at 1080p) keep four threads busy: rows decoded in
  // parallel on top gave nothing there (a busy 1080p frame on six threads
  // 2.4-2.7 ms at p50 against 2.7-2.9, 3.1-3.7 at p90 against 4.4-5.2) and
  // kept a frame's coefficients besides (the viewer's memory at its peak
  // 14-15 MB more). A stream of fewer columns (an encoder that makes one, as a
  // hardware one may) would leave the threads idle: its key frame makes the
  // decoder again with rows in parallel. libvpx reads that choice when it
  // decodes its first frame only.
  if (rows_in_parallel_ || threads_ < 2 || ctx_.iface != vpx_codec_vp9_dx()) return {};
  const auto columns = vp9_tile_columns(frame);
  if (!columns || *columns >= std::min(threads_, 4u)) return {};
  vpx_codec_iface_t* iface = ctx_.iface;
  close();
  if (auto opened = open(iface, true); !opened) return opened;
  NV_DEBUG(kVpxcodecModule, "a VP9 stream of {} tile column(s): rows decoded in parallel on {} threads", *columns,
           threads_);
  return {};
}

VpxDecoder::~VpxDecoder() {
  std::shared_lock using_libvpx(libvpx_memory());
  close();
}

Result<std::optional<VpxImage>> VpxDecoder::decode(
    const google::protobuf::RepeatedPtrField<jqb::EncodedVideoFrame>& frames) {
  std::shared_lock using_libvpx(libvpx_memory());
  vpx_image_t* last = nullptr;
  auto fetch = [&] {
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter)) last = img;
  };
  for (const auto& f : frames) {
    const auto& data = f.data();
    if (data.size() > std::numeric_limits<unsigned int>::max()) return vexo_common::Err(failed_call(VPX_CODEC_INVALID_PARAM));
    if (auto followed = follow_tile_columns(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        !followed) {
      return followed.err();
    }
    auto err = vpx_codec_decode(&ctx_, reinterpret_cast<const uint8_t*>(data.data()), unsigned(data.size()), nullptr, 0);
    if (err != VPX_CODEC_OK) return vexo_common::Err(failed_call(err));
    fetch();
  }
  if (auto err = vpx_codec_decode(&ctx_, nullptr, 0, nullptr, 0); err != VPX_CODEC_OK) {
    return vexo_common::Err(failed_call(err));
  }
  fetch();
  if (!last) return std::optional<VpxImage>();
  if (++pictures_ == kPicturesBeforeRelease && !made_.empty()) {
    // libvpx zeroes what it sets up for a picture size (for VP9 at 1080p
    // decoded by rows in parallel about 30 MB, most of it that decode's
    // coefficient buffers), and the pictures of a desktop write only part
    // of it: once the stream runs, what is still zero goes back to the
    // system (a 1080p session's viewer kept some 10 MB less). Not before:
    // the warm-up made those pages resident so that the first picture's
    // decode does not fault them in. The picture returned lives in a frame
    // buffer, which is not zero and stays.
    using_libvpx.unlock();
    const size_t released = release_zeroed_pages(made_, anonymous_mappings());
    made_.clear();
    NV_DEBUG(kVpxcodecModule, "{} MB of the decoder's zeroed buffers given back", released >> 20);
    using_libvpx.lock();
  }
  VpxImage out;
  out.chroma = last->fmt == VPX_IMG_FMT_I444 ? jqb::I444 : jqb::I420;
  out.width = last->d_w;
  out.height = last->d_h;
  for (int i = 0; i < 3; ++i) {
    out.planes[i] = last->planes[i];
    out.strides[i] = last->stride[i];
  }
  return std::optional<VpxImage>(out);
}

}  // namespace scrap::vpxcodec
