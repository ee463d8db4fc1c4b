// VP8/VP9 through libvpx: rate control, layout, round trips and the client
// decoder set.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "scrap/common/vpxcodec.h"
#include "scrap/common/zero_fill.h"
#include "peak_memory.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "vexo_common/clock.h"

namespace {

using namespace scrap::codec;
using scrap::vpxcodec::base_bitrate;
using scrap::vpxcodec::rate_control;
using scrap::vpxcodec::VpxEncoder;

TEST(VpxRateControl, QualityRatioAndBaseBitrate) {
  struct Q {
    float q;
    uint32_t min_q, max_q;
  };
  for (const Q& c : std::vector<Q>{{0.1f, 34, 55}, {0.3f, 31, 53}, {0.5f, 27, 51}, {0.67f, 24, 50},
                                   {1.0f, 18, 47}, {1.5f, 9, 42}, {2.0f, 0, 37}, {3.0f, 0, 37}}) {
    auto rc = rate_control(c.q, 1920, 1080);
    EXPECT_EQ(rc.min_quantizer, c.min_q) << c.q;
    EXPECT_EQ(rc.max_quantizer, c.max_q) << c.q;
  }
  EXPECT_EQ(rate_control(0.67f, 1920, 1080).target_bitrate, 1388u);
  EXPECT_EQ(rate_control(3.0f, 1920, 1080).target_bitrate, 6219u);
  EXPECT_EQ(rate_control(-1.0f, 1920, 1080).target_bitrate, 0u);
  EXPECT_EQ(rate_control(NAN, 1920, 1080).min_quantizer, 36u);

  struct B {
    uint32_t w, h, kbps;
  };
  for (const B& c : std::vector<B>{{1920, 1080, 2073}, {1280, 800, 1074}, {2560, 1600, 3333}, {5120, 2880, 8889},
                                   {720, 480, 450}, {100, 100, 13}}) {
    EXPECT_EQ(base_bitrate(c.w, c.h), c.kbps) << c.w << "x" << c.h;
  }
  // 393600 pixels lie exactly between the 640x480 and 800x600 rows: the smaller row
  EXPECT_EQ(base_bitrate(393600, 1), 513u);
}

// The key frame keeps the ratio's quantizer range; the frames after it may
// go up to 63 below a ratio of 1 (a busy screen holds its frame rate), and
// keep the ratio's ceiling from 1 on, also when the ratio changes later.
TEST(VpxEncoder, TheFramesAfterTheKeyFrameMayGoCoarserBelowARatioOfOne) {
  struct Case {
    VpxCodec codec;
    float ratio, later;
    uint32_t key_max, after_max, later_max;
  };
  for (const Case c : {Case{VpxCodec::VP9, 0.67f, 0.5f, 50, 63, 63}, Case{VpxCodec::VP8, 0.67f, 1.5f, 50, 63, 42},
                       Case{VpxCodec::VP9, 1.5f, 0.67f, 42, 42, 63}}) {
    SCOPED_TRACE(std::string(c.codec == VpxCodec::VP9 ? "VP9" : "VP8") + " at " + std::to_string(c.ratio));
    auto enc = VpxEncoder::create(VpxEncoderConfig{640, 480, c.ratio, c.codec, std::nullopt}, false);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ((*enc)->active_config().rc_max_quantizer, c.key_max);
    ASSERT_TRUE((*enc)->set_quality(c.ratio));
    EXPECT_EQ((*enc)->active_config().rc_max_quantizer, c.key_max) << "no key frame yet";
    std::vector<uint8_t> yuv(640 * 480 * 2, 128);
    auto key = (*enc)->encode_frame(std::span<const uint8_t>(yuv), 0);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(scrap::codec::inter_frame_max_quantizer(c.ratio, c.key_max) == c.after_max);
    EXPECT_EQ((*enc)->active_config().rc_max_quantizer, c.after_max);
    ASSERT_TRUE((*enc)->set_quality(c.later));
    EXPECT_EQ((*enc)->active_config().rc_max_quantizer, c.later_max);
    auto next = (*enc)->encode_frame(std::span<const uint8_t>(yuv), 40);
    ASSERT_TRUE(next) << next.error();
  }
}

TEST(VpxEncoder, ConfigurationLayoutAndQuality) {
  auto enc = VpxEncoder::create(VpxEncoderConfig{1920, 1080, 0.67f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_TRUE(enc) << enc.error();
  const auto& cfg = (*enc)->active_config();
  EXPECT_EQ(cfg.rc_min_quantizer, 24u);
  EXPECT_EQ(cfg.rc_max_quantizer, 50u);
  EXPECT_EQ(cfg.rc_dropframe_thresh, 0u) << "a frame is never dropped to hold the bitrate";
  EXPECT_EQ((*enc)->bitrate(), 1388u);
  EXPECT_EQ(cfg.kf_mode, VPX_KF_DISABLED);
  EXPECT_EQ(cfg.rc_end_usage, VPX_CBR);
  EXPECT_EQ(cfg.g_lag_in_frames, 0u) << "no look-ahead: frames are sent as they are encoded";
  EXPECT_EQ((*enc)->speed(), 9) << "the fastest real-time speed at every ratio";
  // The loop filter is off below a ratio of 1 and back on from 1, also when
  // the ratio changes on the running encoder.
  EXPECT_EQ((*enc)->loop_filter(), 2);
  ASSERT_TRUE((*enc)->set_quality(1.5f));
  EXPECT_EQ((*enc)->active_config().rc_min_quantizer, 9u);
  EXPECT_EQ((*enc)->active_config().rc_max_quantizer, 42u);
  EXPECT_EQ((*enc)->bitrate(), 3109u);
  EXPECT_EQ((*enc)->loop_filter(), 0);
  ASSERT_TRUE((*enc)->set_quality(10.0f));
  EXPECT_EQ((*enc)->speed(), 9);
  ASSERT_TRUE((*enc)->set_quality(0.5f));
  EXPECT_EQ((*enc)->loop_filter(), 2);
  std::vector<uint8_t> yuv(size_t(cfg.g_w) * 2 * cfg.g_h, 128);
  EXPECT_TRUE((*enc)->encode_frame(std::span<const uint8_t>(yuv), 0)) << "encodes after the changes";

  auto kf = VpxEncoder::create(VpxEncoderConfig{640, 480, 1.0f, VpxCodec::VP8, 240u}, false);
  ASSERT_TRUE(kf);
  EXPECT_EQ((*kf)->active_config().kf_min_dist, 0u);
  EXPECT_EQ((*kf)->active_config().kf_max_dist, 240u);
  EXPECT_EQ((*kf)->active_config().kf_mode, VPX_KF_AUTO);
  EXPECT_EQ((*kf)->active_config().g_lag_in_frames, 0u);

  auto odd = VpxEncoder::create(VpxEncoderConfig{1366, 768, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_TRUE(odd);
  YuvFormat y = (*odd)->yuv_format();
  EXPECT_EQ(y.pixfmt, PixelFormat::I420);
  EXPECT_EQ(y.w, 1366u);
  EXPECT_EQ(y.h, 768u);
  EXPECT_EQ(y.stride, (std::vector<size_t>{1408, 704, 704, 1408}));
  EXPECT_EQ(y.u, 1081344u);
  EXPECT_EQ(y.v, 1351680u);

  auto i444 = VpxEncoder::create(VpxEncoderConfig{100, 50, 1.0f, VpxCodec::VP9, std::nullopt}, true);
  ASSERT_TRUE(i444);
  EXPECT_EQ((*i444)->active_config().g_profile, 1u);
  y = (*i444)->yuv_format();
  EXPECT_EQ(y.pixfmt, PixelFormat::I444);
  EXPECT_EQ(y.stride, (std::vector<size_t>{128, 128, 128, 128}));
  EXPECT_EQ(y.u, 50u * 128);
  EXPECT_EQ(y.v, 100u * 128);

  EXPECT_EQ(VpxEncoder::create(AomEncoderConfig{1, 1, 1.0f, std::nullopt}, false).error(), "encoder type mismatch");
}

// The encoder threads, read back from the running encoder's configuration:
// VP9 takes every usable core (at most kVp9Threads, and no more than its
// four tile columns at 1080p) whatever the load, so that an encoder made at
// a busy moment (the host's start, a build ahead) is as fast as one made
// later; VP8 (whose rows spin while they wait for each other) no more than
// the codec count and only free ones, down to one on cores the load fills.
// The cores' counters stand still here, so the free cores are the load's
// (each encoder is made more than the free-core answer's 2 s after the
// last).
TEST(VpxEncoder, EncoderThreadsByCodecAndLoad) {
  testsupport::TempDir dir;
  struct Restore {
    ~Restore() { set_host_probe(HostProbe{}); }
  } restore;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  testsupport::write_file(dir / "stat", "cpu0 10 0 10 100 0 0 0 0 0 0\n");
  struct Case {
    const char* load;
    bool vp9;
  };
  for (const Case c : {Case{"0.00 0.00 0.00 1/1 1", true}, Case{"0.00 0.00 0.00 1/1 1", false},
                       Case{"999.00 999.00 999.00 1/1 1", true}, Case{"999.00 999.00 999.00 1/1 1", false}}) {
    SCOPED_TRACE(std::string(c.vp9 ? "VP9, load " : "VP8, load ") + c.load);
    testsupport::write_file(dir / "loadavg", c.load);
    HostProbe probe;
    probe.loadavg = dir / "loadavg";
    probe.stat = dir / "stat";
    probe.clock = clock;
    set_host_probe(probe);
    clock->advance(std::chrono::seconds(3));
    const bool idle = c.load[0] == '0';
    const uint32_t codec_threads = codec_thread_num(64);
    auto enc = VpxEncoder::create(
        VpxEncoderConfig{1920, 1080, 1.0f, c.vp9 ? VpxCodec::VP9 : VpxCodec::VP8, std::nullopt}, false);
    ASSERT_TRUE(enc) << enc.error();
    const uint32_t expect = c.vp9 ? std::min({usable_cores(), kVp9Threads, 4u})
                                  : (idle ? std::min(usable_cores(), codec_threads) : 1u);
    EXPECT_EQ((*enc)->active_config().g_threads, expect);
    if (c.vp9) {
      EXPECT_EQ((*enc)->speed(), 9);
    }
  }
}

TEST(VpxEncoder, RefusesShortOrForeignInput) {
  auto enc = Encoder::create(VpxEncoderConfig{100, 60, 1.0f, VpxCodec::VP8, std::nullopt}, false);
  ASSERT_TRUE(enc);
  std::vector<uint8_t> buf(100 * 60 * 3 / 2 - 1);
  EXPECT_EQ(enc->encode_frame(std::span<const uint8_t>(buf), 0).error(), "len not enough");
  // Meets the minimum but not the 64-byte aligned rows libvpx reads.
  buf.resize(100 * 60 * 3 / 2);
  auto r = enc->encode_frame(std::span<const uint8_t>(buf), 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("len not enough"), std::string::npos);
  EXPECT_EQ(enc->encode_frame(TextureFrame{}, 0).error(), "not pixelfbuffer frame");
  // A zero-sized display never reaches libvpx.
  for (auto [w, h] : {std::pair{0u, 60u}, std::pair{100u, 0u}})
    EXPECT_FALSE(Encoder::create(VpxEncoderConfig{w, h, 1.0f, VpxCodec::VP9, std::nullopt}, false));
}

using scene::psnr_rgb;

size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// libvpx's zero fills as plain memsets, for the cases of the release of its
// zeroed pages, which serves where the fills cannot be hooked (see
// keep_codec_zero_fills_unbacked).
class PlainZeroFills {
 public:
  PlainZeroFills() { scrap::vpxcodec::set_codec_zero_fills_unbacked(false); }
  ~PlainZeroFills() { scrap::vpxcodec::set_codec_zero_fills_unbacked(true); }
  PlainZeroFills(const PlainZeroFills&) = delete;
  PlainZeroFills& operator=(const PlainZeroFills&) = delete;
};

// A BGRA picture through an encoder and a decoder: the PSNR of what came out
// against it (and the frame's bytes), or nothing (with the failure added)
// where a step failed or no picture came out.
class PictureRoundTrip {
 public:
  explicit PictureRoundTrip(CodecFormat format) : dec_(format) {
    rgb_.fmt = ImageFormat::ARGB;
    rgb_.align = 64;
  }
  struct Sent {
    size_t bytes = 0;
    double psnr = 0;
  };
  // As a change, or (`refresh`) as the still picture's refresh.
  template <class Enc>
  std::optional<Sent> send(Enc& enc, const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, int64_t ms,
                           bool refresh = false) {
    scrap::PixelBuffer pb{bgra.data(), bgra.size(), w, h, {size_t(w) * 4}, scrap::Pixfmt::BGRA};
    auto len = scrap::convert::convert_to_yuv(pb, enc.yuv_format(), yuv_, mid_);
    if (!len) return fail(len.error());
    const std::span<const uint8_t> in(yuv_.data(), *len);
    auto frame = refresh ? enc.refresh_frame(in, ms) : enc.encode_frame(in, ms);
    if (!frame) return fail(frame.error());
    auto got = dec_.decode_video_frame(*frame, rgb_, nullptr);
    if (!got || !*got) return fail("no picture decoded at " + std::to_string(ms) + " ms");
    return Sent{size_t(frame->ByteSizeLong()), psnr_rgb(bgra, rgb_.raw, rgb_.stride(), int(w), int(h))};
  }
  template <class Enc>
  std::optional<double> psnr(Enc& enc, const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, int64_t ms) {
    auto sent = send(enc, bgra, w, h, ms);
    return sent ? std::optional<double>(sent->psnr) : std::nullopt;
  }

 private:
  std::nullopt_t fail(const std::string& why) {
    ADD_FAILURE() << why;
    return std::nullopt;
  }
  Decoder dec_;
  RgbImage rgb_;
  std::vector<uint8_t> yuv_, mid_;
};

// The release of libvpx's freshly zeroed buffers drops only whole zero pages
// of new blocks laid out as libvpx's aligned allocations (the allocator's
// address in the word before the aligned buffer): a block without that mark
// keeps its pages, a block with data keeps its data, and nothing reads
// differently afterwards.
TEST(VpxEncoder, ZeroedPageReleaseDropsOnlyZeroPagesOfLibvpxBlocks) {
  if (!scrap::vpxcodec::zeroed_mapping_release_available()) GTEST_SKIP() << "not in sanitizer builds";
  using scrap::vpxcodec::anonymous_mappings;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Above the allocator's largest threshold: each block gets a mapping of its own.
  const size_t len = size_t(40) << 20;
  struct Block {
    bool marked;  // laid out as libvpx's aligned allocation (alignment 32)
    int fill;     // the byte written over the middle half of the block
  };
  struct Row {
    std::vector<Block> blocks;
    std::vector<bool> dropped;  // per block: its zero pages went back to the system
  };
  const std::vector<Row> rows = {
      {{{true, 0}, {false, 0}}, {true, false}},  // a zeroed libvpx buffer next to another zeroed buffer
      {{{true, 5}}, {true}},                     // partly written: only the zero pages go
      {{{false, 5}}, {false}},
  };
  auto resident_pages = [&](const unsigned char* p, size_t n) {
    const auto start = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + n - start + page - 1) / page;
    std::vector<unsigned char> vec(pages);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(start), pages * page, vec.data()), 0);
    size_t count = 0;
    for (unsigned char v : vec) count += v & 1;
    return count;
  };
  for (const auto& row : rows) {
    const auto before = anonymous_mappings();
    std::vector<unsigned char*> made;
    for (const Block& b : row.blocks) {
      auto* p = static_cast<unsigned char*>(std::malloc(len));
      std::memset(p, 0, len);
      std::memset(p + len / 4, b.fill, len / 2);
      if (b.marked) {
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + sizeof(size_t) + 31) & ~uintptr_t(31);
        reinterpret_cast<size_t*>(aligned)[-1] = reinterpret_cast<uintptr_t>(p);
      }
      made.push_back(p);
    }
    // A range listed as new that another thread unmapped before the scan
    // (an arena trimmed, a stack freed) is passed over, not read.
    auto listed = anonymous_mappings();
    const size_t gone_len = len + (size_t(2) << 20);
    void* gone = mmap(nullptr, gone_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    listed.emplace(reinterpret_cast<uintptr_t>(gone), reinterpret_cast<uintptr_t>(gone) + gone_len);
    munmap(gone, gone_len);
    const size_t released = scrap::vpxcodec::release_zeroed_pages(before, listed);
    size_t expected = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
      const Block& b = row.blocks[i];
      unsigned char* p = made[i];
      const size_t zero_pages = (b.fill == 0 ? len : len / 2) / page;
      if (row.dropped[i]) expected += zero_pages;
      // Zero pages dropped read as zeros again; the written half stays resident.
      EXPECT_EQ(resident_pages(p, len) < zero_pages / 2, row.dropped[i] && b.fill == 0) << "block " << i;
      if (b.fill != 0) {
        EXPECT_GE(resident_pages(p + len / 4, len / 2), len / 2 / page - 1) << "block " << i;
      }
      bool same = true;
      for (size_t k = sizeof(size_t) * 8; k < len && same; ++k) {
        const unsigned char want = (k >= len / 4 && k < len / 4 + len / 2) ? static_cast<unsigned char>(b.fill) : 0;
        same = p[k] == want;
      }
      EXPECT_TRUE(same) << "block " << i << " changed";
      std::free(p);
    }
    // About the zero pages of the marked blocks (their first pages stay).
    EXPECT_GE(released, (expected - std::min(expected, 8 * row.blocks.size())) * page);
    EXPECT_LE(released, expected * page);
  }
}

// A 1080p VP9 encoder does not keep its zeroed worst-case buffers resident
// (libvpx zeroes about 113 MB at creation, 100 MB of them a token buffer; the
// round trips below show the encoder still works).
TEST(VpxEncoder, CreationLeavesItsZeroedBuffersUnresident) {
  const PlainZeroFills plain;
  if (!scrap::vpxcodec::zeroed_mapping_release_available()) GTEST_SKIP() << "not in sanitizer builds";
  const size_t token_bytes = scrap::vpxcodec::vp9_token_buffer_bytes(1920, 1080);
  EXPECT_EQ(token_bytes, 100792320u);
  const size_t before = resident_bytes();
  auto enc = Encoder::create(VpxEncoderConfig{1920, 1080, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_TRUE(enc) << enc.error();
  const size_t grown = resident_bytes() - std::min(before, resident_bytes());
  // The rest of what libvpx zeroes at creation (about 13 MB more) goes back
  // too: a fresh encoder keeps about 9 MB, where it kept about 22.
  EXPECT_LT(grown, size_t(14) << 20) << "resident growth of the creation: " << (grown >> 20) << " MB";
}

// The codecs' zero fills leave a fresh page of private anonymous memory
// unwritten (it reads as zeros), and write every other byte as memset
// does: pages with content, the partial pages at either end, and memory of a
// file or a shared mapping, whose pages hold the file's content even where
// this mapping has none of them resident.
TEST(ZeroFill, LeavesOnlyFreshPrivatePagesUnwritten) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 64;
  const size_t len = kPages * page;
  enum class Kind { Anonymous, SharedFile, PrivateFile };
  const struct {
    const char* name;
    Kind kind;
  } rows[] = {{"private anonymous", Kind::Anonymous},
              {"a file's shared mapping", Kind::SharedFile},
              {"a file's private mapping", Kind::PrivateFile}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = -1;
    uint8_t* written = nullptr;  // where the pattern is written (the file's other mapping)
    uint8_t* filled = nullptr;
    if (row.kind == Kind::Anonymous) {
      filled = static_cast<uint8_t*>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      ASSERT_NE(filled, MAP_FAILED);
      written = filled;
    } else {
      fd = memfd_create("zero-fill", MFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, off_t(len)), 0);
      written = static_cast<uint8_t*>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      ASSERT_NE(written, MAP_FAILED);
    }
    // Every third page holds a pattern, the rest were never written.
    for (size_t i = 0; i < kPages; i += 3) std::memset(written + i * page, 0xa5, page);
    std::memset(written, 0x5a, 100);
    std::memset(written + len - 100, 0x5a, 100);
    if (row.kind != Kind::Anonymous) {
      // A mapping of its own, none of whose pages are resident in it yet.
      filled = static_cast<uint8_t*>(mmap(nullptr, len, PROT_READ | PROT_WRITE,
                                          row.kind == Kind::SharedFile ? MAP_SHARED : MAP_PRIVATE, fd, 0));
      ASSERT_NE(filled, MAP_FAILED);
    }
    // From 10 bytes into the first page to 10 bytes short of the end.
    EXPECT_EQ(scrap::vpxcodec::zero_fill_leaving_unbacked(filled + 10, len - 20), filled + 10);
    if (row.kind == Kind::Anonymous) {
      // Looked at before the bytes are read: a read maps a page.
      std::vector<unsigned char> in_core(kPages);
      ASSERT_EQ(mincore(filled, len, in_core.data()), 0);
      size_t resident = 0;
      for (unsigned char v : in_core) resident += v & 1;
      // The written pages (22, the last among them) stay resident, the 42 others not.
      EXPECT_EQ(resident, 22u);
    }
    for (size_t i = 10; i < len - 10; ++i) {
      ASSERT_EQ(filled[i], 0) << "byte " << i;
    }
    for (size_t i : {size_t(0), size_t(9), len - 10, len - 1}) EXPECT_EQ(filled[i], 0x5a) << "byte " << i;
    if (row.kind == Kind::SharedFile) {
      EXPECT_EQ(written[page * 3], 0) << "the file itself holds zeros";
    }
    if (written != filled) munmap(written, len);
    munmap(filled, len);
    if (fd >= 0) close(fd);
  }
}

// A child forked from a process that has looked at its page map gets its
// own pages filled: the map the parent opened tells the parent's pages, in
// which a page the child wrote may hold nothing.
TEST(ZeroFill, AForkedChildWritesItsOwnPages) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE)), len = 64 * page;
  std::vector<uint8_t> warm(len);
  scrap::vpxcodec::zero_fill_leaving_unbacked(warm.data(), warm.size());  // the parent's map is open
  auto* p = static_cast<uint8_t*>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);  // none of its pages resident in the parent
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::memset(p, 0xa5, len);
    scrap::vpxcodec::zero_fill_leaving_unbacked(p, len);
    _exit(std::all_of(p, p + len, [](uint8_t b) { return b == 0; }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's pages kept what it wrote";
  munmap(p, len);
}

// A 1080p VP9 encoder's creation and first frames write zeros over none of
// libvpx's worst-case buffers: the process's peak stays well under the
// 100 MB token buffer above where it was, where with plain zero fills the
// creation alone goes past it (a host's peak was its steady memory and
// that).
TEST(VpxEncoder, ACreationAndItsFirstFramesLeaveTheWorstCaseBuffersUntouched) {
  if (!scrap::vpxcodec::keep_codec_zero_fills_unbacked()) GTEST_SKIP() << "no hook of the codecs' zero fills here";
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // large blocks freshly mapped, as the host has them
  constexpr uint32_t W = 1920, H = 1080;
  const size_t tokens = scrap::vpxcodec::vp9_token_buffer_bytes(W, H);
  // The pictures, converted before the peak is measured.
  std::vector<std::vector<uint8_t>> pictures;
  size_t len = 0;
  {
    auto layout = Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
    ASSERT_TRUE(layout) << layout.error();
    std::vector<uint8_t> mid;
    for (int t = 0; t < 3; ++t) {
      auto scene = scene::desktop(int(W), int(H), t);
      scrap::PixelBuffer pb{scene.data(), scene.size(), W, H, {size_t(W) * 4}, scrap::Pixfmt::BGRA};
      pictures.emplace_back();
      auto converted = scrap::convert::convert_to_yuv(pb, layout->yuv_format(), pictures.back(), mid);
      ASSERT_TRUE(converted) << converted.error();
      len = *converted;
    }
  }
  // The peak over the resident size before, in MiB.
  auto peak_of_a_session_start = [&](bool unbacked) {
    scrap::vpxcodec::set_codec_zero_fills_unbacked(unbacked);
    malloc_trim(0);
    const size_t before = testsupport::memory_mib("VmRSS");
    testsupport::reset_peak_memory();
    {
      auto enc = Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
      EXPECT_TRUE(enc) << enc.error();
      for (int t = 0; enc && t < 3; ++t) {
        auto frame = enc->encode_frame(std::span<const uint8_t>(pictures[size_t(t)].data(), len), t * 33);
        EXPECT_TRUE(frame && frame->vp9s().frames_size() == 1) << "frame " << t;
      }
    }
    scrap::vpxcodec::set_codec_zero_fills_unbacked(true);
    const size_t peak = testsupport::memory_mib("VmHWM");
    return peak - std::min(peak, before);
  };
  const size_t plain = peak_of_a_session_start(false), unbacked = peak_of_a_session_start(true);
  // At quality 1 on a detailed desktop about 62 MB (what the key frame's
  // tokens and the frame buffers take) against 116.
  const size_t tokens_mib = tokens >> 20;
  EXPECT_GT(plain, tokens_mib) << "plain zero fills: " << plain << " MB";
  EXPECT_LT(unbacked, tokens_mib / 4 * 3) << "peak over the start: " << unbacked << " MB, with plain zero fills "
                                          << plain << " MB";
}

// Encoders made (and their zeroed pages given back) while another encoder
// runs: the running one's pictures stay right, although its own new buffers
// (made at its first frames) lie in the ranges each creation looks through.
// libaom's allocations carry the same address word as libvpx's: an AV1
// encoder made afresh every four frames (new buffers, written at once) runs
// beside the VP9 creations too.
TEST(VpxEncoder, CreationsNextToARunningEncoderLeaveItsPicturesIntact) {
  constexpr uint32_t W = 1280, H = 720;
  // Large blocks get mappings of their own, as in a fresh process (the
  // allocator otherwise raises this bound after the first large block is
  // freed, and the codecs' buffers then come from its arenas).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  struct Row {
    const char* name;
    CodecFormat format;
    int recreate_every;  // 0: one encoder for the whole run
  };
  for (const Row& row : {Row{"VP9", CodecFormat::VP9, 0}, Row{"AV1", CodecFormat::AV1, 4}}) {
    SCOPED_TRACE(row.name);
    auto make = [&]() -> vexo_common::Result<Encoder> {
      if (row.format == CodecFormat::AV1) return Encoder::create(AomEncoderConfig{W, H, 1.0f, std::nullopt}, false);
      return Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
    };
    auto enc = make();
    ASSERT_TRUE(enc) << enc.error();
    std::optional<Decoder> dec;
    dec.emplace(row.format);
    ASSERT_TRUE(dec->valid());
    std::atomic<bool> done{false};
    std::atomic<int> made{0};
    std::thread creator([&] {
      while (!done) {
        auto other = Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
        if (other) ++made;
      }
    });
    RgbImage rgb;
    rgb.fmt = ImageFormat::ARGB;
    rgb.align = 64;
    std::vector<uint8_t> yuv, mid;
    for (int t = 0; t < 40 && !HasFailure(); ++t) {
      if (row.recreate_every && t > 0 && t % row.recreate_every == 0) {
        enc = make();
        ASSERT_TRUE(enc) << enc.error();
        dec.emplace(row.format);  // a fresh stream starts with a key frame
      }
      auto picture = scene::desktop(int(W), int(H), t);
      scrap::PixelBuffer pb{picture.data(), picture.size(), W, H, {size_t(W) * 4}, scrap::Pixfmt::BGRA};
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
      ASSERT_TRUE(len) << len.error();
      auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), t * 33);
      if (!frame && frame.is(vexo_common::ErrorKind::NoValidFrame)) continue;  // dropped by the rate control
      ASSERT_TRUE(frame) << frame.error();
      jqb::Chroma chroma = jqb::I420;
      auto got = dec->decode_video_frame(*frame, rgb, &chroma);
      ASSERT_TRUE(got) << "frame " << t << ": " << got.error();
      if (*got) {
        EXPECT_GT(psnr_rgb(picture, rgb.raw, rgb.stride(), int(W), int(H)), 30.0) << "frame " << t;
      }
    }
    done = true;
    creator.join();
    EXPECT_GT(made.load(), 0);
  }
}

// A codec call that holds the calls' lock shared until end(): libvpx kept
// busy without a break.
class CallWithoutEnd {
 public:
  explicit CallWithoutEnd(scrap::vpxcodec::CodecMemoryLock& lock)
      : thread_([this, &lock] {
          std::shared_lock lk(lock);
          holding_ = true;
          while (!done_) std::this_thread::yield();
        }) {
    while (!holding_) std::this_thread::yield();
  }
  ~CallWithoutEnd() { end(); }
  void end() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> holding_{false}, done_{false};
  std::thread thread_;
};

// The codec calls' lock lets a waiting release in before new calls, even
// where calls overlap without a break (two encoders' frames, each taking the
// lock before the other lets go), and a call that finds a release waiting
// behind a call that does not end goes on beside that call.
TEST(CodecCallsLock, AWaitingReleaseGetsInBetweenOverlappingCallsAndHoldsNoCallUp) {
  scrap::vpxcodec::CodecMemoryLock lock;
  {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    auto call = [&] {
      while (!stop) {
        std::shared_lock lk(lock);
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    };
    std::thread a(call), b(call);
    while (calls < 20) std::this_thread::yield();
    // Reader-preferring, the two calls left the lock no break for any wait.
    const bool got = lock.try_lock_for(std::chrono::seconds(5));
    if (got) lock.unlock();
    stop = true;
    a.join();
    b.join();
    EXPECT_TRUE(got) << "the release never got in between the calls";
  }
  CallWithoutEnd endless(lock);
  std::atomic<bool> release_over{false};
  std::thread release([&] {
    if (lock.try_lock_for(std::chrono::seconds(20))) lock.unlock();
    release_over = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the release is waiting by now, or soon
  {
    std::shared_lock lk(lock);
    EXPECT_FALSE(release_over) << "the call waited for the release's whole wait";
  }
  endless.end();
  release.join();
}

// An encoder made while libvpx is kept busy without a break (here: another
// thread holds the calls' lock all along) is still made: the release of its
// zeroed pages gives up instead of waiting for a break that never comes. What
// it left goes back when the encoder's owner asks again once libvpx is free
// (asked while it is still busy, it gives up again).
TEST(VpxEncoder, CreationWhileLibvpxIsKeptBusyIsNotHeldUpAndGivesItsBuffersBackLater) {
  const PlainZeroFills plain;
  CallWithoutEnd busy(scrap::vpxcodec::libvpx_memory());
  const bool releases = scrap::vpxcodec::zeroed_mapping_release_available();
  const size_t before = resident_bytes();
  auto enc = VpxEncoder::create(VpxEncoderConfig{1920, 1080, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  const bool still_busy_release = enc && (*enc)->release_unused_memory();
  const size_t grown_while_busy = resident_bytes() - std::min(before, resident_bytes());
  busy.end();
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_TRUE((*enc)->release_unused_memory());
  if (!releases) return;  // sanitizer builds release nothing
  EXPECT_FALSE(still_busy_release);
  // The token buffer (about 100 MB) stayed resident while libvpx was busy.
  EXPECT_GT(grown_while_busy, size_t(50) << 20);
  const size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, size_t(14) << 20) << "resident growth once released: " << (grown >> 20) << " MB";
}

// What the release at creation left while libvpx was kept busy goes back
// once libvpx is free without the owner asking: a session's encoder made
// beside the start-up speed test kept its whole token buffer (about 100 MB
// at 1080p, 380 MB at 4K) as long as it lived.
TEST(VpxEncoder, AnEncoderMadeWhileLibvpxIsBusyGivesItsBuffersBackByItself) {
  const PlainZeroFills plain;
  if (!scrap::vpxcodec::zeroed_mapping_release_available()) GTEST_SKIP() << "not in sanitizer builds";
  CallWithoutEnd busy(scrap::vpxcodec::libvpx_memory());
  const size_t before = resident_bytes();
  auto enc = Encoder::create(VpxEncoderConfig{1920, 1080, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  const size_t grown_while_busy = resident_bytes() - std::min(before, resident_bytes());
  busy.end();
  ASSERT_TRUE(enc) << enc.error();
  ASSERT_GT(grown_while_busy, size_t(50) << 20) << "the token buffer stays resident while libvpx is busy";
  const auto grown = [&] { return resident_bytes() - std::min(before, resident_bytes()); };
  EXPECT_TRUE(testsupport::wait_until([&] { return grown() < (size_t(14) << 20); }, std::chrono::seconds(30)))
      << "resident growth: " << (grown() >> 20) << " MB";
}

// A VP9 encoder warmed up (a spare built ahead) gives back, a moment later,
// what its throwaway frame set up and left zeroed: frame buffers that
// real-time coding never fills (some 20 MB at 1080p). The stream it then
// encodes is whole.
TEST(VpxEncoder, AWarmedUpEncoderGivesBackTheBuffersItsFirstFrameLeftZeroed) {
  const PlainZeroFills plain;
  if (!scrap::vpxcodec::zeroed_mapping_release_available()) GTEST_SKIP() << "not in sanitizer builds";
  // Large blocks freshly mapped, as the host has them.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  malloc_trim(0);
  constexpr uint32_t W = 1920, H = 1080;
  auto enc = Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_TRUE(enc) << enc.error();
  const auto mapped = [] {
    size_t bytes = 0;
    for (const auto& [start, end] : scrap::vpxcodec::anonymous_mappings()) bytes += end - start;
    return bytes;
  };
  const size_t mapped_before = mapped();
  ASSERT_TRUE(enc->warm_up());
  const size_t warm = resident_bytes();
  // Buffers the allocator serves from what earlier cases of this process
  // freed into its arenas are no blocks of their own, which is all the
  // release looks at (the host maps every large block afresh).
  if (mapped() < mapped_before + (size_t(20) << 20)) GTEST_SKIP() << "the first frame's buffers came from the arenas";
  const auto given_back = [&] { return warm - std::min(warm, resident_bytes()); };
  EXPECT_TRUE(testsupport::wait_until([&] { return given_back() > (size_t(8) << 20); }, std::chrono::seconds(30)))
      << "given back after the warm-up: " << (given_back() >> 20) << " MB";
  PictureRoundTrip trip(CodecFormat::VP9);
  for (int t = 0; t < 4; ++t) {
    const auto psnr = trip.psnr(*enc, scene::desktop(int(W), int(H), t), W, H, t * 33);
    ASSERT_TRUE(psnr) << "frame " << t;
    EXPECT_GT(*psnr, 30.0) << "frame " << t;
  }
}

// A detailed key frame fills the token buffer of a session's VP9 encoder far
// beyond what the frames after it write; a moment later those pages go back (at 1080p
// some 25 MB of a busy screen's key frame), and the frames encoded after
// that, each writing its tokens afresh, decode as before.
TEST(VpxEncoder, TheTokensOfAKeyFrameGoBackAndTheStreamStaysWhole) {
  if (!scrap::vpxcodec::zeroed_mapping_release_available()) GTEST_SKIP() << "not in sanitizer builds";
  constexpr uint32_t W = 1920, H = 1080;
  auto made = VpxEncoder::create(VpxEncoderConfig{W, H, 2.0f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_TRUE(made) << made.error();
  VpxEncoder* enc = made.value().get();
  enc->release_unused_memory_later();
  PictureRoundTrip trip(CodecFormat::VP9);
  std::minstd_rand rng(7);
  std::vector<double> psnr;
  auto round_trip = [&](int t) {
    // A page of text with a square of noise: a key frame of many tokens.
    auto scene = scene::desktop(int(W), int(H), t);
    for (uint32_t y = 200; y < 700; ++y)
      for (uint32_t x = 300; x < 1200; ++x) scene[(size_t(y) * W + x) * 4 + (x + y) % 3] = uint8_t(rng());
    if (auto got = trip.psnr(*enc, scene, W, H, t * 33)) psnr.push_back(*got);
  };
  round_trip(0);
  ASSERT_GT(enc->resident_token_bytes(), size_t(8) << 20) << "the key frame's tokens";
  EXPECT_TRUE(testsupport::wait_until([&] { return enc->resident_token_bytes() < (size_t(1) << 20); },
                                      std::chrono::seconds(30)))
      << "tokens still resident: " << (enc->resident_token_bytes() >> 20) << " MB";
  for (int t = 1; t < 6; ++t) round_trip(t);
  ASSERT_EQ(psnr.size(), 6u);
  // The noise keeps every frame near the key frame's quality; a frame whose
  // tokens were lost would decode as something else.
  for (size_t i = 1; i < psnr.size(); ++i) EXPECT_GT(psnr[i], psnr[0] - 3.0) << "frame " << i;
}

// A change of most of a 4K picture after a still screen is coded at the
// quality's coarsest quantizer, and its refreshes refine it a band of rows at
// a time, their tokens given back after each: coded at its finest, a detailed
// texture wrote some 120 MB of tokens, resident for the encoder's life, in a
// frame of 1 MB, and so did the refresh that refined it whole. A change of a
// smaller part is coded at the quality's own floor as before.
TEST(VpxEncoder, AChangeOfMostOfALargePictureIsCodedCoarseAndRefinedInBands) {
  constexpr uint32_t W = 3840, H = 2160;
  auto made = VpxEncoder::create(VpxEncoderConfig{W, H, 0.67f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_TRUE(made) << made.error();
  VpxEncoder* enc = made.value().get();
  // Colour waves under fine noise: detail in every block, little to predict.
  std::minstd_rand rng(3);
  std::vector<uint8_t> busy(size_t(W) * H * 4, 255);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = busy.data() + (size_t(y) * W + x) * 4;
      const int n = int(rng() % 21) - 10;
      p[0] = uint8_t(std::clamp(128 + int(100 * std::sin(x / 53.0)) + n, 0, 255));
      p[1] = uint8_t(std::clamp(128 + int(100 * std::sin(y / 41.0 + x / 131.0)) + n, 0, 255));
      p[2] = uint8_t(std::clamp(128 + int(100 * std::sin((x + 2 * y) / 71.0)) + n, 0, 255));
    }
  }
  const std::vector<uint8_t> grey(busy.size(), 128);
  // A third of the rows busy, the rest grey.
  std::vector<uint8_t> third = grey;
  std::copy_n(busy.begin(), third.size() / 3, third.begin());
  PictureRoundTrip trip(CodecFormat::VP9);
  using Sent = PictureRoundTrip::Sent;
  int64_t ms = 0;
  // Frames `gap` ms apart (a still screen sends none, so the rate control
  // sees the picture after it as this long after the last), as a change or
  // as the still picture's refresh.
  auto encode = [&](const std::vector<uint8_t>& bgra, int gap = 33, bool refresh = false) -> Sent {
    return trip.send(*enc, bgra, W, H, ms += gap, refresh).value_or(Sent{});
  };
  // A second of a still screen refreshed: the rate control's buffer fills.
  for (int t = 0; t < 30; ++t) encode(grey);
  const bool pages = scrap::vpxcodec::zeroed_mapping_release_available();
  const size_t tokens_before = enc->resident_token_bytes();
  const auto tokens = [&] { return (enc->resident_token_bytes() - std::min(enc->resident_token_bytes(), tokens_before)) >> 20; };
  const Sent whole = encode(busy);
  EXPECT_EQ(enc->active_config().rc_min_quantizer, rate_control(0.67f, W, H).max_quantizer);
  if (pages) {
    EXPECT_LT(tokens(), 32u) << "the change's tokens";
  }
  EXPECT_LT(whole.bytes, size_t(400) << 10);
  // The still screen's refreshes, 100 ms apart after half a second: each
  // band's tokens go back, and the detail comes.
  Sent refreshed = whole;
  for (int r = 0; r < 8; ++r) {
    refreshed = encode(busy, r == 0 ? 500 : 100, true);
    EXPECT_EQ(enc->active_config().rc_min_quantizer, rate_control(0.67f, W, H).min_quantizer);
    if (pages) {
      EXPECT_LT(tokens(), 8u) << "refresh " << r;
    }
  }
  EXPECT_GT(refreshed.psnr, whole.psnr + 2.0) << "the coarse frame " << whole.psnr << " dB";
  for (int t = 0; t < 3; ++t) encode(grey);
  // A third of the picture changed: coded at the quality's own floor, finer
  // for its area than the whole change was (a third more bytes and up).
  const Sent part = encode(third, 1000);
  EXPECT_EQ(enc->active_config().rc_min_quantizer, rate_control(0.67f, W, H).min_quantizer);
  EXPECT_GT(part.bytes * 3, whole.bytes * 5 / 4) << "a third's change: " << part.bytes << " bytes, the whole's " << whole.bytes;
}

// A VP9 encoder's threads are no more than the tile columns it codes, and
// those are what its key frames carry (the count the threads are cut to is
// libvpx's own at each width). After the tests of the encoder's memory,
// which count what a fresh process maps: its encoders up to 4K, freed, leave
// the allocator memory to reuse in a run of the whole program.
TEST(VpxEncoder, Vp9ThreadsNoMoreThanTheTileColumnsItCodes) {
  using scrap::vpxcodec::vp9_encoder_tile_columns;
  for (const auto& [width, columns] : std::vector<std::pair<uint32_t, uint32_t>>{
           {320, 1}, {640, 2}, {1280, 4}, {1920, 4}, {3840, 8}}) {
    const uint32_t height = width * 9 / 16;
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    EXPECT_EQ(vp9_encoder_tile_columns(width), columns);
    auto enc = VpxEncoder::create(VpxEncoderConfig{width, height, 1.0f, VpxCodec::VP9, std::nullopt}, false);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ((*enc)->active_config().g_threads, std::min({usable_cores(), kVp9Threads, columns}));
    std::vector<uint8_t> yuv(size_t(width) * height * 3 / 2, 128);
    auto key = (*enc)->encode_frame(std::span<const uint8_t>(yuv), 0);
    ASSERT_TRUE(key) << key.error();
    ASSERT_EQ(key->vp9s().frames_size(), 1);
    const std::string& data = key->vp9s().frames(0).data();
    EXPECT_EQ(scrap::vpxcodec::vp9_tile_columns(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())),
              std::optional<uint32_t>(columns));
  }
}

struct RoundTrip {
  VpxCodec codec;
  uint32_t w, h;
};

// Captured BGRA -> encoder layout -> packets -> decoder -> ARGB picture.
TEST(VpxRoundTrip, DesktopSceneDecodesClose) {
  for (const RoundTrip& c : std::vector<RoundTrip>{{VpxCodec::VP9, 1920, 1080},
                                                   {VpxCodec::VP8, 1920, 1080},
                                                   {VpxCodec::VP9, 1366, 768},
                                                   {VpxCodec::VP8, 1921, 1081}}) {
    const bool vp9 = c.codec == VpxCodec::VP9;
    SCOPED_TRACE(std::string(vp9 ? "VP9 " : "VP8 ") + std::to_string(c.w) + "x" + std::to_string(c.h));
    auto enc = Encoder::create(VpxEncoderConfig{c.w, c.h, 1.0f, c.codec, std::nullopt}, false);
    ASSERT_TRUE(enc) << enc.error();
    Decoder dec(vp9 ? CodecFormat::VP9 : CodecFormat::VP8);
    ASSERT_TRUE(dec.valid());
    RgbImage rgb;
    rgb.fmt = ImageFormat::ARGB;
    rgb.align = 64;
    std::vector<uint8_t> yuv, mid;
    for (int t = 0; t < 4; ++t) {
      auto scene = scene::desktop(int(c.w), int(c.h), t);
      scrap::PixelBuffer pb{scene.data(), scene.size(), c.w, c.h, {size_t(c.w) * 4}, scrap::Pixfmt::BGRA};
      const YuvFormat layout = enc->yuv_format();
      auto len = scrap::convert::convert_to_yuv(pb, layout, yuv, mid);
      ASSERT_TRUE(len) << len.error();
      auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), t * 33);
      ASSERT_TRUE(frame) << frame.error();
      ASSERT_EQ(frame->union_case(), vp9 ? jqb::VideoFrame::kVp9S : jqb::VideoFrame::kVp8S);
      const auto& frames = vp9 ? frame->vp9s() : frame->vp8s();
      ASSERT_GE(frames.frames_size(), 1);
      EXPECT_EQ(frames.frames(0).key(), t == 0);
      EXPECT_EQ(frames.frames(0).pts(), t * 33);

      jqb::Chroma chroma = jqb::I444;
      auto got = dec.decode_video_frame(*frame, rgb, &chroma);
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(*got);
      EXPECT_EQ(chroma, jqb::I420);
      ASSERT_EQ(rgb.w, c.w);
      ASSERT_EQ(rgb.h, c.h);
      EXPECT_EQ(rgb.raw.size(), rgb.stride() * c.h);
      const double rgb_psnr = psnr_rgb(scene, rgb.raw, rgb.stride(), int(c.w), int(c.h));
      EXPECT_GT(rgb_psnr, 35.0) << "frame " << t;
      if (t == 0) std::printf("%s %ux%u: key frame %d bytes, PSNR %.2f dB\n", vp9 ? "VP9" : "VP8", c.w, c.h,
                              int(frames.frames(0).data().size()), rgb_psnr);
    }
  }
}

// A screen flipped between black and white at the default ratio (the
// latency scene of the glass-to-glass bench): each flip is one picture of a
// single colour, coded in about a kilobyte instead of the 34-42 KB VP9's
// block by block change from the last picture cost (VP8's and AV1's inter
// frames take a few hundred bytes), and shown in that colour. The still screen's
// refreshes of the same picture stay small inter frames, and a busy picture
// after the flips is an inter frame as before.
TEST(SoftwareEncoders, AScreenFlippedToOneColourCostsAFractionOfAFrame) {
  constexpr uint32_t W = 1920, H = 1080;
  struct Case {
    CodecFormat codec;
    bool i444;
  };
  for (const auto [codec, i444] : {Case{CodecFormat::VP9, false}, Case{CodecFormat::VP9, true},
                                   Case{CodecFormat::VP8, false}, Case{CodecFormat::AV1, false}}) {
    SCOPED_TRACE(std::string(codec_format_name(codec)) + (i444 ? " 4:4:4" : ""));
    const EncoderConfig config = codec == CodecFormat::AV1
                                     ? EncoderConfig(AomEncoderConfig{W, H, 0.67f, std::nullopt})
                                     : EncoderConfig(VpxEncoderConfig{
                                           W, H, 0.67f, codec == CodecFormat::VP9 ? VpxCodec::VP9 : VpxCodec::VP8,
                                           std::nullopt});
    auto enc = Encoder::create(config, i444);
    ASSERT_TRUE(enc) << enc.error();
    Decoder dec(codec);
    ASSERT_TRUE(dec.valid());
    RgbImage rgb;
    rgb.fmt = ImageFormat::ARGB;
    rgb.align = 64;
    std::vector<uint8_t> yuv, mid;
    int64_t ms = 0;
    // Encodes a BGRA picture, decodes it; the frame's bytes and whether it is a key frame.
    auto send = [&](const std::vector<uint8_t>& bgra, bool* key) -> size_t {
      scrap::PixelBuffer pb{bgra.data(), bgra.size(), W, H, {size_t(W) * 4}, scrap::Pixfmt::BGRA};
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
      EXPECT_TRUE(len) << len.error();
      auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), len ? *len : 0), ms);
      EXPECT_TRUE(frame) << frame.error();
      if (!frame) return 0;
      const auto& frames = codec == CodecFormat::VP9 ? frame->vp9s()
                           : codec == CodecFormat::VP8 ? frame->vp8s()
                                                       : frame->av1s();
      size_t bytes = 0;
      *key = false;
      for (const auto& f : frames.frames()) {
        bytes += f.data().size();
        *key = *key || f.key();
      }
      jqb::Chroma chroma = jqb::I444;
      auto got = dec.decode_video_frame(*frame, rgb, &chroma);
      EXPECT_TRUE(got && *got) << (got ? "no picture" : got.error());
      return bytes;
    };
    bool key = false;
    auto desktop = scene::desktop(int(W), int(H), 0);
    send(desktop, &key);
    ASSERT_TRUE(key);
    for (int flip = 0; flip < 6; ++flip) {
      SCOPED_TRACE("flip " + std::to_string(flip));
      const uint8_t level = flip % 2 ? 0 : 255;
      const std::vector<uint8_t> solid(size_t(W) * H * 4, level);
      ms += 400;
      const size_t bytes = send(solid, &key);
      if (flip == 0) {
        std::printf("%s%s: a flip to one colour %zu bytes\n", codec_format_name(codec), i444 ? " 4:4:4" : "", bytes);
      }
      EXPECT_LT(bytes, 4000u);
      EXPECT_GT(psnr_rgb(solid, rgb.raw, rgb.stride(), int(W), int(H)), 40.0);
      for (int refresh = 0; refresh < 2; ++refresh) {
        ms += 100;
        EXPECT_LT(send(solid, &key), 1000u) << "refresh " << refresh;
        EXPECT_FALSE(key) << "refresh " << refresh;
      }
    }
    ms += 400;
    desktop = scene::desktop(int(W), int(H), 1);
    send(desktop, &key);
    EXPECT_FALSE(key);
    EXPECT_GT(psnr_rgb(desktop, rgb.raw, rgb.stride(), int(W), int(H)), 30.0);
  }
}

// A page (next to a sidebar) scrolling by 48 rows a frame at 60 frames per second and a high
// custom quality (ratio 10): the scrolled picture is found in the previous
// one, so every frame fits the bitrate and none is dropped, and the viewer's
// picture stays close to the page.
TEST(VpxRoundTrip, ScrollingPageKeepsEveryFrame) {
  constexpr uint32_t W = 1920, H = 1080;
  constexpr int kFrames = 120;
  auto enc = Encoder::create(VpxEncoderConfig{W, H, 10.0f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_TRUE(enc) << enc.error();
  Decoder dec(CodecFormat::VP9);
  ASSERT_TRUE(dec.valid());
  RgbImage rgb;
  rgb.fmt = ImageFormat::ARGB;
  rgb.align = 64;
  const auto page = scene::desktop(int(W), int(H), 0);
  std::vector<uint8_t> shown(page.size()), yuv, mid;
  int sent = 0;
  double worst_psnr = 100;
  for (int t = 0; t < kFrames; ++t) {
    // The page scrolls; a sidebar on the right stays.
    const size_t row = size_t(W) * 4, page_w = size_t(W - 400) * 4, off = size_t(t) * 48 % H;
    for (size_t y = 0; y < H; ++y) {
      std::memcpy(shown.data() + y * row, page.data() + (y + off) % H * row, page_w);
      std::memcpy(shown.data() + y * row + page_w, page.data() + y * row + page_w, row - page_w);
    }
    scrap::PixelBuffer pb{shown.data(), shown.size(), W, H, {row}, scrap::Pixfmt::BGRA};
    auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
    ASSERT_TRUE(len) << len.error();
    auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), t * 16);
    if (!frame) {
      EXPECT_TRUE(frame.is(vexo_common::ErrorKind::NoValidFrame)) << frame.error();
      continue;
    }
    ++sent;
    auto got = dec.decode_video_frame(*frame, rgb, nullptr);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    worst_psnr = std::min(worst_psnr, psnr_rgb(shown, rgb.raw, rgb.stride(), int(W), int(H)));
  }
  EXPECT_EQ(sent, kFrames);
  std::printf("sent %d of %d frames\n", sent, kFrames);
  EXPECT_GT(worst_psnr, 30.0);
}

// A screen that turns into moving noise at the default (balanced) ratio:
// no bitrate of the quality range carries it, and still every codec hands
// out every frame (over the bitrate, not fewer), and a still desktop after
// it comes back close to the screen.
TEST(SoftwareEncoders, BusyScreenAtTheBalancedRatioKeepsEveryFrame) {
  constexpr uint32_t W = 640, H = 480;
  constexpr int kFrames = 45, kStill = 15;
  for (const auto& [name, config] : std::vector<std::pair<const char*, EncoderConfig>>{
           {"VP8", VpxEncoderConfig{W, H, 0.67f, VpxCodec::VP8, std::nullopt}},
           {"VP9", VpxEncoderConfig{W, H, 0.67f, VpxCodec::VP9, std::nullopt}},
           {"AV1", AomEncoderConfig{W, H, 0.67f, std::nullopt}}}) {
    SCOPED_TRACE(name);
    auto enc = Encoder::create(config, false);
    ASSERT_TRUE(enc) << enc.error();
    Decoder dec(encoder_config_format(config));
    ASSERT_TRUE(dec.valid());
    RgbImage rgb;
    rgb.fmt = ImageFormat::ARGB;
    auto shown = scene::desktop(int(W), int(H), 0);
    std::vector<uint8_t> yuv, mid;
    uint32_t seed = 7;
    int sent = 0;
    for (int t = 0; t < kFrames + kStill; ++t) {
      // Ever more of the screen is new noise; then a desktop stays still.
      if (t < kFrames) {
        const size_t rows = std::min<size_t>(H, size_t(t + 1) * 24);
        for (size_t i = 0; i < rows * W * 4; ++i) {
          seed = seed * 1103515245u + 12345u;
          shown[i] = uint8_t(seed >> 24);
        }
      } else if (t == kFrames) {
        shown = scene::desktop(int(W), int(H), 1);
      }
      scrap::PixelBuffer pb{shown.data(), shown.size(), W, H, {size_t(W) * 4}, scrap::Pixfmt::BGRA};
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
      ASSERT_TRUE(len) << len.error();
      auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), t * 33);
      ASSERT_TRUE(frame) << "frame " << t << ": " << frame.error();
      ++sent;
      auto got = dec.decode_video_frame(*frame, rgb, nullptr);
      ASSERT_TRUE(got) << got.error();
    }
    EXPECT_EQ(sent, kFrames + kStill);
    // The coarse quantizers of the noise do not stay: the still desktop
    // after it comes back close.
    EXPECT_GT(psnr_rgb(shown, rgb.raw, rgb.stride(), int(W), int(H)), 25.0);
  }
}

TEST(VpxRoundTrip, FourFourFourRoundTrip) {
  auto enc = Encoder::create(VpxEncoderConfig{320, 200, 1.0f, VpxCodec::VP9, std::nullopt}, true);
  ASSERT_TRUE(enc);
  auto scene = scene::desktop(320, 200, 0);
  scrap::PixelBuffer pb{scene.data(), scene.size(), 320, 200, {320 * 4}, scrap::Pixfmt::BGRA};
  std::vector<uint8_t> yuv, mid;
  auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
  ASSERT_TRUE(len) << len.error();
  auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), 0);
  ASSERT_TRUE(frame) << frame.error();
  Decoder dec(CodecFormat::VP9);
  RgbImage rgb;
  rgb.fmt = ImageFormat::ABGR;
  jqb::Chroma chroma = jqb::I420;
  auto got = dec.decode_video_frame(*frame, rgb, &chroma);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(chroma, jqb::I444);
  // ABGR in libyuv's naming is R, G, B, A in memory.
  std::vector<uint8_t> back(scene.size());
  libyuv::ABGRToARGB(rgb.raw.data(), int(rgb.stride()), back.data(), 320 * 4, 320, 200);
  EXPECT_GT(psnr_rgb(scene, back, 320 * 4, 320, 200), 35.0);

  // Raw has no 4:4:4 conversion: the picture is sized but left unconverted.
  Decoder dec2(CodecFormat::VP9);
  RgbImage raw;
  raw.fmt = ImageFormat::Raw;
  auto r = dec2.decode_video_frame(*frame, raw, &chroma);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(raw.raw.size(), 320u * 3 * 200);
}

TEST(DecoderSet, SupportedDecodings) {
  auto d = Decoder::supported_decodings(std::nullopt, {});
  EXPECT_EQ(d.ability_vp8(), 1);
  EXPECT_EQ(d.ability_vp9(), 1);
  EXPECT_EQ(d.ability_av1(), 1);
  EXPECT_EQ(d.prefer(), jqb::SupportedDecoding::Auto);
  EXPECT_EQ(d.prefer_chroma(), jqb::I420);
  EXPECT_TRUE(d.i444().vp9());
  EXPECT_TRUE(d.i444().av1());
  EXPECT_FALSE(d.i444().vp8());

  struct Case {
    std::string pref, i444;
    jqb::SupportedDecoding::PreferCodec prefer;
    jqb::Chroma chroma;
  };
  for (const Case& c : std::vector<Case>{{"vp8", "Y", jqb::SupportedDecoding::VP8, jqb::I444},
                                         {"vp9", "y", jqb::SupportedDecoding::VP9, jqb::I420},
                                         {"h265", "", jqb::SupportedDecoding::H265, jqb::I420},
                                         {"av1", "", jqb::SupportedDecoding::AV1, jqb::I420},
                                         {"AV1", "N", jqb::SupportedDecoding::Auto, jqb::I420},
                                         {"", "Y", jqb::SupportedDecoding::Auto, jqb::I444}}) {
    auto s = Decoder::supported_decodings(PeerCodecOptions{c.pref, c.i444}, {});
    EXPECT_EQ(s.prefer(), c.prefer) << c.pref;
    EXPECT_EQ(s.prefer_chroma(), c.chroma) << c.i444;
  }
  auto ex = Decoder::supported_decodings(std::nullopt,
                                        {CodecFormat::VP9, CodecFormat::H265, CodecFormat::AV1, CodecFormat::Unknown});
  EXPECT_EQ(ex.ability_vp9(), 0);
  EXPECT_EQ(ex.ability_av1(), 0);
  EXPECT_EQ(ex.ability_h265(), 0);
  EXPECT_EQ(ex.ability_vp8(), 1);
  EXPECT_EQ(ex.ability_h264(), 1);  // FFmpeg's software decoder, with or without a probe
}

TEST(DecoderSet, RefusalsAndEmptyFrames) {
  RgbImage rgb;
  rgb.raw = {1, 2, 3};
  jqb::Chroma chroma = jqb::I420;
  Decoder unknown(CodecFormat::Unknown);
  EXPECT_FALSE(unknown.valid());
  jqb::VideoFrame vp9;
  vp9.mutable_vp9s()->add_frames()->set_data("x");
  EXPECT_EQ(unknown.decode_video_frame(vp9, rgb, &chroma).error(), "vp9 decoder not available");

  Decoder vp8(CodecFormat::VP8);
  ASSERT_TRUE(vp8.valid());
  EXPECT_EQ(vp8.decode_video_frame(vp9, rgb, &chroma).error(), "vp9 decoder not available");
  jqb::VideoFrame other;
  other.mutable_rgb();
  EXPECT_EQ(vp8.decode_video_frame(other, rgb, &chroma).error(), "unsupported video frame type!");
  other.mutable_h264s();
  EXPECT_EQ(vp8.decode_video_frame(other, rgb, &chroma).error(), "don't support h264!");
  auto none = vp8.decode_video_frame(jqb::VideoFrame{}, rgb, &chroma);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(rgb.raw, (std::vector<uint8_t>{1, 2, 3}));

  // Garbage from a peer is an error, never a crash.
  jqb::VideoFrame junk;
  junk.mutable_vp8s()->add_frames()->set_data(std::string(100, '\x5a'));
  EXPECT_FALSE(vp8.decode_video_frame(junk, rgb, &chroma));
}

// The process's minor page faults so far: pages it touched for the first time.
long minor_page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A VP9 decoder warmed up ahead of its stream (at the stream's size, at
// another size, 4:4:4 after a 4:2:0 warm-up) gives the stream's pictures
// byte for byte as a decoder made with the first frame does. At the
// stream's size the first frame's decode no longer sets up libvpx's
// per-size buffers: fewer page faults than a cold decoder's.
TEST(DecoderSet, AVp9DecoderWarmedUpAheadDecodesTheStreamAsAColdOne) {
  // Large blocks always freshly mapped, so that a decode's page faults are
  // those of what it sets up, not of what an earlier test left in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  struct Case {
    uint32_t w, h, warm_w, warm_h;
    bool i444;
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, 1920, 1080, false},
                                         {1366, 768, 1366, 768, false},
                                         {17, 9, 17, 9, false},
                                         {1920, 1080, 1280, 720, false},
                                         {1280, 720, 1280, 720, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " warmed at " + std::to_string(c.warm_w) + "x" +
                 std::to_string(c.warm_h) + (c.i444 ? " 4:4:4" : ""));
    auto enc = Encoder::create(VpxEncoderConfig{c.w, c.h, 1.0f, VpxCodec::VP9, std::nullopt}, c.i444);
    ASSERT_TRUE(enc) << enc.error();
    std::vector<jqb::VideoFrame> stream;
    std::vector<uint8_t> yuv, mid;
    for (int t = 0; t < 3; ++t) {
      auto scene = scene::desktop(int(c.w), int(c.h), t);
      scrap::PixelBuffer pb{scene.data(), scene.size(), c.w, c.h, {size_t(c.w) * 4}, scrap::Pixfmt::BGRA};
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
      ASSERT_TRUE(len) << len.error();
      auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), t * 33);
      ASSERT_TRUE(frame) << frame.error();
      stream.push_back(std::move(*frame));
    }
    auto ready = Decoder::warmed_vp9(c.warm_w, c.warm_h);
    ASSERT_TRUE(ready);
    Decoder warm(CodecFormat::VP9, std::move(ready));
    Decoder cold(CodecFormat::VP9);
    ASSERT_TRUE(warm.valid() && cold.valid());
    RgbImage a, b;
    a.fmt = b.fmt = ImageFormat::ABGR;
    a.align = b.align = 64;
    // The pictures' store is made ahead, as the client does.
    a.w = b.w = c.w;
    a.h = b.h = c.h;
    a.raw.assign(a.stride() * c.h, 0);
    b.raw.assign(b.stride() * c.h, 0);
    long warm_faults = 0, cold_faults = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
      const long before_warm = minor_page_faults();
      auto got_a = warm.decode_video_frame(stream[i], a, nullptr);
      const long before_cold = minor_page_faults();
      auto got_b = cold.decode_video_frame(stream[i], b, nullptr);
      if (i == 0) {
        warm_faults = before_cold - before_warm;
        cold_faults = minor_page_faults() - before_cold;
      }
      ASSERT_TRUE(got_a && *got_a) << "frame " << i;
      ASSERT_TRUE(got_b && *got_b) << "frame " << i;
      ASSERT_EQ(a.w, c.w);
      ASSERT_EQ(a.h, c.h);
      EXPECT_TRUE(a.raw == b.raw) << "frame " << i;
    }
    if (c.w == 1920 && c.warm_w == 1920) {
      std::printf("first 1080p frame: %ld page faults warmed up, %ld cold\n", warm_faults, cold_faults);
      EXPECT_LT(warm_faults, cold_faults);
    }
  }
}

// Whether our decoder's 4:2:0 picture is byte for byte a plain libvpx
// decoder's, `w` x `h`.
bool same_picture(const YuvPicture& pic, const vpx_image_t& want, uint32_t w, uint32_t h) {
  for (int p = 0; p < 3; ++p) {
    const uint32_t rows = p ? (h + 1) / 2 : h, bytes = p ? (w + 1) / 2 : w;
    for (uint32_t y = 0; y < rows; ++y) {
      if (std::memcmp(pic.planes[p] + ptrdiff_t(y) * pic.strides[p], want.planes[p] + ptrdiff_t(y) * want.stride[p],
                      bytes) != 0) {
        return false;
      }
    }
  }
  return true;
}

// A decoder gives the zeroed pages of libvpx's buffers back once its stream
// runs: its pictures before and after are byte for byte those of a plain
// libvpx decoder of the same stream, for a VP9 decoder warmed up ahead (as
// the client makes it) and a VP8 one, with the picture changing all along.
TEST(VpxDecoder, PicturesStayThoseOfAPlainDecoderAcrossTheRelease) {
  constexpr uint32_t W = 640, H = 360;
  constexpr int kFrames = 45;  // well past the release
  for (const VpxCodec codec : {VpxCodec::VP9, VpxCodec::VP8}) {
    const bool vp9 = codec == VpxCodec::VP9;
    SCOPED_TRACE(vp9 ? "VP9" : "VP8");
    auto enc = Encoder::create(VpxEncoderConfig{W, H, 1.0f, codec, std::nullopt}, false);
    ASSERT_TRUE(enc) << enc.error();
    std::unique_ptr<scrap::vpxcodec::VpxDecoder> ours;
    if (vp9) {
      ours = Decoder::warmed_vp9(W, H);
    } else if (auto made = scrap::vpxcodec::VpxDecoder::create(codec)) {
      ours = std::move(made.value());
    }
    ASSERT_TRUE(ours);
    vpx_codec_ctx_t plain{};
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = scrap::codec::vpx_decoder_threads(vp9);
    ASSERT_EQ(vpx_codec_dec_init(&plain, vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), &cfg, 0), VPX_CODEC_OK);
    if (vp9) vpx_codec_control_(&plain, VP9D_SET_ROW_MT, 1);
    std::vector<uint8_t> yuv, mid;
    int compared = 0;
    for (int t = 0; t < kFrames; ++t) {
      auto scene = scene::desktop(int(W), int(H), t);
      scrap::PixelBuffer pb{scene.data(), scene.size(), W, H, {size_t(W) * 4}, scrap::Pixfmt::BGRA};
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
      ASSERT_TRUE(len) << len.error();
      auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), t * 33);
      ASSERT_TRUE(frame) << frame.error();
      const auto& frames = vp9 ? frame->vp9s() : frame->vp8s();
      auto got = ours->decode(frames.frames());
      ASSERT_TRUE(got) << got.error();
      vpx_image_t* want = nullptr;
      for (const auto& f : frames.frames()) {
        ASSERT_EQ(vpx_codec_decode(&plain, reinterpret_cast<const uint8_t*>(f.data().data()),
                                   unsigned(f.data().size()), nullptr, 0),
                  VPX_CODEC_OK);
        vpx_codec_iter_t it = nullptr;
        while (vpx_image_t* img = vpx_codec_get_frame(&plain, &it)) want = img;
      }
      ASSERT_EQ(got->has_value(), want != nullptr) << "frame " << t;
      if (!want) continue;
      const YuvPicture& pic = **got;
      ASSERT_EQ(pic.width, W);
      ASSERT_EQ(pic.height, H);
      EXPECT_TRUE(same_picture(pic, *want, W, H)) << "frame " << t;
      ++compared;
    }
    EXPECT_GT(compared, kFrames - 5);
    vpx_codec_destroy(&plain);
  }
}

// A VP9 stream as another encoder may make it: libvpx directly, at 1080p,
// in 2^`log2_columns` tile columns, with segmentation (cyclic refresh) and,
// when asked, error resilience; `frames` frames of the desktop scene.
std::vector<std::vector<uint8_t>> vp9_stream(int log2_columns, bool resilient, int frames) {
  constexpr uint32_t W = 1920, H = 1080;
  auto cfg = scrap::vpxcodec::encoder_cfg(true, W, H, 1.0f, 4);
  EXPECT_TRUE(cfg);
  if (!cfg) return {};
  cfg->g_error_resilient = resilient ? VPX_ERROR_RESILIENT_DEFAULT : 0;
  vpx_codec_ctx_t enc{};
  EXPECT_EQ(vpx_codec_enc_init(&enc, vpx_codec_vp9_cx(), &*cfg, 0), VPX_CODEC_OK);
  vpx_codec_control_(&enc, VP8E_SET_CPUUSED, 9);
  vpx_codec_control_(&enc, VP9E_SET_TILE_COLUMNS, log2_columns);
  vpx_codec_control_(&enc, VP9E_SET_AQ_MODE, 3);
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> i420(size_t(W) * H * 3 / 2);
  for (int t = 0; t < frames; ++t) {
    const auto scene = scene::desktop(int(W), int(H), t);
    libyuv::ARGBToI420(scene.data(), int(W) * 4, i420.data(), int(W), i420.data() + W * H, int(W / 2),
                       i420.data() + W * H * 5 / 4, int(W / 2), int(W), int(H));
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, W, H, 1, i420.data());
    EXPECT_EQ(vpx_codec_encode(&enc, &img, t * 33, 1, 0, VPX_DL_REALTIME), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&enc, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
      out.emplace_back(b, b + p->data.frame.sz);
    }
  }
  vpx_codec_destroy(&enc);
  return out;
}

// The tile columns are read from a key frame's header, whatever else it
// signals (segmentation, loop filter deltas, error resilience); an inter
// frame, a header cut short and bytes that are not VP9 give nothing.
TEST(Vp9Header, TileColumnsOfAKeyFrame) {
  using scrap::vpxcodec::vp9_tile_columns;
  for (const bool resilient : {false, true}) {
    for (const int log2 : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(1 << log2) + " column(s)" + (resilient ? ", error resilient" : ""));
      const auto stream = vp9_stream(log2, resilient, 2);
      ASSERT_EQ(stream.size(), 2u);
      EXPECT_EQ(vp9_tile_columns(stream[0]), std::optional<uint32_t>(1u << log2));
      EXPECT_EQ(vp9_tile_columns(stream[1]), std::nullopt);
      EXPECT_EQ(vp9_tile_columns(std::span(stream[0]).first(8)), std::nullopt);
    }
  }
  const std::vector<uint8_t> zeros(64, 0), ones(64, 0xff);
  EXPECT_EQ(vp9_tile_columns(zeros), std::nullopt);
  EXPECT_EQ(vp9_tile_columns(ones), std::nullopt);
  EXPECT_EQ(vp9_tile_columns({}), std::nullopt);
  // A peer's bytes after a key frame's first ones: read within them, and a
  // count the widths allow (at most 256 columns, of 4 superblocks at a width
  // of 65,536) or nothing.
  std::minstd_rand rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bytes(size_t(rng() % 40));
    for (auto& b : bytes) b = uint8_t(rng());
    if (!bytes.empty()) bytes[0] = uint8_t(0x80 | (bytes[0] & 0x30));  // marker, profile, a key frame
    if (bytes.size() > 4) bytes[1] = 0x49, bytes[2] = 0x83, bytes[3] = 0x42;
    const auto columns = vp9_tile_columns(bytes);
    if (columns) {
      EXPECT_TRUE(*columns <= 256 && (*columns & (*columns - 1)) == 0) << *columns;
    }
  }
}

// The viewer's decoder decodes a stream of four tile columns by tiles
// alone, and one of a single column by rows in parallel as well (made again
// at its key frame, where it has the threads for it); the pictures are
// those of a plain libvpx decoder either way.
TEST(VpxDecoder, RowsInParallelOnlyForAStreamOfFewTileColumns) {
  const unsigned threads = scrap::codec::vpx_decoder_threads(true);
  for (const int log2 : {2, 0}) {
    SCOPED_TRACE(std::to_string(1 << log2) + " column(s) on " + std::to_string(threads) + " thread(s)");
    auto made = scrap::vpxcodec::VpxDecoder::create(VpxCodec::VP9);
    ASSERT_TRUE(made) << made.error();
    auto& ours = *made.value();
    vpx_codec_ctx_t plain{};
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = threads;
    ASSERT_EQ(vpx_codec_dec_init(&plain, vpx_codec_vp9_dx(), &cfg, 0), VPX_CODEC_OK);
    const auto stream = vp9_stream(log2, false, 4);
    ASSERT_EQ(stream.size(), 4u);
    for (size_t t = 0; t < stream.size(); ++t) {
      google::protobuf::RepeatedPtrField<jqb::EncodedVideoFrame> frames;
      frames.Add()->set_data(std::string(stream[t].begin(), stream[t].end()));
      auto got = ours.decode(frames);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(vpx_codec_decode(&plain, stream[t].data(), unsigned(stream[t].size()), nullptr, 0), VPX_CODEC_OK);
      vpx_image_t* want = nullptr;
      vpx_codec_iter_t it = nullptr;
      while (vpx_image_t* img = vpx_codec_get_frame(&plain, &it)) want = img;
      ASSERT_TRUE(want && got->has_value()) << "frame " << t;
      EXPECT_TRUE(same_picture(**got, *want, 1920, 1080)) << "frame " << t;
    }
    EXPECT_EQ(ours.rows_in_parallel(), log2 == 0 && threads > 1);
    vpx_codec_destroy(&plain);
  }
}

// A VP9 encoder warmed up with a throwaway frame (as a spare built ahead
// is) gives the session the stream a fresh encoder would: its first frame is
// a key frame of the picture with a fresh one's quality, the frames keep the
// session's timestamps, and nothing of the throwaway frame reaches the
// decoder. Its first frame no longer sets up what libvpx makes at its first
// frame: far fewer page faults than a fresh encoder's. VP8 gains nothing from
// it and is not warmed up, nor is an encoder that has encoded.
TEST(VpxEncoder, AWarmedUpEncoderStartsTheStreamAsAFreshOneDoes) {
  // Large blocks always freshly mapped, as the host has them, so that the
  // first frame's page faults are those of what libvpx sets up.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  constexpr uint32_t W = 1920, H = 1080;
  struct Stream {
    long first_faults = 0;
    std::vector<double> psnr;
  };
  auto stream = [&](VpxCodec codec, bool warm) {
    Stream out;
    // What earlier encoders left in the allocator's free lists would serve
    // the first frame without a fault.
    malloc_trim(0);
    auto enc = Encoder::create(VpxEncoderConfig{W, H, 0.67f, codec, std::nullopt}, false);
    EXPECT_TRUE(enc) << enc.error();
    if (!enc) return out;
    if (warm) {
      EXPECT_EQ(enc->warm_up(), codec == VpxCodec::VP9);
    }
    const bool vp9 = codec == VpxCodec::VP9;
    Decoder dec(vp9 ? CodecFormat::VP9 : CodecFormat::VP8);
    RgbImage rgb;
    rgb.fmt = ImageFormat::ARGB;
    rgb.align = 64;
    std::vector<uint8_t> yuv, mid;
    for (int t = 0; t < 3; ++t) {
      auto scene = scene::desktop(int(W), int(H), t);
      scrap::PixelBuffer pb{scene.data(), scene.size(), W, H, {size_t(W) * 4}, scrap::Pixfmt::BGRA};
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
      EXPECT_TRUE(len) << len.error();
      if (!len) return out;
      const long before = minor_page_faults();
      auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), t * 33);
      if (t == 0) out.first_faults = minor_page_faults() - before;
      EXPECT_TRUE(frame) << frame.error();
      if (!frame) return out;
      const auto& frames = vp9 ? frame->vp9s() : frame->vp8s();
      EXPECT_EQ(frames.frames_size(), 1) << "frame " << t;
      if (frames.frames_size() < 1) return out;
      EXPECT_EQ(frames.frames(0).key(), t == 0) << "frame " << t;
      EXPECT_EQ(frames.frames(0).pts(), t * 33);
      auto got = dec.decode_video_frame(*frame, rgb, nullptr);
      EXPECT_TRUE(got && *got) << "frame " << t;
      out.psnr.push_back(scene::psnr_rgb(scene, rgb.raw, rgb.stride(), int(W), int(H)));
    }
    // Once it has encoded, an encoder is not warmed up again.
    EXPECT_FALSE(enc->warm_up());
    return out;
  };
  for (VpxCodec codec : {VpxCodec::VP9, VpxCodec::VP8}) {
    SCOPED_TRACE(codec == VpxCodec::VP9 ? "VP9" : "VP8");
    const Stream fresh = stream(codec, false);
    const Stream warm = stream(codec, true);
    ASSERT_EQ(fresh.psnr.size(), 3u);
    ASSERT_EQ(warm.psnr.size(), 3u);
    std::printf("%s first 1080p frame: %ld page faults warmed up, %ld fresh; key frame %.2f dB warmed, %.2f fresh\n",
                codec == VpxCodec::VP9 ? "VP9" : "VP8", warm.first_faults, fresh.first_faults, warm.psnr[0],
                fresh.psnr[0]);
    for (size_t i = 0; i < warm.psnr.size(); ++i) {
      EXPECT_GT(warm.psnr[i], fresh.psnr[i] - 0.5) << "frame " << i;
    }
    // At 1080p about 3,700 against 9,000 on 15 cores (22,000 before the
    // zero fills left the pages they were given as they were). What the
    // warm-up saves is set up per encoder thread, and the threads follow
    // the cores: on two cores 3,900 against 6,200.
    if (codec == VpxCodec::VP9) {
      EXPECT_LT(warm.first_faults * 4, fresh.first_faults * 3);
    }
  }
}

// No warm-up for a size past 4K's either way, an empty one, or VP8.
TEST(DecoderSet, NoWarmUpForAnEmptyOrOutsizedPictureOrVp8) {
  EXPECT_FALSE(Decoder::warmed_vp9(0, 1080));
  EXPECT_FALSE(Decoder::warmed_vp9(1920, 0));
  EXPECT_FALSE(Decoder::warmed_vp9(4097, 1080));
  EXPECT_FALSE(Decoder::warmed_vp9(1080, 8192));
  EXPECT_TRUE(Decoder::warmed_vp9(4096, 2160));
  auto vp8 = scrap::vpxcodec::VpxDecoder::create(VpxCodec::VP8);
  ASSERT_TRUE(vp8) << vp8.error();
  EXPECT_FALSE((*vp8)->warm_up(1920, 1080));
  // A decoder made ahead for VP9 serves no other codec's stream.
  Decoder other(CodecFormat::VP8, Decoder::warmed_vp9(64, 64));
  ASSERT_TRUE(other.valid());
  RgbImage rgb;
  jqb::VideoFrame vp9;
  vp9.mutable_vp9s()->add_frames()->set_data("x");
  EXPECT_EQ(other.decode_video_frame(vp9, rgb, nullptr).error(), "vp9 decoder not available");
}

// The decoder set converts its pictures in row bands: the result is byte for
// byte one conversion of the whole picture, for an odd height (a 4:2:0 band
// starts on an even row), a padded row stride and 4:4:4.
TEST(DecoderSet, PicturesConvertedInBandsMatchOneConversion) {
  constexpr uint32_t W = 322, H = 203;
  for (const bool i444 : {false, true}) {
    SCOPED_TRACE(i444 ? "4:4:4" : "4:2:0");
    auto enc = Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, i444);
    ASSERT_TRUE(enc);
    auto scene = scene::desktop(W, H, 3);
    scrap::PixelBuffer pb{scene.data(), scene.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
    std::vector<uint8_t> yuv, mid;
    auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid);
    ASSERT_TRUE(len) << len.error();
    auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), 0);
    ASSERT_TRUE(frame) << frame.error();

    auto plain = scrap::vpxcodec::VpxDecoder::create(VpxCodec::VP9);
    ASSERT_TRUE(plain) << plain.error();
    auto pic = (*plain)->decode(frame->vp9s().frames());
    ASSERT_TRUE(pic && pic->has_value());
    const YuvPicture& p = **pic;
    constexpr int kStride = 1344;  // W * 4 rounded up to 64
    std::vector<uint8_t> whole(size_t(kStride) * H);
    (i444 ? libyuv::I444ToABGR : libyuv::I420ToABGR)(p.planes[0], p.strides[0], p.planes[1], p.strides[1],
                                                      p.planes[2], p.strides[2], whole.data(), kStride, W, H);

    Decoder dec(CodecFormat::VP9);
    RgbImage rgb;
    rgb.fmt = ImageFormat::ABGR;
    rgb.align = 64;
    auto got = dec.decode_video_frame(*frame, rgb, nullptr);
    ASSERT_TRUE(got && *got);
    ASSERT_EQ(rgb.stride(), size_t(kStride));
    ASSERT_EQ(rgb.raw.size(), whole.size());
    EXPECT_TRUE(rgb.raw == whole);
  }
}

TEST(DecoderSet, PictureStride) {
  RgbImage img;
  img.w = 1366;
  img.h = 768;
  img.fmt = ImageFormat::ABGR;
  img.align = 64;
  EXPECT_EQ(img.stride(), 5504u);
  EXPECT_EQ(img.stride() * img.h, 4227072u);
  img.align = 1;
  EXPECT_EQ(img.stride(), 5464u);
  img.fmt = ImageFormat::Raw;
  EXPECT_EQ(img.stride(), 4098u);
}

}  // namespace
