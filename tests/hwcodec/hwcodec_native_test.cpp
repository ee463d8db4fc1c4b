// The native RAM encoder and decoder and their binding, on FFmpeg's software
// codecs: libx264 (NV12 and YUV420P), libx265 (YUV420P), the "h264" and
// "hevc" decoders.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "hwcodec/ffmpeg.h"
#include "hwcodec/ffmpeg_ram.h"
#include "hwcodec/log.h"
#include "hwcodec/ram.h"
#include "hwcodec/util.h"
#include "log_capture.h"

namespace {

using testsupport::LogCapture;
using vexo_common::log::Level;

// The tests reach FFmpeg functions such as av_log_set_level through this table of loaded
// functions. A null table is recorded as a failure of the test that is running.
const hwcodec::ffmpeg::Api& av() {
  const auto* a = hwcodec::ffmpeg::api();
  EXPECT_NE(a, nullptr);
  return *a;
}

// The forwarder takes a va_list, as FFmpeg's log callback does, so this wrapper turns ordinary
// arguments into one. The null stands for the object FFmpeg would name as the source of the line.
void forward(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  hwcodec::ffmpeg_log_forwarder(nullptr, level, format, args);
  va_end(args);
}

// A frame of the encoder's layout with a pattern that moves with `i`, so
// that every frame after the first is predicted from the one before.
std::vector<uint8_t> moving_frame(const hwcodec::RamEncoder& e, int i) {
  // The value 128 is neutral chroma. The loops below overwrite just the visible luma, so the
  // chroma and any row padding keep it.
  std::vector<uint8_t> f(size_t(e.length()), 128);
  const auto& p = e.params();
  const int ls = e.linesize()[0];
  // Squares of 8 by 8 pixels alternate between 30 and 220, and each step of i moves them 4 pixels
  // to the left. For i = 0 and y = 4, x = 4 gives 0 and so 30, while x = 12 gives 1 and so 220.
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width; x++) f[size_t(y * ls + x)] = uint8_t(((x + i * 4) / 8 + y / 8) % 2 ? 220 : 30);
  return f;
}

// Pixel format 23 is NV12 and 0 is YUV420P, by FFmpeg's numbers. The huge gop means no key frames
// at intervals, so in short runs just the first frame is one.
hwcodec::RamEncoderParams params(const std::string& name, int pixfmt, int w = 128, int h = 96) {
  hwcodec::RamEncoderParams p;
  p.name = name;
  p.width = w;
  p.height = h;
  p.pixfmt = pixfmt;
  p.gop = INT_MAX;
  p.rc = 1;
  p.kbs = 500;
  return p;
}

struct Collected {
  std::vector<int> keys;
};
// The decoder hands the caller's pointer back as const void*. Casting the const away is allowed
// because the object passed in is not itself const.
void collect_key(const void* obj, int, int, int, int*, uint8_t**, int key) {
  static_cast<Collected*>(const_cast<void*>(obj))->keys.push_back(key);
}

TEST(HwcodecLogBridge, LevelsUtf8AndTheMissingReferenceFlag) {
  // Taking the flag also clears it. It is shared by the whole process, so one left by an earlier
  // test would spoil the first case.
  hwcodec::take_missing_reference_flag();
  struct Case {
    bool native;  // hwcodec_log, else hwcodec_av_log_callback
    int level;
    std::string text;
    int lines;
    Level expected;
    bool flag;
  };
  // Level::Off only fills the column where no line is expected. Levels without a counterpart, such
  // as 20 or 5, are dropped, and so is text that is not valid UTF-8. The flag needs level 16
  // exactly: the same text at 8 is logged as an error but raises nothing.
  const std::vector<Case> cases = {
      {true, 5, "x", 0, Level::Off, false},
      {true, -1, "x", 0, Level::Off, false},
      {true, 0, "\xff\xfe", 0, Level::Off, false},
      {true, 4, "trace line", 1, Level::Trace, false},
      {false, 20, "x", 0, Level::Off, false},
      {false, -8, "x", 0, Level::Off, false},
      {false, 64, "x", 0, Level::Off, false},
      {false, 48, "debug line\n", 1, Level::Debug, false},
      {false, 24, "warning", 1, Level::Warn, false},
      {false, 16, "Could not find ref with POC 1\n", 1, Level::Error, true},
      {false, 8, "Could not find ref with POC 1\n", 1, Level::Error, false},
      {false, 16, "Could not find ref with POC \xff", 0, Level::Off, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + c.text);
    // A new capture for each case, so the count of records belongs to that case alone.
    LogCapture log;
    if (c.native) hwcodec_log(c.level, c.text.c_str());
    else hwcodec_av_log_callback(c.level, c.text.c_str());
    const auto records = log.records();
    ASSERT_EQ(int(records.size()), c.lines);
    if (c.lines) {
      EXPECT_EQ(records[0].level, c.expected);
      EXPECT_EQ(records[0].message, c.text);  // unchanged, line feed included
      EXPECT_EQ(records[0].target, c.native ? "hwcodec" : "hwcodec::ffmpeg");
    }
    EXPECT_EQ(hwcodec::take_missing_reference_flag(), c.flag);
    // The second call must answer false even where the first answered true, since one missing
    // reference may be reported only once.
    EXPECT_FALSE(hwcodec::take_missing_reference_flag());
  }
}

TEST(HwcodecLogBridge, ForwarderHonoursFfmpegLevelAndCutsLongLines) {
  ASSERT_TRUE(hwcodec::init_ffmpeg_logging());
  // AV_LOG_QUIET is -8, so this sets level 0, a value the set-up would hardly choose itself.
  // Finding it again proves that the second call did not touch the level.
  av().av_log_set_level(AV_LOG_QUIET + 8);  // someone else changed it...
  hwcodec::init_ffmpeg_logging();           // ...and a second set-up leaves it
  EXPECT_EQ(av().av_log_get_level(), AV_LOG_QUIET + 8);
  av().av_log_set_level(AV_LOG_ERROR);

  LogCapture log;
  forward(AV_LOG_WARNING, "%s", "a warning");
  forward(AV_LOG_ERROR, "an error %d\n", 7);
  auto records = log.records();
  // FFmpeg's numbers grow with detail: a warning is 24, above the limit of 16 set by AV_LOG_ERROR,
  // so only the error gets through.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "an error 7\n");

  log.clear();
  forward(AV_LOG_ERROR, "%s", std::string(2000, 'a').c_str());
  records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // Of 2000 characters 1023 remain, as in a buffer of 1024 bytes whose last one is the terminating
  // zero.
  EXPECT_EQ(records[0].message, std::string(1023, 'a'));

  // The cut falls inside a two-byte character: the whole line is dropped.
  log.clear();
  // The text has 1022 + 2 = 1024 bytes, one too many. The cut leaves the first byte of the
  // two-byte character alone at the end, which is not valid UTF-8.
  forward(AV_LOG_ERROR, "%s", (std::string(1022, 'a') + "\xc3\xa9").c_str());
  EXPECT_TRUE(log.records().empty());
}

TEST(HwcodecUtil, ContextDefaultsPerVendor) {
  struct Case {
    std::string name;
    int gop, kbs;
    int gop_size;
    int64_t bit_rate, rc_max_rate;
    int profile;
  };
  // A gop of 0 or less takes the limit for the name: 32767 for vaapi, 65535 for qsv, INT_MAX for
  // nvenc. For amf 32766 is kept and 32767 becomes INT_MAX. A rate of 0 or less sets nothing. The
  // qsv rate is one below its maximum: 2000 * 1000 - 1 = 1999999.
  const std::vector<Case> cases = {
      {"h264_vaapi", 0, 0, 32767, 0, 0, 100},
      {"hevc_nvenc", 0, -1, INT_MAX, 0, 0, 1},
      {"h264_qsv", 0, 2000, 65535, 1999999, 2000000, 100},
      {"h264_amf", 32766, 2000, 32766, 2000000, 0, 100},
      {"h264_amf", 32767, 2000, INT_MAX, 2000000, 0, 100},
      {"h264_vaapi", -5, 1, 32767, 1000, 0, 100},
      // Above 2,147,483 kbit/s the product no longer fits 32 bits.
      {"h264_nvenc", 30, 3000000, 30, 3000000000LL, 0, 100},
      {"vp9_something", 30, 0, 30, 0, 0, FF_PROFILE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " gop " + std::to_string(c.gop) + " kbs " + std::to_string(c.kbs));
    AVCodecContext* ctx = av().avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    // Both rates are cleared first, so that a 0 afterwards shows the call left them alone and is
    // not confused with a default of the context.
    ctx->bit_rate = 0;
    ctx->rc_max_rate = 0;
    hwcodec::util::apply_codec_context_defaults(ctx, c.name, c.kbs, c.gop, 30);
    EXPECT_EQ(ctx->gop_size, c.gop_size);
    EXPECT_EQ(ctx->bit_rate, c.bit_rate);
    EXPECT_EQ(ctx->rc_max_rate, c.rc_max_rate);
    EXPECT_EQ(ctx->profile, c.profile);
    EXPECT_EQ(ctx->flags & 0x80008, 0x80008);
    EXPECT_EQ(ctx->time_base.num, 1);
    // One tick is a millisecond, which is why the tests pass times such as i * 33 as they are.
    EXPECT_EQ(ctx->time_base.den, 1000);
    if (c.name == "h264_qsv") {
      // A later change drops the difference of one: the rate and its maximum both become 2000000.
      // This is also why the last check expects another value for qsv than the table holds.
      hwcodec::util::apply_bitrate_change(ctx, c.name, c.kbs);
      EXPECT_EQ(ctx->bit_rate, 2000000);
      EXPECT_EQ(ctx->rc_max_rate, 2000000);
    }
    hwcodec::util::apply_bitrate_change(ctx, c.name, 0);  // changes nothing
    EXPECT_EQ(ctx->bit_rate, c.name == "h264_qsv" ? 2000000 : c.bit_rate);
    av().avcodec_free_context(&ctx);
  }
}

TEST(HwcodecUtil, GpuIndexText) {
  // Accepted is one optional sign followed by digits and nothing else, so even a space makes it
  // fail. Failure and a number too large for an int both give -1, while other negative numbers
  // such as -7 pass unchanged.
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, -1}, {"2", 2}, {"+2", 2}, {"-0", 0}, {"-7", -7}, {" 2", -1}, {"2 ", -1}, {"abc", -1},
      {"", -1},      {"+", -1}, {"-", -1}, {"+-2", -1}, {"99999999999", -1}, {"2147483647", INT_MAX}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(hwcodec::parse_gpu_index(text), expected) << (text ? text : "(unset)");
}

TEST(HwcodecUtil, PlaneSizesOfDecodedPictures) {
  // Each buffer is as large as the largest plane, 1920 * 1080, because copying reads line size
  // times rows from the pointers.
  std::vector<uint8_t> a(1920 * 1080), b(1920 * 1080), c(1920 * 1080);
  const uint8_t* data[8] = {a.data(), b.data(), c.data()};
  const int nv12[8] = {1920, 1920};
  // The last argument carries the key bits of the picture: 2 here makes key true, 0 in the second
  // call makes it false.
  auto p = hwcodec::copy_picture(1920, 1080, 23, nv12, data, 2);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->planes.size(), 2u);
  EXPECT_EQ(p->planes[0].size(), 1920u * 1080);
  // The interleaved chroma has full line size but half the rows: 1920 * 540 = 1036800 bytes. In
  // YUV420P each chroma plane has half of both, 960 * 540 = 518400.
  EXPECT_EQ(p->planes[1].size(), 1920u * 1080 / 2);
  EXPECT_EQ(p->linesizes, (std::vector<int32_t>{1920, 1920}));
  EXPECT_TRUE(p->key);
  const int yuv[8] = {1920, 960, 960};
  p = hwcodec::copy_picture(1920, 1080, 0, yuv, data, 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->planes.size(), 3u);
  EXPECT_EQ(p->planes[0].size(), 1920u * 1080);
  EXPECT_EQ(p->planes[1].size(), 960u * 1080 / 2);
  EXPECT_EQ(p->planes[2].size(), 960u * 1080 / 2);
  EXPECT_FALSE(p->key);
  EXPECT_FALSE(hwcodec::copy_picture(1920, 1080, 1, yuv, data, 0));
}

TEST(HwcodecEncoder, RefusedBeforeAnyNativeCall) {
  LogCapture log;
  EXPECT_EQ(hwcodec::RamEncoder::create(params("libx264", 23, 1921, 1080)), nullptr);
  EXPECT_EQ(hwcodec::RamEncoder::create(params("libx264", 23, 1920, 1081)), nullptr);
  // The length 9 is given because a string built from the literal alone would stop at the zero
  // byte after "libx264". A C interface would stop there too and open a different name from the
  // one asked for.
  EXPECT_EQ(hwcodec::RamEncoder::create(params(std::string("libx264\0x", 9), 23)), nullptr);
  // Native messages carry this prefix, so a count of 0 shows that the odd width, the odd height
  // and the zero byte were refused before the native call.
  EXPECT_EQ(log.count_containing("FFMPEG_RAM_ENC"), 0);
  EXPECT_NE(hwcodec::RamEncoder::create(params("libx264", 23, 1920, 1080)), nullptr);
  // Failures that reach the native side say why.
  EXPECT_EQ(hwcodec::RamEncoder::create(params("no_such_encoder", 23)), nullptr);
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_ENC] Codec no_such_encoder not found"));
  EXPECT_EQ(hwcodec::RamEncoder::create(params("h264_vaapi", 23)), nullptr);
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_ENC] av_hwdevice_ctx_create failed"));
  EXPECT_EQ(hwcodec::RamEncoder::create(params("libx264", 5)), nullptr);
}

TEST(HwcodecEncoder, LayoutAndTheNv12LengthCheck) {
  auto e = hwcodec::RamEncoder::create(params("libx264", 23, 128, 96));
  ASSERT_NE(e, nullptr);
  const int ls0 = e->linesize()[0], ls1 = e->linesize()[1];
  // For NV12 the first offset is where the interleaved chroma begins. There is no third plane, so
  // the second offset is 0.
  EXPECT_EQ(e->offset()[0], ls0 * 96);
  EXPECT_EQ(e->offset()[1], 0);
  EXPECT_EQ(e->length(), ls0 * 96 + ls1 * 96 / 2);

  // The smallest length the encoder accepts. With both line sizes at 128 it is (64 + 128) * 96 =
  // 18432, the same as 128 * 96 + 128 * 48. One byte less is refused with -1.
  const int need = (ls1 / 2 + ls0) * 96;
  std::vector<uint8_t> frame(size_t(e->length()), 16);
  LogCapture log;
  int code = 0;
  EXPECT_EQ(e->encode(std::span(frame).first(size_t(need - 1)), 0, &code), nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_ENC] fill_frame: NV12 data length error. data_length:" +
                           std::to_string(need - 1) + ", linesize[0]:" + std::to_string(ls0) +
                           ", linesize[1]:" + std::to_string(ls1)));
  const auto* packets = e->encode(std::span(frame).first(size_t(need)), 40, &code);
  ASSERT_NE(packets, nullptr) << code;
  ASSERT_EQ(packets->size(), 1u);  // zero latency: the frame's own packet
  EXPECT_EQ((*packets)[0].key, 1);
  EXPECT_EQ((*packets)[0].pts, 40);

  // The layout alone: null out-pointers check nothing but the allocation.
  EXPECT_EQ(ffmpeg_ram_frame_layout(5, 64, 64, 0, nullptr, nullptr, nullptr), 0);
  int length = 0;
  EXPECT_EQ(ffmpeg_ram_frame_layout(5, 64, 64, 0, nullptr, nullptr, &length), -1);
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_ENC] unsupported pixfmt5"));
  // The offsets start at -9 to show which ones are written: YUV420P fills two, for U and V, and
  // leaves the third as it was.
  int linesize[8] = {0}, offset[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
  ASSERT_EQ(ffmpeg_ram_frame_layout(0, 64, 64, 0, linesize, offset, &length), 0);
  EXPECT_EQ(offset[0], 64 * linesize[0]);
  EXPECT_EQ(offset[1], offset[0] + 64 * linesize[1] / 2);
  EXPECT_EQ(offset[2], -9);
  EXPECT_EQ(length, offset[1] + 64 * linesize[2] / 2);
}

TEST(HwcodecEncoder, RealContextSettings) {
  auto p = params("libx264", 23);
  p.gop = 0;
  p.kbs = 2000;
  auto e = hwcodec::RamEncoder::create(p);
  ASSERT_NE(e, nullptr);
  const AVCodecContext* c = hwcodec::ram_encoder_context(e->native());
  // A gop of 0 becomes INT_MAX, since "libx264" matches none of the names with a smaller limit.
  EXPECT_EQ(c->gop_size, INT_MAX);
  EXPECT_EQ(c->bit_rate, 2000000);
  // "libx264" holds no "h264": the profile is left to the encoder.
  EXPECT_EQ(c->profile, FF_PROFILE_UNKNOWN);
  // Without B-frames no packet waits for a later picture, and a single thread adds no delay, so
  // each frame can return its own packet at once.
  EXPECT_EQ(c->max_b_frames, 0);
  EXPECT_EQ(c->thread_count, 1);
  EXPECT_EQ(e->set_bitrate(3000), 0);
  EXPECT_EQ(c->bit_rate, 3000000);
  // Zero counts as success but changes nothing, so the 3000 set before stays.
  EXPECT_EQ(e->set_bitrate(0), 0);
  EXPECT_EQ(c->bit_rate, 3000000);

  p = params("libx265", 0);
  p.gop = 32766;
  e = hwcodec::RamEncoder::create(p);
  ASSERT_NE(e, nullptr);
  // The context belongs to the encoder, and the assignment to e has released the first one. The
  // old pointer must not be used again before it is fetched anew here.
  c = hwcodec::ram_encoder_context(e->native());
  EXPECT_EQ(c->gop_size, 32766);  // (FFmpeg's libx265 wrapper resets the profile when it opens)
}

TEST(HwcodecEncoder, NullArguments) {
  int linesize[8], offset[8], length = 0;
  void* e = ffmpeg_ram_new_encoder("libx264", nullptr, 64, 64, 23, 0, 30, 30, 1, 0, 500, -1, 1, -1, linesize, offset,
                                   &length, [](const uint8_t*, int, int64_t, int, const void*) {});
  // The null second argument is accepted by the creation, and the frees that follow accept a null
  // handle.
  EXPECT_NE(e, nullptr);
  ffmpeg_ram_free_encoder(e);
  ffmpeg_ram_free_encoder(nullptr);
  ffmpeg_ram_free_decoder(nullptr);
}

// An encoder that holds the first frames back answers -1 for them; the
// packets that follow carry the times of the frames they belong to.
TEST(HwcodecEncoder, HeldFramesThenPacketsWithTheirPts) {
  auto e = hwcodec::RamEncoder::create(params("libvpx-vp9", 0, 64, 64));
  if (!e) GTEST_SKIP() << "this FFmpeg has no libvpx-vp9";
  int held = 0;
  std::vector<int64_t> pts;
  // Stops at the first frame that returns packets; 60 is the most it will wait for.
  for (int i = 0; i < 60 && pts.empty(); i++) {
    int code = 0;
    const auto frame = moving_frame(*e, i);
    const auto* packets = e->encode(frame, 1000 + i * 33, &code);
    if (!packets) {
      // A held frame answers with the same -1 as a refused one, so the code alone does not tell a
      // caller which of the two happened.
      EXPECT_EQ(code, -1);
      held++;
      continue;
    }
    for (const auto& p : *packets) pts.push_back(p.pts);
  }
  EXPECT_GT(held, 0);
  ASSERT_FALSE(pts.empty());
  // The first packet comes out during a later call but belongs to frame 0, which was sent with
  // time 1000.
  EXPECT_EQ(pts[0], 1000);
}

TEST(HwcodecDecoder, NamesAndEmptyPackets) {
  LogCapture log;
  EXPECT_EQ(hwcodec::RamDecoder::create({"vp9", 0, 1}), nullptr);
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_DEC] unsupported data format:vp9"));
  // Both words: taken as H.264, so it gets as far as FFmpeg's lookup.
  EXPECT_EQ(hwcodec::RamDecoder::create({"hevc_h264", 0, 1}), nullptr);
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_DEC] avcodec_find_decoder_by_name hevc_h264 failed"));
  EXPECT_EQ(hwcodec::RamDecoder::create({"h264", 3, 1}), nullptr);  // no VAAPI device here
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_DEC] av_hwdevice_ctx_create failed, ret = "));

  for (const char* name : {"h264", "hevc"}) {
    auto d = hwcodec::RamDecoder::create({name, 0, 2});
    ASSERT_NE(d, nullptr) << name;
    // Clears the text of the decoder before, so the message found below comes from this one.
    log.clear();
    int code = 0;
    EXPECT_EQ(d->decode({}, &code), nullptr);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(log.contains("[FFMPEG_RAM_DEC] illegal decode parameter"));
  }
  // An H.265 decoder reports a raised flag even for an empty packet.
  auto d = hwcodec::RamDecoder::create({"hevc", 0, 1});
  // The flag is raised by hand, without any picture. It takes precedence over the empty packet's
  // -1 and is used up by the answer -2, so the same call made again gives -1.
  hwcodec::raise_missing_reference_flag();
  int code = 0;
  EXPECT_EQ(d->decode({}, &code), nullptr);
  EXPECT_EQ(code, -2);
  EXPECT_EQ(d->decode({}, &code), nullptr);
  EXPECT_EQ(code, -1);
}

TEST(HwcodecRoundTrip, H264Nv12AndYuv420pDecodeWithKeyBitTwo) {
  for (int pixfmt : {23, 0}) {
    SCOPED_TRACE(pixfmt);
    auto e = hwcodec::RamEncoder::create(params("libx264", pixfmt));
    ASSERT_NE(e, nullptr);
    // Uses the native interface directly, because the key value reaches the callback as a number,
    // while the binding turns it into a bool.
    void* d = ffmpeg_ram_new_decoder("h264", 0, 2, &collect_key);
    ASSERT_NE(d, nullptr);
    Collected got;
    for (int i = 0; i < 3; i++) {
      const auto frame = moving_frame(*e, i);
      const auto* packets = e->encode(frame, i * 33);
      ASSERT_NE(packets, nullptr);
      for (const auto& p : *packets)
        EXPECT_EQ(ffmpeg_ram_decode(d, p.data.data(), int(p.data.size()), &got), 0);
    }
    // A key picture is reported as 2, unlike the encoder's packets, which mark one with 1. Code
    // that compares with 1 would miss it.
    EXPECT_EQ(got.keys, (std::vector<int>{2, 0, 0}));
    ffmpeg_ram_free_decoder(d);
  }
  // Through the binding: the planes are the decoder's, Y first.
  auto e = hwcodec::RamEncoder::create(params("libx264", 23));
  auto d = hwcodec::RamDecoder::create({"h264", 0, 2});
  ASSERT_TRUE(e && d);
  const auto frame = moving_frame(*e, 0);
  const auto* packets = e->encode(frame, 0);
  ASSERT_NE(packets, nullptr);
  const auto* pictures = d->decode((*packets)[0].data);
  ASSERT_NE(pictures, nullptr);
  ASSERT_EQ(pictures->size(), 1u);
  const auto& pic = (*pictures)[0];
  EXPECT_EQ(pic.width, 128);
  EXPECT_EQ(pic.height, 96);
  EXPECT_TRUE(pic.key);
  ASSERT_EQ(pic.planes.size(), pic.linesizes.size());
  // The checkerboard comes back near its two levels.
  EXPECT_LT(std::abs(int(pic.planes[0][size_t(pic.linesizes[0] * 4 + 4)]) - 30), 20);
  // Row 4, column 12 is the middle of a bright square, and column 4 on the line above is the
  // middle of a dark one. Lossy coding disturbs the edges most, so the middles can be held to
  // within 20.
  EXPECT_LT(std::abs(int(pic.planes[0][size_t(pic.linesizes[0] * 4 + 12)]) - 220), 20);
}

// A lost P-frame: FFmpeg's H.265 decoder logs the missing reference and the
// next decode answers -2; the one after is judged by its own frames again.
TEST(HwcodecRoundTrip, H265DroppedPFrameGivesMinusTwo) {
  auto e = hwcodec::RamEncoder::create(params("libx265", 0));
  ASSERT_NE(e, nullptr);
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 4; i++) {
    const auto frame = moving_frame(*e, i);
    const auto* out = e->encode(frame, i * 33);
    ASSERT_NE(out, nullptr) << i;
    // The packets are copied so that they can be decoded later and with one left out.
    for (const auto& p : *out) packets.push_back(p.data);
  }
  ASSERT_GE(packets.size(), 3u);
  auto d = hwcodec::RamDecoder::create({"hevc", 0, 1});
  ASSERT_NE(d, nullptr);
  // Decoders share the flag, so one left over from another test would make the first decode answer
  // -2.
  hwcodec::take_missing_reference_flag();
  LogCapture log;
  int code = 0;
  ASSERT_NE(d->decode(packets[0], &code), nullptr) << code;
  // Packet 1 is left out, so the picture that packet 2 is predicted from is missing. The call that
  // hands in packet 2 already answers -2.
  EXPECT_EQ(d->decode(packets[2], &code), nullptr);
  EXPECT_EQ(code, -2);
  EXPECT_TRUE(log.contains("Could not find ref with POC 1"));
  if (packets.size() > 3) {
    d->decode(packets[3], &code);
    // Excludes only the missing-reference answer: the flag was used up by the call before. Whether
    // a picture comes out is left open.
    EXPECT_NE(code, -2);
  }
}

}  // namespace
