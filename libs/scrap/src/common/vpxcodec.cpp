#include "scrap/common/vpxcodec.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>
#include <utility>

#include "scrap/common/codec_threads.h"
#include "scrap/common/process_pages.h"
#include "scrap/common/zero_fill.h"
#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"

namespace scrap::vpxcodec {

namespace {

struct BitrateRow {
  uint32_t pixels;
  uint32_t kbps;
};
constexpr BitrateRow kBaseBitrates[] = {
    {640 * 480, 400},     {800 * 600, 500},     {1024 * 768, 800},    {1280 * 720, 1000}, {1366 * 768, 1100},
    {1440 * 900, 1300},   {1600 * 900, 1500},   {1920 * 1080, 2073},  {2048 * 1080, 2200}, {2560 * 1440, 3000},
    {3440 * 1440, 4000},  {3840 * 2160, 5000},  {7680 * 4320, 12000},
};

// VP9 per-encoder controls, applied in this order after initialisation,
// after the real-time speed (vp9_speed).
// No screen-content tuning: on a scrolled page under moving video it cost a
// quarter more encoder time a frame (1080p at 60 fps: 15.6 ms against 11.4,
// host CPU 171% against 134%) for the same size of frame, key frames alike;
// with frames no longer dropped it buys nothing back.
// Float to unsigned 32-bit: truncates; NaN and negatives give 0, large values saturate.
uint32_t to_u32(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

float vpxcodec_round_half_away(float v) { return v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f); }

std::string location(const char* module, const vexo_common::CallSite& loc) {
  std::string file = loc.file;
  auto pos = file.rfind("src/common/");
  if (pos != std::string::npos) file = file.substr(pos);
  return fmt::format("{}:{}:{}:{}", module, file, loc.line, loc.column);
}

}  // namespace

std::string failed_call_in(const char* module, int code, vexo_common::CallSite loc) {
  return fmt::format("FailedCall(\"errcode={} {}\")", code, location(module, loc));
}

std::string bad_ptr_in(const char* module, vexo_common::CallSite loc) {
  return fmt::format("BadPtr(\"errcode=0 {}\")", location(module, loc));
}

std::string failed_call(int code, vexo_common::CallSite loc) { return failed_call_in(kVpxcodecModule, code, loc); }

std::string bad_ptr(vexo_common::CallSite loc) { return bad_ptr_in(kVpxcodecModule, loc); }

uint32_t base_bitrate(uint32_t width, uint32_t height) {
  const uint32_t pixels = width * height;
  const BitrateRow* best = &kBaseBitrates[0];
  uint64_t best_diff = std::numeric_limits<uint64_t>::max();
  for (const auto& row : kBaseBitrates) {
    uint64_t diff = pixels > row.pixels ? pixels - row.pixels : row.pixels - pixels;
    if (diff < best_diff) {
      best_diff = diff;
      best = &row;
    }
  }
  float v = float(pixels) / float(best->pixels) * float(best->kbps);
  return to_u32(vpxcodec_round_half_away(v));
}

RateControl rate_control(float q, uint32_t width, uint32_t height) {
  uint32_t p = std::min<uint32_t>(to_u32(q * 100.0f), 200);
  float f = float(p) / 200.0f;
  RateControl rc;
  rc.min_quantizer = std::min<uint32_t>(to_u32(vpxcodec_round_half_away(36.0f * (1.0f - f))), 36);
  rc.max_quantizer = std::clamp<uint32_t>(to_u32(vpxcodec_round_half_away(37.0f * f + 56.0f * (1.0f - f))), 37, 56);
  rc.target_bitrate = to_u32(float(base_bitrate(width, height)) * q);
  return rc;
}

MappingList anonymous_mappings() {
  MappingList out;
  (void)for_each_mapping(
      [](const Mapping& m, void* data) {
        if (m.parsed && std::strcmp(m.perms, "rw-p") == 0 && m.inode == 0 && !m.named) {
          static_cast<MappingList*>(data)->emplace(m.start, m.end);
        }
        return true;
      },
      &out);
  return out;
}

namespace {

// The address ranges of `after` that `before` did not cover (the kernel
// merges neighbouring mappings, so a new block may extend an old range).
std::vector<std::pair<uintptr_t, uintptr_t>> new_ranges(const MappingList& before, const MappingList& after) {
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  for (const auto& range : after) {
    uintptr_t s = range.first;
    const uintptr_t e = range.second;
    auto it = before.upper_bound(s);
    if (it != before.begin()) --it;
    for (; it != before.end() && it->first < e && s < e; ++it) {
      if (it->second <= s) continue;
      if (it->first > s) out.emplace_back(s, it->first);
      s = std::max(s, it->second);
    }
    if (s < e) out.emplace_back(s, e);
  }
  return out;
}

}  // namespace

bool zeroed_mapping_release_available() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

void CodecMemoryLock::lock_shared() {
  if (release_waits_.try_lock_for(kReleaseFirst)) release_waits_.unlock();
  calls_.lock_shared();
}

bool CodecMemoryLock::try_lock_for(std::chrono::milliseconds wait) {
  const auto until = vexo_common::machine_now() + wait;
  if (!release_waits_.try_lock_until(until)) return false;
  const bool got = calls_.try_lock_until(until);
  release_waits_.unlock();
  return got;
}

CodecMemoryLock& libvpx_memory() {
  static CodecMemoryLock m;
  return m;
}

namespace {

// libvpx_memory() held exclusively for a release, in holds of at most 2 ms
// (what a frame waits at most), each taken within 50 ms or not at all.
class ReleaseHold {
 public:
  // Holds the lock, taking it again once the hold is over; false when it
  // could not be had in time.
  bool hold() {
    if (lock_.owns_lock() && vexo_common::machine_now() < until_) return true;
    if (lock_.owns_lock()) lock_.unlock();
    const bool got = lock_.try_lock_for(std::chrono::milliseconds(50));
    until_ = vexo_common::machine_now() + std::chrono::milliseconds(2);
    return got;
  }

 private:
  std::unique_lock<CodecMemoryLock> lock_{libvpx_memory(), std::defer_lock};
  std::chrono::steady_clock::time_point until_;
};

// The length of the libvpx aligned allocation whose block starts at `p` (and
// ends by `end`), 0 for anything else: the allocator's block of its own
// mapping (a header of two words, the second its length with the "mapped"
// bit), then the buffer at the next aligned address after one word, which
// holds the address the allocator gave. Another allocation has no such word.
// The block may have been unmapped since its range was listed (an arena
// trimmed, a thread stack freed): its words are read through the kernel,
// which reports a page that is gone instead of faulting. `first` is scratch.
size_t libvpx_block_len(uintptr_t p, uintptr_t end, std::vector<size_t>& first) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  constexpr size_t kMapped = 2, kFlags = 7, kWord = sizeof(size_t);
  first.resize(page / kWord);
  iovec local{first.data(), page}, remote{reinterpret_cast<void*>(p), page};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != ssize_t(page)) return 0;
  const size_t len = first[1] & ~kFlags;
  if (first[0] != 0 || (first[1] & kFlags) != kMapped || len <= page || len % page != 0 || p + len > end) return 0;
  const uintptr_t user = p + 2 * kWord;
  for (size_t i = 2; i < first.size(); ++i) {
    const uintptr_t at = p + i * kWord;
    if ((at + kWord) % 16 == 0 && first[i] == user) return len;
  }
  return 0;
}

// The first libvpx block of at least `min_len` bytes in the ranges: its
// start and length, or {0, 0}.
std::pair<uintptr_t, size_t> find_libvpx_block(const AddressRanges& ranges, size_t min_len) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<size_t> first;
  for (const auto& [s, e] : ranges) {
    for (uintptr_t p = s; p + 2 * page <= e;) {
      const size_t len = libvpx_block_len(p, e, first);
      if (len >= min_len) return {p, len};
      p += len ? len : page;
    }
  }
  return {0, 0};
}

}  // namespace

size_t release_zeroed_pages(const MappingList& before, const MappingList& after, AddressRanges* left) {
  return release_zeroed_pages_in(new_ranges(before, after), left);
}

size_t release_zeroed_pages_in(const AddressRanges& ranges, AddressRanges* left) {
  if (left) left->clear();
  if (!zeroed_mapping_release_available()) return 0;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<size_t> first;
  auto libvpx_block = [&](uintptr_t p, uintptr_t end) { return libvpx_block_len(p, end, first); };
  auto zero_page = [](uintptr_t p) {
    static const uint8_t zeros[4096] = {};
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    for (size_t off = 0; off < size_t(sysconf(_SC_PAGESIZE)); off += sizeof(zeros)) {
      if (std::memcmp(b + off, zeros, sizeof(zeros)) != 0) return false;
    }
    return true;
  };
  // Whether the page at `q` (in a block ending at `end`) is resident, read
  // for the pages of a slice at once; taken as resident when the page map
  // cannot tell.
  constexpr size_t kSlicePages = 256;
  uint64_t entries[kSlicePages];
  uintptr_t known = 0, known_end = 0;
  auto resident = [&](uintptr_t q, uintptr_t end) {
    if (q < known || q >= known_end) {
      known = q;
      known_end = std::min(end, q + kSlicePages * page);
      if (!read_page_entries(known, (known_end - known) / page, entries)) {
        std::fill(std::begin(entries), std::end(entries), kPagePresent);
      }
    }
    return (entries[(q - known) / page] & kPagePresent) != 0;
  };
  // Looked at and dropped in slices of at most 1 MB, in holds of libvpx
  // calls of at most 2 ms: a running encoder waits at most a hold, not the
  // whole look (10-20 ms at 1080p). Each slice first reads its block's
  // header again: between holds another libvpx call may have freed the
  // block. Encoders that keep libvpx busy without a break (a reader of the
  // lock goes first; a VP9 frame lets a waiting hold in) do not hold the
  // creation up: after 50 ms of waiting for a hold the rest stays resident.
  size_t released = 0;
  ReleaseHold only;
  for (auto range = ranges.begin(); range != ranges.end(); ++range) {
    const auto [s, e] = *range;
    uintptr_t p = s;  // where a block may start
    uintptr_t q = 0;  // the next page to look at in the block at p (0: its first after the header page)
    while (p + 2 * page <= e) {
      if (!only.hold()) {
        if (left) {
          left->emplace_back(p, e);
          left->insert(left->end(), std::next(range), ranges.end());
        }
        return released;
      }
      known_end = 0;  // libvpx calls ran since the last hold
      for (size_t budget = kSlicePages; budget > 0 && p + 2 * page <= e;) {
        // A block's header is written: a page that holds nothing starts no
        // block, and is passed over without reading it (each read is a
        // system call, a look goes through all of the process's memory).
        if (!resident(p, e)) {
          p += page;
          q = 0;
          --budget;
          continue;
        }
        const size_t len = libvpx_block(p, e);
        if (len == 0) {
          p += page;
          q = 0;
          --budget;
          continue;
        }
        // The block's first page holds its header and the address word: kept.
        // Runs of pages holding nothing but zeros are dropped and read as
        // zeros again when touched.
        const uintptr_t end = p + len;
        if (q < p + page || q > end) q = p + page;
        while (q < end && budget > 0) {
          --budget;
          // A page that holds nothing (never written: the codecs' zero fills
          // leave such pages so) has nothing to give back, and reading it
          // would only map it.
          if (!resident(q, end)) {
            q += page;
            continue;
          }
          if (!zero_page(q)) {
            q += page;
            continue;
          }
          uintptr_t r = q + page;
          while (r < end && budget > 0 && resident(r, end) && zero_page(r)) {
            r += page;
            --budget;
          }
          if (madvise(reinterpret_cast<void*>(q), r - q, MADV_DONTNEED) == 0) released += r - q;
          q = r;
        }
        if (q >= end) {
          p = end;
          q = 0;
        }
      }
    }
  }
  return released;
}

int vp9_speed(float) {
  // A busy 1080p screen took 31-38 ms a frame at speed 8 on four threads and
  // 58-88 ms on two: the frame rate was the encoder's. Speed 9, the fastest,
  // takes about a quarter less. It once made the rate control drop most
  // frames of pictures whose areas change colour; frames are no longer
  // dropped (the quantizer goes up instead), so it serves every ratio.
  return 9;
}

int vp9_loop_filter(float quality) {
  // The loop filter took a sixth of a busy 1080p frame's encoding (at
  // speed 9 on six threads, a panned texture: 8.3 ms a frame against 7.1,
  // 36.9 ms of CPU against 32.3; a whole screen changed: 14.1 against
  // 12.0), and the viewer's decoder runs it again. Below a ratio of 1 the
  // picture lost 0.12-0.28 dB of PSNR without it; at 1 and above it lost
  // 0.4-0.6 dB on the bench scenes, so there it stays.
  return quality < 1.0f ? 2 : 0;
}

std::vector<std::pair<int, int>> speed_controls(bool vp9, uint32_t width, uint32_t height, uint32_t threads,
                                                float quality) {
  (void)width;
  (void)threads;
  // VP9: rows in parallel on every thread, beside as many tile columns as
  // the width allows (libvpx caps the 16 asked at a quarter of 1080p's
  // width: 4 columns of at least 256 pixels). One column would cost less
  // CPU, but the viewer's decoder then takes 10 ms for a whole changed
  // screen against 3.5 with four.
  if (vp9) {
    return {{VP8E_SET_CPUUSED, vp9_speed(quality)},
            {VP9E_SET_ROW_MT, 1},
            {VP9E_SET_TILE_COLUMNS, kVp9TileColumnsLog2},
            {VP9E_SET_DISABLE_LOOPFILTER, vp9_loop_filter(quality)}};
  }
  // VP8: the fastest real-time speed, 16: on the bench scenes at 1080p it
  // took 1.5-6 ms less a frame than 12 at the same PSNR (0.05-0.2 dB
  // better). One token partition: with several, libvpx's VP8 decoder (the
  // viewer's) decodes rows on threads that spin while they wait for each
  // other, and on busy cores the viewer fell so far behind that it asked
  // the host for 10 fps, then 1.
  (void)height;
  return {{VP8E_SET_CPUUSED, 16}};
}

size_t vp9_token_buffer_bytes(uint32_t width, uint32_t height) {
  const size_t mi_cols = (size_t(width) + 7) >> 3, mi_rows = (size_t(height) + 7) >> 3;
  const size_t mb_cols = (mi_cols + 1) >> 1, mb_rows = (mi_rows + 1) >> 1;
  return mb_rows * mb_cols * (16 * 16 * 3 + 4) * 16;
}

Result<vpx_codec_enc_cfg_t> encoder_cfg(bool vp9, uint32_t width, uint32_t height, float quality, uint32_t threads,
                                        bool i444, std::optional<uint32_t> keyframe_interval) {
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (!iface) return vexo_common::Err(bad_ptr());
  vpx_codec_enc_cfg_t cfg;
  if (auto err = vpx_codec_enc_config_default(iface, &cfg, 0); err != VPX_CODEC_OK) {
    return vexo_common::Err(failed_call(err));
  }
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, 1000};
  cfg.g_threads = threads;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.g_profile = (i444 && vp9) ? 1 : 0;
  // Real-time streaming: every frame leaves the encoder in its own call. The
  // default look-ahead (25 frames) buys nothing here, since each frame is
  // flushed at once, and costs a slow first key frame and about 100 MB of
  // look-ahead buffers per encoder at 1080p.
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = VPX_CBR;
  const RateControl rc = rate_control(quality, width, height);
  cfg.rc_target_bitrate = rc.target_bitrate;
  cfg.rc_min_quantizer = rc.min_quantizer;
  cfg.rc_max_quantizer = rc.max_quantizer;
  cfg.rc_undershoot_pct = 95;
  // Never drop a frame to hold the bitrate: the quantizer goes up instead.
  // A dropped frame is a frame the viewer never sees; at 25 (drop below a
  // quarter of the buffer) a busy screen lost nearly every frame.
  cfg.rc_dropframe_thresh = 0;
  if (keyframe_interval) {
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = *keyframe_interval;
  } else {
    cfg.kf_mode = VPX_KF_DISABLED;
  }
  return cfg;
}

Result<std::unique_ptr<VpxEncoder>> VpxEncoder::create(const codec::EncoderConfig& config, bool i444) {
  const auto* c = std::get_if<codec::VpxEncoderConfig>(&config);
  if (!c) return vexo_common::Err("encoder type mismatch");
  if (c->width == 0 || c->height == 0) return vexo_common::Err("invalid encoder size: width or height is zero");
  (void)keep_codec_zero_fills_unbacked();
  const bool vp9 = c->codec == VpxCodec::VP9;
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (!iface) return vexo_common::Err(bad_ptr());
  const uint32_t threads = codec::vpx_encoder_threads(vp9, vp9_encoder_tile_columns(c->width));
  auto made_cfg = encoder_cfg(vp9, c->width, c->height, c->quality, threads, i444, c->keyframe_interval);
  if (!made_cfg) return made_cfg.err();
  vpx_codec_enc_cfg_t cfg = *made_cfg;

  std::unique_ptr<VpxEncoder> enc(new VpxEncoder());
  {
    // libvpx zeroes its buffers at creation, most of them sized for the
    // worst case (for VP9 at 1080p a token buffer of about 100 MB and some
    // 13 MB more), of which real-time screen content writes a small part.
    // Its zero fills leave the pages that hold nothing yet so
    // (keep_codec_zero_fills_unbacked); where they cannot, the zeroed
    // pages go back to the system right after creation, so that the
    // encoder's resident memory is what it uses: an encoder built ahead for
    // the next viewer keeps about 9 MB instead of 22.
    // While a zeroed page is looked at and dropped no libvpx call runs: a
    // buffer another encoder (or another creation) has just made cannot be
    // written between the look and the drop.
    const MappingList before = anonymous_mappings();
    {
      std::shared_lock using_libvpx(libvpx_memory());
      if (auto err = vpx_codec_enc_init(&enc->ctx_, iface, &cfg, 0); err != VPX_CODEC_OK) {
        return vexo_common::Err(failed_call(err));
      }
      enc->initialised_ = true;  // from here the destructor releases the context
      // The controls before the release: applying them sets up (and zeroes)
      // buffers again.
      auto control = [&](int id, int value) { return vpx_codec_control_(&enc->ctx_, id, value); };
      for (const auto& [id, value] : speed_controls(vp9, c->width, c->height, cfg.g_threads, c->quality)) {
        if (auto err = control(id, value); err != VPX_CODEC_OK) return vexo_common::Err(failed_call(err));
        if (vp9 && id == VP8E_SET_CPUUSED) enc->speed_ = value;
        if (vp9 && id == VP9E_SET_DISABLE_LOOPFILTER) enc->loop_filter_ = value;
      }
    }
    const size_t released = release_zeroed_pages(before, anonymous_mappings(), &enc->unreleased_);
    NV_DEBUG(kVpxcodecModule, "{} MB of the new encoder's zeroed buffers given back{}", released >> 20,
             enc->unreleased_.empty() ? "" : " (libvpx busy: the rest later)");
    if (vp9) {
      const auto made = new_ranges(before, anonymous_mappings());
      enc->tokens_ = find_libvpx_block(made, vp9_token_buffer_bytes(c->width, c->height));
    }
    if (!enc->unreleased_.empty()) enc->release_later(false);
  }

  // The layout libvpx reads a wrapped image with: planes at 64-byte aligned strides.
  static uint8_t placeholder[1];
  vpx_image_t img;
  const vpx_img_fmt_t fmt = i444 ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420;
  if (!vpx_img_wrap(&img, fmt, c->width, c->height, 64, placeholder)) return vexo_common::Err(bad_ptr());
  codec::YuvFormat& y = enc->yuv_;
  y.pixfmt = i444 ? codec::PixelFormat::I444 : codec::PixelFormat::I420;
  y.w = img.w;
  y.h = img.h;
  y.stride = {size_t(img.stride[0]), size_t(img.stride[1]), size_t(img.stride[2]), size_t(img.stride[3])};
  y.u = size_t(img.planes[1] - img.planes[0]);
  y.v = size_t(img.planes[2] - img.planes[0]);
  enc->required_len_ = y.v + size_t(img.h >> img.y_chroma_shift) * size_t(img.stride[2]);
  enc->width_ = c->width;
  enc->height_ = c->height;
  enc->vp9_ = vp9;
  enc->i444_ = i444;
  enc->ratio_ = c->quality;
  return enc;
}

VpxEncoder::~VpxEncoder() {
  // The releaser looks at the context's buffers: it ends first.
  if (releaser_.joinable()) {
    releaser_.request_stop();
    releaser_.join();
  }
  std::shared_lock using_libvpx(libvpx_memory());
  if (initialised_ && vpx_codec_destroy(&ctx_) != VPX_CODEC_OK) {
    NV_ERROR(kVpxcodecModule, "failed to destroy vpx codec");
    std::abort();
  }
}

bool VpxEncoder::release_unused_memory() {
  std::lock_guard lk(unreleased_mu_);
  if (unreleased_.empty()) return true;
  AddressRanges left;
  const size_t released = release_zeroed_pages_in(unreleased_, &left);
  unreleased_ = std::move(left);
  NV_DEBUG(kVpxcodecModule, "{} MB more of the encoder's zeroed buffers given back", released >> 20);
  return unreleased_.empty();
}

void VpxEncoder::release_unused_memory_later() {
  encodes_a_session_ = true;
  release_later(true);
}

size_t VpxEncoder::resident_token_bytes() const {
  const auto [start, len] = tokens_;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> pages((len + page - 1) / page);
  if (len == 0 || !read_page_entries(start, pages.size(), pages.data())) return 0;
  return size_t(std::count_if(pages.begin(), pages.end(), [](uint64_t v) { return (v & kPagePresent) != 0; })) * page;
}

bool VpxEncoder::drop_tokens() {
  const auto [start, len] = tokens_;
  if (len == 0) return true;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  constexpr size_t kSlice = size_t(1) << 20;
  std::vector<size_t> scratch;
  // In slices, each holding libvpx calls off: a frame encoded between two
  // slices wrote tokens it has read again by the end of its call.
  ReleaseHold only;
  for (uintptr_t p = start + page; p < start + len; p += kSlice) {
    if (!only.hold()) return false;
    if (libvpx_block_len(start, start + len, scratch) != len) return true;  // not the buffer it was
    (void)madvise(reinterpret_cast<void*>(p), std::min(kSlice, start + len - p), MADV_DONTNEED);
  }
  return true;
}

void VpxEncoder::release_later(bool look) {
  constexpr int kLooks = 3;
  std::lock_guard lk(releaser_mu_);
  if (look) looks_left_ = kLooks;
  if (releaser_alive_) return;
  releaser_alive_ = true;
  // The thread held before has ended, or is ending: it let go of the lock.
  releaser_ = vexo_common::Thread("vpx-release", [this](const vexo_common::StopToken& stop) {
    constexpr auto kRetry = std::chrono::seconds(1);
    // Ticks to the next look: each waits twice as long as the one before.
    int wait = 1, until_look = 1;
    while (!stop.wait_for(*vexo_common::system_clock(), kRetry)) {
      bool look_now = false;
      {
        std::lock_guard state(releaser_mu_);
        if (looks_left_ > 0 && encoded_ && --until_look <= 0) {
          look_now = true;
          --looks_left_;
          wait *= 2;
          until_look = wait;
        }
      }
      if (look_now) {
        (void)drop_tokens();
        const MappingList all = anonymous_mappings();
        std::lock_guard ranges(unreleased_mu_);
        unreleased_.insert(unreleased_.end(), all.begin(), all.end());
      }
      const bool done = release_unused_memory();
      std::lock_guard state(releaser_mu_);
      if (done && looks_left_ == 0) {
        releaser_alive_ = false;
        return;
      }
    }
  });
}

bool VpxEncoder::warm_up() {
  // VP8 sets up nearly everything at creation: its first 1080p key frame
  // took 37-39 ms warmed up or not, and the warmed encoder only held more
  // memory.
  if (!vp9_ || keyed_ || force_key_) return false;
  // A flat grey picture: its key frame costs the rate control next to
  // nothing, so the session's key frame gets the budget of a fresh
  // encoder's first (the same bytes, in the tests at 1080p). A detailed one
  // took that budget: the session's key frame came out at 28-31 dB instead
  // of 42.
  std::vector<uint8_t> picture(required_len_, 128);
  vpx_image_t img;
  if (!vpx_img_wrap(&img, i444_ ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420, width_, height_, 64, picture.data())) {
    return false;
  }
  // libvpx starts its worker threads at the first frame, and a new thread
  // takes the name of the one that starts it: they are the encoder's, not
  // the building thread's, whose name says it has ended once it has.
  char caller[16] = {};
  const bool named = pthread_getname_np(pthread_self(), caller, sizeof caller) == 0;
  if (named) pthread_setname_np(pthread_self(), "vp9-encoder");
  struct Restore {
    bool named;
    const char* name;
    ~Restore() {
      if (named) pthread_setname_np(pthread_self(), name);
    }
  } restore{named, caller};
  std::shared_lock using_libvpx(libvpx_memory());
  auto drop = [&] {
    vpx_codec_iter_t iter = nullptr;
    while (vpx_codec_get_cx_data(&ctx_, &iter)) {
    }
  };
  if (vpx_codec_encode(&ctx_, &img, 0, 1, VPX_EFLAG_FORCE_KF, VPX_DL_REALTIME) != VPX_CODEC_OK) return false;
  drop();
  if (vpx_codec_encode(&ctx_, nullptr, -1, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return false;
  drop();
  // The session's frames come this long after the throwaway one. Right
  // after it (1 ms) the rate control read a frame rate of 1000 and gave the
  // key frame a sliver of its budget (31 dB instead of 42); from 100 ms on
  // the key frame is a fresh encoder's.
  constexpr int64_t kAfterWarmUpMs = 100;
  pts_shift_ = kAfterWarmUpMs;
  force_key_ = true;
  encoded_ = true;
  // What the throwaway frame set up and left zeroed (frame buffers real-time
  // coding does not use) goes back while the spare waits; it is built for a
  // session.
  encodes_a_session_ = true;
  using_libvpx.unlock();
  release_later(true);
  return true;
}

namespace {

// The colour (Y, U, V) of a wrapped picture whose visible area is one colour
// throughout; nothing otherwise (most pictures are told at their first pixels).
std::optional<std::array<uint8_t, 3>> single_colour(const vpx_image_t& img) {
  if (img.d_w == 0 || img.d_h == 0) return std::nullopt;
  std::array<uint8_t, 3> colour{};
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t w = plane == 0 ? img.d_w : (img.d_w + img.x_chroma_shift) >> img.x_chroma_shift;
    const uint32_t h = plane == 0 ? img.d_h : (img.d_h + img.y_chroma_shift) >> img.y_chroma_shift;
    const uint8_t* first = img.planes[plane];
    const int stride = img.stride[plane];
    colour[plane] = first[0];
    for (uint32_t x = 1; x < w; ++x) {
      if (first[x] != first[0]) return std::nullopt;
    }
    for (uint32_t y = 1; y < h; ++y) {
      if (std::memcmp(first + size_t(y) * size_t(stride), first, w) != 0) return std::nullopt;
    }
  }
  return colour;
}

// A change of most of a picture larger than this (twice 1920 x 1080) is coded
// no finer than the quality's coarsest quantizer, the key frames' ceiling,
// and the refresh of the still picture brings its detail half a second on,
// in bands of rows no larger than this either (refresh_frame).
// At the quality's finest a full-screen change of detail gives a token for
// nearly every coefficient, and the token pages it writes stay resident for
// the encoder's life: at 3840 x 2160 a busy texture after a still screen
// took the host server from 260 to 415 MB, in a frame of 1.1 MB (48 times
// the frame's share of the bitrate) that took 31-46 ms to encode. Coded at
// the ceiling (50 at the balanced 0.67) the host stays 90 MB lower, in a
// frame of 176 KB encoded in 21-25 ms, at 31 dB against 34 until the
// refresh. At 1920 x 1080 the same change writes some 30 MB of tokens
// in 275 KB at 37.5 dB, which the coarse floor would take to 31 dB for 9 MB.
constexpr uint64_t kCoarseChangeAbovePixels = uint64_t(1920) * 1080 * 2;
constexpr uint32_t kSampleStep = 16;

// Whether a picture is coded as those above: VP9, larger than that.
bool coarse_changes(bool vp9, uint32_t width, uint32_t height) {
  return vp9 && uint64_t(width) * height > kCoarseChangeAbovePixels;
}

// Takes the luma of one pixel in each kSampleStep square of `img` into
// `samples`: true when they were a picture of the same size's and more than
// half of them changed.
bool most_samples_changed(const vpx_image_t& img, std::vector<uint8_t>& samples) {
  const uint32_t cols = (img.d_w + kSampleStep - 1) / kSampleStep;
  const uint32_t rows = (img.d_h + kSampleStep - 1) / kSampleStep;
  const size_t count = size_t(cols) * rows;
  const bool had = samples.size() == count;
  if (!had) samples.assign(count, 0);
  size_t changed = 0;
  uint8_t* sample = samples.data();
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t y = std::min(r * kSampleStep + kSampleStep / 2, img.d_h - 1);
    const uint8_t* row = img.planes[0] + size_t(y) * size_t(img.stride[0]);
    for (uint32_t c = 0; c < cols; ++c, ++sample) {
      const uint8_t v = row[std::min(c * kSampleStep + kSampleStep / 2, img.d_w - 1)];
      changed += v != *sample;
      *sample = v;
    }
  }
  return had && changed * 2 > count;
}

}  // namespace

Result<jqb::VideoFrame> VpxEncoder::encode_frame(const codec::EncoderInput& input, int64_t ms) {
  const auto* buf = std::get_if<std::span<const uint8_t>>(&input);
  if (!buf) return vexo_common::Err("not pixelfbuffer frame");
  const size_t minimum = size_t(width_) * height_ * (i444_ ? 24 : 12) / 8;
  if (buf->size() < minimum) return vexo_common::Err("len not enough");
  // libvpx reads whole aligned rows: never hand it a buffer shorter than that.
  if (buf->size() < required_len_) {
    return vexo_common::Err(fmt::format("len not enough for the encoder layout: {} < {}", buf->size(), required_len_));
  }
  vpx_image_t img;
  if (!vpx_img_wrap(&img, i444_ ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420, width_, height_, 64,
                    const_cast<uint8_t*>(buf->data()))) {
    return vexo_common::Err("Failed to encode: " + bad_ptr());
  }
  jqb::VideoFrame frame;
  jqb::EncodedVideoFrames* frames = vp9_ ? frame.mutable_vp9s() : frame.mutable_vp8s();
  std::shared_lock using_libvpx(libvpx_memory());
  auto drain = [&] {
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      auto* f = frames->add_frames();
      f->set_data(pkt->data.frame.buf, pkt->data.frame.sz);
      f->set_key((pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0);
      f->set_pts(pkt->data.frame.pts - pts_shift_);
    }
  };
  // A VP9 picture of one colour throughout after one of another (a screen
  // flipped to black or white, a slide's plain background) costs next to
  // nothing as a key frame, where at its real-time speed the encoder codes
  // each block's change from the last picture and tries no prediction from
  // the neighbouring blocks: at 1080p 34-42 KB a flip against 1 KB, the
  // same at every bitrate and quantizer floor. The same picture again (a
  // still screen's refresh) stays an inter frame, which codes it in tens of
  // bytes. VP8 codes such a change in a few hundred bytes as it is, where
  // its key frame takes 3.5 KB.
  const auto flat = vp9_ ? single_colour(img) : std::nullopt;
  const bool flat_change = flat && keyed_ && flat != last_flat_;
  const vpx_enc_frame_flags_t flags = force_key_ || flat_change ? VPX_EFLAG_FORCE_KF : 0;
  if (coarse_changes(vp9_, width_, height_)) {
    // Every picture's samples are taken; key frames keep their own range.
    const bool most_changed = most_samples_changed(img, samples_);
    set_change_floor(most_changed && keyed_ && flags == 0);
  }
  if (auto err = vpx_codec_encode(&ctx_, &img, ms + pts_shift_, 1, flags, VPX_DL_REALTIME); err != VPX_CODEC_OK) {
    return vexo_common::Err("Failed to encode: " + failed_call(err));
  }
  drain();
  if (auto err = vpx_codec_encode(&ctx_, nullptr, -1, 1, 0, VPX_DL_REALTIME); err != VPX_CODEC_OK) {
    return vexo_common::Err("Failed to flush: " + failed_call(err));
  }
  drain();
  encoded_ = true;
  if (frames->frames_size() == 0) return vexo_common::Err(vexo_common::ErrorKind::NoValidFrame, "no valid frame");
  force_key_ = false;
  last_flat_ = flat;
  const bool key = std::any_of(frames->frames().begin(), frames->frames().end(), [](const auto& f) { return f.key(); });
  if (!keyed_ && key) {
    using_libvpx.unlock();
    after_key_frame();
  }
  // A detailed key frame's tokens filled the token buffer far beyond what
  // the frames after it write (at 1080p some 25 MB against 3): they go back.
  if (key && !flat && tokens_.second && encodes_a_session_) release_later(true);
  return frame;
}

void VpxEncoder::after_key_frame() {
  keyed_ = true;
  std::shared_lock using_libvpx(libvpx_memory());
  vpx_codec_enc_cfg_t cfg = *ctx_.config.enc;
  cfg.rc_max_quantizer = codec::inter_frame_max_quantizer(ratio_, rate_control(ratio_, width_, height_).max_quantizer);
  if (cfg.rc_max_quantizer == ctx_.config.enc->rc_max_quantizer) return;
  if (auto err = vpx_codec_enc_config_set(&ctx_, &cfg); err != VPX_CODEC_OK) {
    NV_WARN(kVpxcodecModule, "the later frames' quantizer ceiling was refused: {}", failed_call(err));
  }
}

Result<jqb::VideoFrame> VpxEncoder::refresh_frame(const codec::EncoderInput& input, int64_t ms) {
  if (!coarse_changes(vp9_, width_, height_) || !keyed_ || force_key_) return encode_frame(input, ms);
  const uint64_t pixels = uint64_t(width_) * height_;
  // Refined whole at the quality's finest, a detailed 4K picture wrote its
  // 120 MB of tokens again, the coarse change's saving gone at the third
  // refresh. A band's blocks are coded again; the others are kept as the
  // viewer has them, which for a still picture is what they show.
  const uint32_t bands = uint32_t((pixels + kCoarseChangeAbovePixels - 1) / kCoarseChangeAbovePixels);
  const uint32_t mb_rows = (height_ + 15) / 16, mb_cols = (width_ + 15) / 16;
  const uint32_t band_rows = (mb_rows + bands - 1) / bands;
  const uint32_t first = std::min(mb_rows, refresh_band_++ % bands * band_rows);
  const uint32_t end = std::min(mb_rows, first + band_rows);
  std::vector<uint8_t> map(size_t(mb_rows) * mb_cols, 0);
  std::fill(map.begin() + ptrdiff_t(size_t(first) * mb_cols), map.begin() + ptrdiff_t(size_t(end) * mb_cols), 1);
  auto set_map = [&](uint8_t* active) {
    vpx_active_map_t m{active, mb_rows, mb_cols};
    std::shared_lock using_libvpx(libvpx_memory());
    return vpx_codec_control_(&ctx_, VP8E_SET_ACTIVEMAP, &m);
  };
  if (auto err = set_map(map.data()); err != VPX_CODEC_OK) {
    NV_WARN(kVpxcodecModule, "the refresh's band was refused, the whole picture is refined: {}", failed_call(err));
    return encode_frame(input, ms);
  }
  auto frame = encode_frame(input, ms);
  if (auto err = set_map(nullptr); err != VPX_CODEC_OK) {
    // Its next frames would code the band alone and lose the rest of a
    // change: the encoder is to be replaced.
    NV_WARN(kVpxcodecModule, "the refresh's band could not be cleared: {}", failed_call(err));
    return vexo_common::need_switch();
  }
  (void)drop_tokens();
  return frame;
}

void VpxEncoder::set_change_floor(bool coarse) {
  if (coarse == coarse_floor_) return;
  vpx_codec_enc_cfg_t cfg = *ctx_.config.enc;
  const RateControl rc = rate_control(ratio_, width_, height_);
  cfg.rc_min_quantizer = coarse ? rc.max_quantizer : rc.min_quantizer;
  if (auto err = vpx_codec_enc_config_set(&ctx_, &cfg); err != VPX_CODEC_OK) {
    NV_WARN(kVpxcodecModule, "the quantizer floor of a changed picture was refused: {}", failed_call(err));
    return;
  }
  coarse_floor_ = coarse;
}

vexo_common::Status VpxEncoder::set_quality(float ratio) {
  std::shared_lock using_libvpx(libvpx_memory());
  vpx_codec_enc_cfg_t cfg = *ctx_.config.enc;
  const RateControl rc = rate_control(ratio, width_, height_);
  ratio_ = ratio;
  cfg.rc_min_quantizer = rc.min_quantizer;
  cfg.rc_max_quantizer = keyed_ ? codec::inter_frame_max_quantizer(ratio, rc.max_quantizer) : rc.max_quantizer;
  cfg.rc_target_bitrate = rc.target_bitrate;
  if (auto err = vpx_codec_enc_config_set(&ctx_, &cfg); err != VPX_CODEC_OK) return vexo_common::Err(failed_call(err));
  coarse_floor_ = false;  // the next frame sets its floor again
  if (const int speed = vp9_speed(ratio); vp9_ && speed != speed_) {
    if (auto err = vpx_codec_control_(&ctx_, VP8E_SET_CPUUSED, speed); err != VPX_CODEC_OK) {
      return vexo_common::Err(failed_call(err));
    }
    speed_ = speed;
  }
  if (const int lf = vp9_loop_filter(ratio); vp9_ && lf != loop_filter_) {
    if (auto err = vpx_codec_control_(&ctx_, VP9E_SET_DISABLE_LOOPFILTER, lf); err != VPX_CODEC_OK) {
      return vexo_common::Err(failed_call(err));
    }
    loop_filter_ = lf;
  }
  return {};
}

uint32_t VpxEncoder::bitrate() const { return ctx_.config.enc->rc_target_bitrate; }

}  // namespace scrap::vpxcodec
