// The H.264/H.265 codec front, the decoder set's H.264/H.265 slots and the
// availability test, over FFmpeg's software codecs standing in for hardware
// ones (there is no GPU here).
#include <gtest/gtest.h>

#include <climits>

#include "hwcodec/ffmpeg.h"
#include "hwcodec/ffmpeg_ram.h"
#include "hwcodec/ram.h"
#include "hwcodec/util.h"
#include "log_capture.h"
#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "scrap/common/hwcodec.h"
#include "synthetic_scene.h"

namespace {

namespace hw = scrap::hwcodec;
using scrap::PixelBuffer;
using scrap::Pixfmt;
namespace codec = scrap::codec;
namespace convert = scrap::convert;
using codec::CodecFormat;
using hw::CodecInfo;
using hw::HwCodecFormat;
using hw::HwDeviceType;
using testsupport::LogCapture;

// Options as the codecs read them, without a configuration store.
class Options {
 public:
  // Installs a probe whose option callback answers the given value for "enable-hwcodec" and an
  // empty string for other keys. The probe is global to the codecs, so it stays in force until the
  // destructor runs.
  explicit Options(std::string enable_hwcodec) {
    codec::HostProbe p;
    p.option = [v = std::move(enable_hwcodec)](const std::string& key) {
      return key == "enable-hwcodec" ? v : std::string();
    };
    codec::set_host_probe(p);
  }
  // Puts an empty probe back, not the one that was there before. Two objects must therefore not
  // overlap: the end of the inner one would also switch off the outer one.
  ~Options() { codec::set_host_probe({}); }
};

codec::HwRamEncoderConfig hw_config(const std::string& name, uint32_t w, uint32_t h, float q = 1.0f) {
  codec::HwRamEncoderConfig c;
  c.name = name;
  c.width = w;
  c.height = h;
  c.quality = q;
  return c;
}

// The second field, printed as mc_name in the logs, stays unset. Without a fourth argument the
// entry describes a software codec, which is how the tests tell it from a CUDA or VAAPI one of the
// same name.
CodecInfo info(const char* name, HwCodecFormat f, int prio, HwDeviceType d = HwDeviceType::NONE) {
  return CodecInfo{name, std::nullopt, f, prio, d};
}

TEST(HwRamFront, BitrateFormatAndCreationRecord) {
  struct Case {
    const char* name;
    float q;
    uint32_t kbs;
  };
  // The rate does not follow the ratio in a straight line: for H.264 at 1920x1080, ratio 1 gives
  // 4004, ratio 0.5 gives 2073 rather than 2002, and ratio 2 gives 5463 rather than 8008. H.265
  // gets less than H.264 at the same ratio.
  for (const Case& c : std::vector<Case>{{"h264_nvenc", 1.0f, 4004},
                                         {"h264_nvenc", 0.5f, 2073},
                                         {"h264_nvenc", 2.0f, 5463},
                                         {"hevc_vaapi", 1.0f, 3038},
                                         {"hevc_vaapi", 0.5f, 1554},
                                         {"hevc_vaapi", 2.0f, 4804},
                                         {"h264_amf", 0.0f, 0}})
    EXPECT_EQ(hw::hw_bitrate(c.name, 1920, 1080, c.q), c.kbs) << c.name << " " << c.q;

  EXPECT_EQ(hw::format_from_name("h264_nvenc"), HwCodecFormat::H264);
  EXPECT_EQ(hw::format_from_name("hevc_vaapi"), HwCodecFormat::H265);
  EXPECT_EQ(hw::format_from_name("libx264"), HwCodecFormat::H264);
  EXPECT_EQ(hw::format_from_name("mjpeg"), std::nullopt);
  // The next three creations fail at different stages, each with its own text: a name that gives
  // no format, a configuration of another encoder's type, and a name with a good format whose
  // encoder does not open here.
  auto bad = hw::HwRamEncoder::create(hw_config("mjpeg", 64, 64));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "failed to get format from name:mjpeg");
  EXPECT_EQ(hw::HwRamEncoder::create(codec::VpxEncoderConfig{}).error(), "encoder type mismatch");
  EXPECT_EQ(hw::HwRamEncoder::create(hw_config("h264_vaapi", 64, 64)).error(), "Failed to create encoder");

  auto e = hw::HwRamEncoder::create(hw_config("libx264", 1920, 1080));
  ASSERT_TRUE(e) << e.error();
  const auto& p = (*e)->native().params();
  EXPECT_EQ(p.kbs, 4004);
  EXPECT_EQ(p.gop, INT_MAX);  // no key-frame interval
  EXPECT_EQ(p.pixfmt, 23);
  EXPECT_EQ(p.rc, 1);
  EXPECT_EQ(p.fps, 30);
  EXPECT_EQ((*e)->bitrate(), 4004u);
  EXPECT_TRUE((*e)->can_change_quality());
  EXPECT_TRUE((*e)->is_hardware());
  const auto y = (*e)->yuv_format();
  EXPECT_EQ(y.pixfmt, codec::PixelFormat::NV12);
  ASSERT_EQ(y.stride.size(), 2u);
  // The U offset is the size of the luma plane, counted with the encoder's stride and not the
  // picture width, since rows may be padded.
  EXPECT_EQ(y.u, y.stride[0] * 1080);

  // Ratio 0 gives 0 kbit/s: the bitrate stays, the ratio is kept.
  EXPECT_TRUE((*e)->set_quality(0.0f));
  EXPECT_EQ((*e)->bitrate(), 4004u);
  EXPECT_EQ((*e)->quality(), 0.0f);
  EXPECT_TRUE((*e)->set_quality(0.5f));
  EXPECT_EQ((*e)->bitrate(), 2073u);
  // The context counts in bit/s, so 2073 kbit/s is 2073 * 1000. Reading it from the context shows
  // that the change reached the open encoder and not just the front's own copy.
  EXPECT_EQ(::hwcodec::ram_encoder_context((*e)->native().native())->bit_rate, 2073000);
}

TEST(HwRamFront, EncodeFrameGivesH264Packets) {
  auto e = hw::HwRamEncoder::create(hw_config("libx264", 320, 240));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->encode_frame(codec::TextureFrame{}, 0).error(), "not pixelfbuffer frame");
  // The size comes from the native layout, which includes any row padding, so it can be more than
  // 320 * 240 * 3 / 2.
  std::vector<uint8_t> frame(size_t((*e)->native().length()), 0);
  auto short_frame = (*e)->encode_frame(std::span<const uint8_t>(frame).first(100), 0);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error(), "Failed to encode: RAM encode failed: -1");
  // The number 77 must come back as the packet's pts. The refused short frame has not used up the
  // opening key frame, so this frame still gets it.
  auto vf = (*e)->encode_frame(std::span<const uint8_t>(frame), 77);
  ASSERT_TRUE(vf) << vf.error();
  ASSERT_TRUE(vf->has_h264s());
  ASSERT_EQ(vf->h264s().frames_size(), 1);
  EXPECT_TRUE(vf->h264s().frames(0).key());
  EXPECT_EQ(vf->h264s().frames(0).pts(), 77);
  EXPECT_EQ(vf->display(), 0);
}

TEST(HwRamFront, DecoderChoiceAndFallbackToSoftware) {
  {
    Options off("N");
    hw::set_hwcodec_config(R"({"ram_decode":[{"name":"hevc","format":"H265","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}]})");
    // The record offers a VAAPI decoder of priority 1, but with the option at "N" the record is
    // passed over and the answer is the software decoder of priority 3. VP9 has no decoder here at
    // all.
    EXPECT_EQ(hw::HwRamDecoder::try_get(CodecFormat::H265), info("hevc", HwCodecFormat::H265, 3));
    EXPECT_EQ(hw::HwRamDecoder::try_get(CodecFormat::VP9), std::nullopt);
  }
  // The block above has ended, so its probe is already removed. Declared any earlier, this object
  // would lose its own probe at that point.
  Options on("");
  // The probed VAAPI decoder is preferred, fails to open here, and takes the
  // decoder list with it: the next decoder is FFmpeg's software one.
  hw::set_hwcodec_config(R"({"ram_decode":[{"name":"h264","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"},)"
                              R"({"name":"h264","format":"H264","priority":3,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
  // The lower number wins: priority 1 with VAAPI goes before priority 3 without a device.
  EXPECT_EQ(hw::HwRamDecoder::try_get(CodecFormat::H264),
            info("h264", HwCodecFormat::H264, 1, HwDeviceType::VAAPI));
  LogCapture log;
  codec::Decoder failing(CodecFormat::H264);
  EXPECT_FALSE(failing.valid());
  EXPECT_TRUE(log.contains("try create Some(CodecInfo { name: \"h264\", mc_name: None, format: H264, priority: 1, "
                           "hwdevice: AV_HWDEVICE_TYPE_VAAPI }) ram decoder"));
  EXPECT_TRUE(log.contains("create H264 ram decoder failed: Failed to create decoder"));
  // The record changed under the negotiation, which runs again before the
  // failure is told.
  std::vector<std::string> order;
  // Keeps just the three kinds of message whose order matters, so other log lines in between
  // cannot upset the comparison.
  for (const auto& r : log.records())
    if (r.message.starts_with("clear hwcodec config") || r.message.starts_with("update:") ||
        r.message.starts_with("create H264 ram decoder failed"))
      order.push_back(r.message);
  EXPECT_EQ(order, (std::vector<std::string>{"clear hwcodec config, vram: false, encode: false", "update:Check",
                                             "create H264 ram decoder failed: Failed to create decoder"}));
  // The failed VAAPI decoder took the software entry of the record with it, so the next decoder
  // has to find its codec without the record.
  EXPECT_TRUE(hw::HwCodecConfig::get().ram_decode.empty());
  codec::Decoder software(CodecFormat::H264);
  EXPECT_TRUE(software.valid());
  const auto d = codec::Decoder::supported_decodings(std::nullopt, {});
  EXPECT_EQ(d.ability_h264(), 1);
  EXPECT_EQ(d.ability_h265(), 1);
  // The record outlives the test, so it is emptied for the tests that run after this one.
  hw::set_hwcodec_config("{}");
}

// A scene through the H.264 encoder front and the client's decoder set comes
// back as the same picture.
TEST(HwRamFront, SceneRoundTripThroughTheDecoderSet) {
  Options on("");
  const int W = 640, H = 360;
  auto e = hw::HwRamEncoder::create(hw_config("libx264", W, H, 2.0f));
  ASSERT_TRUE(e);
  codec::Decoder dec(CodecFormat::H264);
  ASSERT_TRUE(dec.valid());
  // Both buffers are reused from frame to frame. The conversion returns how many bytes of yuv
  // belong to the current frame, and just that many go to the encoder.
  std::vector<uint8_t> yuv, mid;
  codec::RgbImage rgb;
  rgb.fmt = codec::ImageFormat::ARGB;
  // One encoder and one decoder serve all three frames, so the later pictures also depend on the
  // state both keep from the earlier ones. The times step by 33 ms.
  for (int t = 0; t < 3; t++) {
    const auto bgra = scene::desktop(W, H, t);
    PixelBuffer pb;
    pb.data = bgra.data();
    pb.size = bgra.size();
    pb.width = W;
    pb.height = H;
    pb.strides = {size_t(W) * 4};
    pb.pixfmt = Pixfmt::BGRA;
    auto n = convert::convert_to_yuv(pb, (*e)->yuv_format(), yuv, mid);
    ASSERT_TRUE(n) << n.error();
    auto vf = (*e)->encode_frame(std::span<const uint8_t>(yuv.data(), *n), t * 33);
    ASSERT_TRUE(vf) << vf.error();
    // Starts at the value that is not expected, so finding I420 afterwards proves that the decoder
    // wrote it.
    jqb::Chroma chroma = jqb::I444;
    auto got = dec.decode_video_frame(*vf, rgb, &chroma);
    ASSERT_TRUE(got) << got.error();
    // There are two levels here: the result holds no error, and its value says that a picture was
    // really produced in rgb.
    ASSERT_TRUE(*got);
    EXPECT_EQ(chroma, jqb::I420);
    ASSERT_EQ(rgb.w, uint32_t(W));
    ASSERT_EQ(rgb.h, uint32_t(H));
    // libyuv's ARGB is B, G, R, A in memory, as the scene's BGRA.
    EXPECT_GT(scene::psnr_rgb(bgra, rgb.raw, rgb.stride(), W, H), 30.0) << t;
  }
}

// A probe answers 0 for present and a negative number for absent, so this describes a machine with
// Intel support and a device node but neither NVIDIA nor AMD. The candidate tables keep their
// defaults unless a test replaces them.
hw::AvailabilityInputs no_drivers() {
  hw::AvailabilityInputs in;
  in.probe_nv = [] { return -1; };
  in.probe_amf = [] { return -1; };
  in.probe_intel = [] { return 0; };
  // A device node VA-API cannot use (none opens here).
  in.probe_vaapi = [] { return 0; };
  return in;
}

// Compared as text, so the order of the keys and of the two decoders counts as well as the values.
constexpr const char* kSoftwareDecodersOnly =
    R"({"signature":0,"ram_encode":[],"ram_decode":[{"name":"h264","format":"H264","priority":3,)"
    R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"},{"name":"hevc","format":"H265","priority":3,)"
    R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})";

TEST(HwcodecAvailability, NothingButSoftwareDecodersWhereVaapiFails) {
  LogCapture log;
  const std::string json = hw::probe_hwcodec_availability(no_drivers());
  EXPECT_EQ(json, kSoftwareDecodersOnly);
  EXPECT_TRUE(log.contains("GPU support detected - NV: false, AMF: false, Intel: true"));
  EXPECT_TRUE(log.contains("Testing encoder: h264_vaapi"));
  // The VAAPI candidates are let in because probe_vaapi answers 0, and they fail later, when the
  // device is opened. The NVIDIA ones are dropped before any test, which is why no line names them
  // below.
  EXPECT_TRUE(log.contains("[FFMPEG_RAM_ENC] av_hwdevice_ctx_create failed"));
  EXPECT_TRUE(log.contains("Failed to create encoder h264_vaapi"));
  EXPECT_TRUE(log.contains("Testing decoder: h264 (hwdevice: AV_HWDEVICE_TYPE_VAAPI)"));
  EXPECT_TRUE(log.contains("Failed to create decoder hevc"));
  EXPECT_FALSE(log.contains("Testing encoder: h264_nvenc"));
  EXPECT_FALSE(log.contains("AV_HWDEVICE_TYPE_CUDA"));
}

// Without any GPU device node the VA-API candidates are not tried: a machine
// without a GPU logs no error for its probe.
TEST(HwcodecAvailability, NoGpuDeviceNodeTriesNoVaapiAndLogsNoError) {
  testsupport::TempDir empty("nv-no-dri");
  EXPECT_EQ(::hwcodec::util::probe_vaapi_support(empty.path().c_str()), -1);
  EXPECT_EQ(::hwcodec::util::probe_vaapi_support((empty.path() / "absent").c_str()), -1);
  // An empty ordinary file is enough for the answer 0: the probe goes by the node's presence and
  // does not find out whether it works. That is left to the codec tests.
  testsupport::write_file(empty.path() / "renderD128", "");
  EXPECT_EQ(::hwcodec::util::probe_vaapi_support(empty.path().c_str()), 0);

  auto in = no_drivers();
  in.probe_vaapi = [] { return -1; };
  LogCapture log;
  EXPECT_EQ(hw::probe_hwcodec_availability(in), kSoftwareDecodersOnly);
  EXPECT_TRUE(log.contains("No GPU device node: VA-API codecs are not tried"));
  EXPECT_FALSE(log.contains("Testing encoder"));
  // The two software decoders are in the result although no decoder was tested, so they get there
  // without passing through the candidate test.
  EXPECT_FALSE(log.contains("Testing decoder"));
  // Levels grow from severe to detailed, so a value above Warn means Info or finer.
  for (const auto& r : log.records())
    EXPECT_GT(int(r.level), int(vexo_common::log::Level::Warn)) << r.target << ": " << r.message;
}

// Software codecs in the candidate tables run the branches a working GPU
// would: the first that passes keeps the later ones of its format out.
TEST(HwcodecAvailability, CandidatesThatPassAndFail) {
  using W = hw::Candidate::When;
  auto in = no_drivers();
  // Lets in the candidates marked Nvidia. The AMD probe still answers -1, so the libx265 entry is
  // left out before it is even tried.
  in.probe_nv = [] { return 0; };
  in.encoders = {
      {info("libvpx-vp9", HwCodecFormat::VP9, 0), W::Always},  // holds its first frames back
      {info("libx264", HwCodecFormat::H264, 0), W::Nvidia},
      {info("libx264", HwCodecFormat::H264, 1), W::Always},
      {info("libx265", HwCodecFormat::H265, 0), W::Amd},        // AMD is not there
  };
  in.decoders = {
      {info("h264", HwCodecFormat::H264, 1, HwDeviceType::CUDA), W::Nvidia},  // no CUDA device
      {info("h264", HwCodecFormat::H264, 1), W::Always},
      {info("h264", HwCodecFormat::H264, 2), W::Always},
      {info("hevc", HwCodecFormat::H265, 1), W::Always},
  };
  LogCapture log;
  const auto encoders = hw::test_hw_encoders(in);
  // The first libx264 passes and settles H.264, so the second, with priority 1, is not tested:
  // "Testing encoder: libx264" is logged once. VP9 gives no result because its encoder answers -1
  // on each attempt.
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0], info("libx264", HwCodecFormat::H264, 0));
  EXPECT_TRUE(log.contains("Encoder libx264 test passed on attempt 1"));
  EXPECT_EQ(log.count_equal("Testing encoder: libx264"), 1);
  EXPECT_FALSE(log.contains("libx265"));
  // This FFmpeg may be built without libvpx; the retry messages can be expected only where the
  // encoder was created.
  if (log.contains("Encoder libvpx-vp9 created successfully")) {
    EXPECT_TRUE(log.contains("Encoder libvpx-vp9 test attempt 1 returned error: -1"));
    EXPECT_TRUE(log.contains("Encoder libvpx-vp9 test failed after retries (last err: -1)"));
  }

  const auto decoders = hw::test_hw_decoders(in);
  // A failure does not settle a format: the CUDA entry fails, the next h264 passes, and the one
  // with priority 2 is then left out. The result keeps the order of the table.
  EXPECT_EQ(decoders, (std::vector<CodecInfo>{info("h264", HwCodecFormat::H264, 1), info("hevc", HwCodecFormat::H265, 1)}));
  EXPECT_TRUE(log.contains("Linux GPU support detected - NV: true"));
  EXPECT_TRUE(log.contains("Failed to create decoder h264"));
  EXPECT_TRUE(log.contains("Decoder hevc test passed"));
}

}  // namespace
