// AV1 through libaom: rate control and controls, layout, round trips, the
// decoder's handling of what a peer sends, and the speed test's rules.
#include <aom/aomcx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "log_capture.h"
#include "scrap/common/aomcodec.h"
#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "scrap/common/vpxcodec.h"
#include "synthetic_scene.h"

namespace {

using namespace scrap::codec;
using scrap::aom::AomEncoder;
using scrap::aom::encoder_controls;
using scrap::aom::quantizer_range;

// The expected pairs lie on straight lines from 24 and 45 at ratio 0 to 5 and 25 at ratio 2,
// rounded: 1.0 gives 14.5, so 15, and 35. Ratios outside that span take the nearer end, as 7.0 and
// -1.0 show.
TEST(AomRateControl, QuantizerRangeOfAQualityRatio) {
  struct Q {
    float q;
    uint32_t min, max;
  };
  for (const Q& c : {Q{0.5f, 19, 40}, Q{0.67f, 18, 38}, Q{1.0f, 15, 35}, Q{1.5f, 10, 30}, Q{2.0f, 5, 25},
                     Q{7.0f, 5, 25}, Q{0.0f, 24, 45}, Q{-1.0f, 24, 45}}) {
    const auto r = quantizer_range(c.q);
    EXPECT_EQ(r.min, c.min) << c.q;
    EXPECT_EQ(r.max, c.max) << c.q;
  }
}

// The value a control gets, or -1 when it is not sent.
int control(const std::vector<std::pair<int, int>>& list, int id) {
  // The first entry with the id counts. -1 works as "not sent" because no value looked up through
  // this function is expected to be -1.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.first == id; });
  return it == list.end() ? -1 : it->second;
}

// Tile counts are passed to libaom as base-2 logarithms, so 3 threads at 1920x1080 expect 2 (four
// columns) and 8 threads expect 3. With 4 threads the two small sizes split into rows instead, and
// the column control must then be absent, which the table writes as -1. The superblock value
// depends on threads as well as size: 1280x720 expects 0 with 4 threads but 2 with 2.
TEST(AomControls, SpeedTilesAndSuperblockFollowSizeAndThreads) {
  struct Case {
    uint32_t w, h, threads;
    int speed, tile_columns, tile_rows, sb_size;
  };
  for (const Case& c : {
           Case{320, 180, 1, 8, 0, -1, 2},
           Case{640, 360, 4, 9, -1, 2, 2},
           Case{640, 480, 4, 10, -1, 2, 2},
           Case{640, 480, 2, 10, 1, -1, 2},
           Case{1280, 720, 4, 10, 2, -1, 0},
           Case{1280, 720, 2, 10, 1, -1, 2},
           Case{960, 540, 4, 10, 2, -1, 0},
           Case{1920, 1080, 8, 10, 3, -1, 2},
           Case{1920, 1080, 3, 10, 2, -1, 2},
       }) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " threads " + std::to_string(c.threads));
    const auto list = encoder_controls(c.w, c.h, c.threads);
    // Checked with ASSERT because list[40] below would read out of bounds on a shorter list. The
    // count and the fixed positions also pin the order of the controls, so adding or moving one
    // means updating this test.
    ASSERT_EQ(list.size(), 42u);
    EXPECT_EQ(list.front(), std::make_pair(int(AOME_SET_CPUUSED), c.speed));
    EXPECT_EQ(control(list, AV1E_SET_TILE_COLUMNS), c.tile_columns);
    EXPECT_EQ(control(list, AV1E_SET_TILE_ROWS), c.tile_rows);
    EXPECT_EQ(control(list, AV1E_SET_SUPERBLOCK_SIZE), c.sb_size);
    EXPECT_EQ(list[40], std::make_pair(int(AV1E_SET_MAX_REFERENCE_FRAMES), 3));
    EXPECT_EQ(list.back(), std::make_pair(int(AV1E_SET_LOOPFILTER_CONTROL), 3)) << "low-motion frames unfiltered";
  }
}

// Follows one encoder through its life: the configuration it starts with, quality changes before
// and after the first encoded frame, then its buffer layout. The steps build on each other,
// because the quantizer ceiling depends on whether a key frame has already been encoded. A second
// encoder covers the case without a key frame interval and with 4:4:4.
TEST(AomEncoder, ConfigurationLayoutAndQuality) {
  auto made = AomEncoder::create(AomEncoderConfig{1366, 768, 0.67f, 240}, false);
  ASSERT_TRUE(made) << made.error();
  AomEncoder& enc = **made;
  const aom_codec_enc_cfg_t& cfg = enc.active_config();
  EXPECT_EQ(cfg.g_usage, unsigned(AOM_USAGE_REALTIME));
  EXPECT_EQ(cfg.g_lag_in_frames, 0u);
  EXPECT_EQ(cfg.g_pass, AOM_RC_ONE_PASS);
  EXPECT_EQ(cfg.rc_end_usage, AOM_CBR);
  EXPECT_EQ(cfg.g_timebase.num, 1);
  // Timestamps count in thousandths of a second, so the millisecond values given to encode_frame
  // can serve as pts unchanged.
  EXPECT_EQ(cfg.g_timebase.den, 1000);
  EXPECT_EQ(cfg.g_profile, 0u);
  EXPECT_EQ(cfg.rc_min_quantizer, 18u);
  EXPECT_EQ(cfg.rc_max_quantizer, 38u);
  EXPECT_EQ(cfg.rc_dropframe_thresh, 0u) << "a frame is never dropped to hold the bitrate";
  EXPECT_EQ(cfg.kf_min_dist, 0u);
  EXPECT_EQ(cfg.kf_max_dist, 240u);
  EXPECT_NE(cfg.kf_mode, AOM_KF_DISABLED);
  const uint32_t base = scrap::vpxcodec::base_bitrate(1366, 768);
  // The expected value repeats the conversion in float and truncates. Computing it in double could
  // differ by one.
  EXPECT_EQ(enc.bitrate(), uint32_t(float(base) * 0.67f));

  // Quality follows without a new encoder; key frames and threads stay.
  ASSERT_TRUE(enc.set_quality(1.5f));
  EXPECT_EQ(enc.active_config().rc_min_quantizer, 10u);
  EXPECT_EQ(enc.active_config().rc_max_quantizer, 30u);
  EXPECT_EQ(enc.bitrate(), uint32_t(float(base) * 1.5f));
  EXPECT_EQ(enc.active_config().kf_max_dist, 240u);
  // Past 2.0 the quantizers stay, the bitrate keeps growing.
  ASSERT_TRUE(enc.set_quality(4.0f));
  EXPECT_EQ(enc.active_config().rc_min_quantizer, 5u);
  EXPECT_EQ(enc.active_config().rc_max_quantizer, 25u);
  EXPECT_EQ(enc.bitrate(), base * 4);

  // After the key frame, below a ratio of 1 the frames may go up to 63; the
  // key frame kept the ratio's range.
  ASSERT_TRUE(enc.set_quality(0.67f));
  EXPECT_EQ(enc.active_config().rc_max_quantizer, 38u);
  {
    // A uniform grey picture is enough, as only the change of state after a first frame matters.
    // The size is the start of the V plane plus its 384 rows of 704 bytes, with 64 bytes to spare.
    std::vector<uint8_t> yuv(enc.yuv_format().v + 704u * 384 + 64, 128);
    ASSERT_TRUE(enc.encode_frame(std::span<const uint8_t>(yuv), 0));
  }
  EXPECT_EQ(enc.active_config().rc_max_quantizer, 63u);
  ASSERT_TRUE(enc.set_quality(1.5f));
  EXPECT_EQ(enc.active_config().rc_max_quantizer, 30u) << "from a ratio of 1 on the ratio's ceiling holds";
  // Going back below 1 restores 63 without another frame, so the encoder remembers that its key
  // frame is done across quality changes.
  ASSERT_TRUE(enc.set_quality(0.67f));
  EXPECT_EQ(enc.active_config().rc_max_quantizer, 63u);

  // The layout: 64-byte aligned strides, planes one after the other.
  const YuvFormat y = enc.yuv_format();
  EXPECT_EQ(y.pixfmt, PixelFormat::I420);
  // 1366 rounds up to 22 * 64 = 1408, and the chroma width 683 to 11 * 64 = 704.
  EXPECT_EQ(y.stride, (std::vector<size_t>{1408, 704, 704}));
  EXPECT_EQ(y.u, 1408u * 768);
  EXPECT_EQ(y.v, y.u + 704u * 384);

  auto plain = AomEncoder::create(AomEncoderConfig{640, 480, 1.0f, std::nullopt}, true);
  ASSERT_TRUE(plain) << plain.error();
  // Without an interval, automatic key frames are switched off. The second argument selects 4:4:4,
  // which AV1 carries in profile 1 and not in profile 0.
  EXPECT_EQ((*plain)->active_config().kf_mode, AOM_KF_DISABLED);
  EXPECT_EQ((*plain)->active_config().g_profile, 1u);
  EXPECT_EQ((*plain)->yuv_format().pixfmt, PixelFormat::I444);
}

TEST(AomEncoder, RefusesShortOrForeignInput) {
  // The configuration's type decides before any libaom encoder is used: a VP9 configuration must
  // give an error, not an encoder with converted settings.
  auto other = AomEncoder::create(VpxEncoderConfig{64, 64, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "encoder type mismatch");

  // 100 pixels wide: rows are 128 bytes apart, so the layout needs more than
  // width * height * 1.5 bytes.
  auto enc = Encoder::create(AomEncoderConfig{100, 60, 1.0f, std::nullopt}, false);
  ASSERT_TRUE(enc) << enc.error();
  // There are two thresholds. The tight size is 9000 bytes, while the 64-byte rule gives strides
  // of 128, 64 and 64, hence 7680 + 1920 + 1920 = 11520 bytes for the real layout.
  const size_t minimum = 100 * 60 * 3 / 2;
  const YuvFormat y = enc->yuv_format();
  const size_t layout = y.v + y.stride[2] * 30;
  ASSERT_GT(layout, minimum);
  std::vector<uint8_t> buf(layout, 128);

  auto texture = enc->encode_frame(TextureFrame{}, 0);
  EXPECT_EQ(texture.error(), "not pixelfbuffer frame");
  auto short_one = enc->encode_frame(std::span<const uint8_t>(buf.data(), minimum - 1), 0);
  ASSERT_FALSE(short_one);
  EXPECT_NE(short_one.error().find("len not enough"), std::string::npos) << short_one.error();
  // One byte short of the layout is far above the 9000-byte minimum, so this fails only if the
  // check uses the strides. The next call shows that the exact size is enough, with no padding
  // required at the end.
  EXPECT_FALSE(enc->encode_frame(std::span<const uint8_t>(buf.data(), layout - 1), 0));
  auto whole = enc->encode_frame(std::span<const uint8_t>(buf.data(), layout), 0);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->union_case(), jqb::VideoFrame::kAv1S);
}

struct Picture {
  std::vector<uint8_t> bgra;
  uint32_t w, h;
};

// Encodes a BGRA picture with `enc` into a frame.
vexo_common::Result<jqb::VideoFrame> encode_picture(Encoder& enc, const Picture& p, int64_t ms) {
  // The converter sizes yuv itself and reports the used length, so the span is cut to that length
  // rather than to the vector's size. Rows of the source are tightly packed at four bytes per
  // pixel, and a conversion error is handed on unchanged.
  std::vector<uint8_t> yuv, mid;
  scrap::PixelBuffer pb{p.bgra.data(), p.bgra.size(), p.w, p.h, {size_t(p.w) * 4}, scrap::Pixfmt::BGRA};
  auto len = scrap::convert::convert_to_yuv(pb, enc.yuv_format(), yuv, mid);
  if (!len) return len.err();
  return enc.encode_frame(std::span<const uint8_t>(yuv.data(), *len), ms);
}

// Captured BGRA -> encoder layout -> packets -> decoder -> ARGB picture.
TEST(AomRoundTrip, DesktopSceneDecodesClose) {
  // The sizes cover a width that is a multiple of 64 and ones that are not, odd dimensions whose
  // chroma planes must round up, and 4:4:4. Encoder, decoder and output image live through all
  // four pictures of a case, so the later ones also test prediction from earlier frames.
  struct Case {
    uint32_t w, h;
    bool i444;
  };
  for (const Case& c : {Case{1920, 1080, false}, Case{1366, 768, false}, Case{321, 201, false},
                        Case{320, 200, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.i444 ? " 4:4:4" : ""));
    auto enc = Encoder::create(AomEncoderConfig{c.w, c.h, 1.0f, std::nullopt}, c.i444);
    ASSERT_TRUE(enc) << enc.error();
    Decoder dec(CodecFormat::AV1);
    ASSERT_TRUE(dec.valid());
    RgbImage rgb;
    rgb.fmt = ImageFormat::ARGB;
    // Rows may be padded to this alignment: 321 pixels take 1284 bytes, which is no multiple of
    // 64. The comparison below therefore has to step by rgb.stride().
    rgb.align = 64;
    for (int t = 0; t < 4; ++t) {
      const Picture p{scene::desktop(int(c.w), int(c.h), t), c.w, c.h};
      auto frame = encode_picture(*enc, p, t * 33);
      ASSERT_TRUE(frame) << frame.error();
      ASSERT_EQ(frame->union_case(), jqb::VideoFrame::kAv1S);
      ASSERT_GE(frame->av1s().frames_size(), 1);
      // Only the first picture is a key frame, as the encoder was created without an interval.
      EXPECT_EQ(frame->av1s().frames(0).key(), t == 0);
      EXPECT_EQ(frame->av1s().frames(0).pts(), t * 33);
      // Starts with the opposite of the expected value, so the check after decoding passes only if
      // the decoder really wrote it.
      jqb::Chroma chroma = c.i444 ? jqb::I420 : jqb::I444;
      auto got = dec.decode_video_frame(*frame, rgb, &chroma);
      // The result has two levels: an error if decoding failed, otherwise a bool telling whether a
      // picture came out. Both are needed before rgb is read.
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(*got);
      EXPECT_EQ(chroma, c.i444 ? jqb::I444 : jqb::I420);
      ASSERT_EQ(rgb.w, c.w);
      ASSERT_EQ(rgb.h, c.h);
      const double psnr = scene::psnr_rgb(p.bgra, rgb.raw, rgb.stride(), int(c.w), int(c.h));
      // With a peak of 255, 33 dB is an RMS error of about 5.7 levels.
      EXPECT_GT(psnr, 33.0) << "frame " << t;
      if (t == 0) std::printf("AV1 %ux%u: key frame %d bytes, PSNR %.2f dB\n", c.w, c.h,
                              int(frame->av1s().frames(0).data().size()), psnr);
    }
  }
}

// One frame message carrying the packets of two pictures gives the second;
// the first is given up safely although libaom reuses its buffers.
TEST(AomDecoder, SeveralPicturesInOneFrameGiveTheNewest) {
  constexpr uint32_t W = 256, H = 128;
  auto enc = Encoder::create(AomEncoderConfig{W, H, 1.0f, std::nullopt}, false);
  ASSERT_TRUE(enc) << enc.error();
  Picture a{scene::desktop(int(W), int(H), 0), W, H};
  // The second picture is one flat colour, far from the desktop scene, so the two PSNR checks at
  // the end can tell clearly which one was delivered.
  Picture b{std::vector<uint8_t>(size_t(W) * H * 4), W, H};
  scene::fill_rect(b.bgra, int(W), int(H), 0, 0, int(W), int(H), 0x2060C0);
  auto fa = encode_picture(*enc, a, 0);
  auto fb = encode_picture(*enc, b, 33);
  ASSERT_TRUE(fa && fb);
  jqb::VideoFrame both = *fa;
  // Appended after the first picture's packets, because the second picture is predicted from the
  // first and order matters to the decoder.
  for (const auto& f : fb->av1s().frames()) *both.mutable_av1s()->add_frames() = f;

  Decoder dec(CodecFormat::AV1);
  RgbImage rgb;
  auto got = dec.decode_video_frame(both, rgb, nullptr);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_GT(scene::psnr_rgb(b.bgra, rgb.raw, rgb.stride(), int(W), int(H)), 35.0);
  EXPECT_LT(scene::psnr_rgb(a.bgra, rgb.raw, rgb.stride(), int(W), int(H)), 20.0);
}

// What a peer sends is checked by libaom: garbage, a cut packet or a packet
// out of order is an error, never a crash, and the decoder takes the next
// key frame.
TEST(AomDecoder, BadInputIsAnErrorAndTheNextKeyFrameDecodes) {
  constexpr uint32_t W = 320, H = 200;
  auto enc = Encoder::create(AomEncoderConfig{W, H, 1.0f, std::nullopt}, false);
  ASSERT_TRUE(enc) << enc.error();
  const Picture p{scene::desktop(int(W), int(H), 0), W, H};
  auto key = encode_picture(*enc, p, 0);
  ASSERT_TRUE(key) << key.error();
  const std::string packet = key->av1s().frames(0).data();

  Decoder dec(CodecFormat::AV1);
  RgbImage rgb;
  // A marker, not a picture: if a refused packet touched the image, the comparison after the loop
  // would notice.
  rgb.raw = {1, 2, 3};
  auto with = [](const std::string& data) {
    jqb::VideoFrame f;
    f.mutable_av1s()->add_frames()->set_data(data);
    return f;
  };
  for (const std::string& bad : {std::string(100, '\x5a'), packet.substr(0, packet.size() / 2), std::string("\x12"),
                                 std::string()}) {
    auto r = dec.decode_video_frame(with(bad), rgb, nullptr);
    // Accepts an error as well as success without a picture, since either is fine for input that
    // holds no complete frame. What must not happen is a picture.
    EXPECT_FALSE(r && *r) << "a picture from " << bad.size() << " bad bytes";
  }
  EXPECT_EQ(rgb.raw, (std::vector<uint8_t>{1, 2, 3}));
  // The error names libaom's code and the failing call's place in this module.
  auto junk = dec.decode_video_frame(with(std::string(100, '\x5a')), rgb, nullptr);
  ASSERT_FALSE(junk);
  // rfind with position 0 tests for a prefix. The code's number is left open, so only the wording
  // before it is fixed.
  EXPECT_EQ(junk.error().rfind("FailedCall(\"errcode=", 0), 0u) << junk.error();
  EXPECT_NE(junk.error().find(" scrap::common::aom:src/common/aomcodec.cpp:"), std::string::npos)
      << junk.error();
  // The same decoder has now refused five inputs, so this shows that it recovers without being
  // recreated.
  auto good = dec.decode_video_frame(*key, rgb, nullptr);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(*good);

  // A VP9 frame on the AV1 decoder is refused by kind.
  jqb::VideoFrame vp9;
  // The error names the kind of the frame, not the kind of the decoder, as the VP8 decoder given
  // an AV1 frame confirms below.
  vp9.mutable_vp9s()->add_frames()->set_data("x");
  EXPECT_EQ(dec.decode_video_frame(vp9, rgb, nullptr).error(), "vp9 decoder not available");
  Decoder vp8(CodecFormat::VP8);
  EXPECT_EQ(vp8.decode_video_frame(*key, rgb, nullptr).error(), "av1 decoder not available");
}

TEST(Av1SpeedTest, VerdictNeedsBothTimesUnderTheirLimits) {
  struct Case {
    double key, rest;
    const char* verdict;
  };
  for (const Case& c : {Case{89.9, 29.9, "Y"}, Case{90.0, 10.0, "N"}, Case{10.0, 30.0, "N"}, Case{0, 0, "Y"}}) {
    EXPECT_STREQ(scrap::aom::av1_speed_verdict(c.key, c.rest), c.verdict) << c.key << " " << c.rest;
  }
}

TEST(Av1SpeedTest, AStoredVerdictSkipsTheTest) {
  for (const char* stored : {"Y", "N"}) {
    HostProbe probe;
    probe.option = [&](const std::string& key) { return key == "av1-test" ? std::string(stored) : std::string(); };
    set_host_probe(probe);
    // The capture must exist before test_av1 runs, or the message it looks for would be missed.
    testsupport::LogCapture logs;
    scrap::aom::test_av1();
    const auto records = logs.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
      return r.message == "skip test av1" && r.target == "scrap::common::codec";
    })) << stored;
  }
  // The probe is global and its lambda refers to the loop's variable, so it must be replaced
  // before later tests can call it.
  set_host_probe(HostProbe{});
}

}  // namespace
