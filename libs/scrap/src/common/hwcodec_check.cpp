// The availability test of the probe process: each hardware encoder and
// decoder candidate runs one frame, and those that deliver it in time make
// the record.
#include <chrono>
#include <climits>

#include "hwcodec/ffmpeg_ram.h"
#include "hwcodec/log.h"
#include "hwcodec/ram.h"
#include "hwcodec/util.h"
#include "scrap/common/hwcodec.h"
#include "scrap/common/hwcodec_streams.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/log.h"

namespace scrap::hwcodec {

namespace {

constexpr const char* kEncodeTarget = "hwcodec::ffmpeg_ram::encode";
constexpr const char* kDecodeTarget = "hwcodec::ffmpeg_ram::decode";
constexpr const char* kHwcodecCheckTarget = "scrap::common::hwcodec";

const char* yes(bool b) { return b ? "true" : "false"; }

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(vexo_common::machine_now() - start).count();
}

struct Support {
  bool nv = false, amd = false, intel = false, vaapi = false;
};

Support probe(const AvailabilityInputs& in) {
  Support s;
  s.nv = (in.probe_nv ? in.probe_nv() : ::hwcodec::util::probe_nv_support()) == 0;
  s.amd = (in.probe_amf ? in.probe_amf() : ::hwcodec::util::probe_amf_support()) == 0;
  s.intel = (in.probe_intel ? in.probe_intel() : ::hwcodec::util::probe_intel_support()) == 0;
  s.vaapi = (in.probe_vaapi ? in.probe_vaapi() : ::hwcodec::util::probe_vaapi_support()) == 0;
  return s;
}

std::vector<CodecInfo> candidates(const std::vector<Candidate>& table, const Support& s) {
  std::vector<CodecInfo> out;
  for (const Candidate& c : table) {
    if (c.when == Candidate::When::Always || (c.when == Candidate::When::Nvidia && s.nv) ||
        (c.when == Candidate::When::Amd && s.amd) || (c.when == Candidate::When::Vaapi && s.vaapi))
      out.push_back(c.info);
  }
  return out;
}

bool format_passed(const std::vector<CodecInfo>& passed, HwCodecFormat f) {
  for (const auto& p : passed)
    if (p.format == f) return true;
  return false;
}

CodecInfo entry(const char* name, HwCodecFormat f, int priority, HwDeviceType device) {
  return CodecInfo{name, std::nullopt, f, priority, device};
}

}  // namespace

std::vector<Candidate> AvailabilityInputs::default_encoders() {
  using W = Candidate::When;
  const auto none = HwDeviceType::NONE;
  return {{entry("h264_nvenc", HwCodecFormat::H264, 0, none), W::Nvidia},
          {entry("hevc_nvenc", HwCodecFormat::H265, 0, none), W::Nvidia},
          {entry("h264_amf", HwCodecFormat::H264, 0, none), W::Amd},
          {entry("hevc_amf", HwCodecFormat::H265, 0, none), W::Amd},
          {entry("h264_vaapi", HwCodecFormat::H264, 1, none), W::Vaapi}};
}

std::vector<Candidate> AvailabilityInputs::default_decoders() {
  using W = Candidate::When;
  return {{entry("h264", HwCodecFormat::H264, 1, HwDeviceType::CUDA), W::Nvidia},
          {entry("hevc", HwCodecFormat::H265, 1, HwDeviceType::CUDA), W::Nvidia},
          {entry("h264", HwCodecFormat::H264, 1, HwDeviceType::VAAPI), W::Vaapi},
          {entry("hevc", HwCodecFormat::H265, 1, HwDeviceType::VAAPI), W::Vaapi}};
}

std::vector<CodecInfo> test_hw_encoders(const AvailabilityInputs& in) {
  ::hwcodec::ensure_parent_death_signal();
  const Support s = probe(in);
  NV_DEBUG(kEncodeTarget, "GPU support detected - NV: {}, AMF: {}, Intel: {}", yes(s.nv), yes(s.amd), yes(s.intel));
  // A machine without a GPU is no fault: its VA-API codecs are left out
  // here rather than failing, each with an error, to open a device.
  if (!s.vaapi) NV_DEBUG(kEncodeTarget, "No GPU device node: VA-API codecs are not tried");
  const auto list = candidates(in.encoders, s);
  std::vector<CodecInfo> passed;
  int length = 0;
  ::hwcodec::init_ffmpeg_logging();
  if (ffmpeg_ram_frame_layout(::hwcodec::kPixfmtNv12, 1280, 720, 0, nullptr, nullptr, &length) != 0 || length <= 0) {
    NV_DEBUG(kEncodeTarget, "Failed to generate dummy YUV data");
    return passed;
  }
  const std::vector<uint8_t> frame(size_t(length), 0);
  for (const CodecInfo& c : list) {
    if (format_passed(passed, c.format)) continue;
    NV_DEBUG(kEncodeTarget, "Testing encoder: {}", c.name);
    ::hwcodec::RamEncoderParams p;
    p.name = c.name;
    p.width = 1280;
    p.height = 720;
    p.pixfmt = ::hwcodec::kPixfmtNv12;
    p.align = 0;
    p.fps = 30;
    p.gop = INT_MAX;
    p.rc = 1;
    p.quality = 0;
    p.kbs = 1000;
    p.q = -1;
    p.thread_count = 4;
    auto e = ::hwcodec::RamEncoder::create(std::move(p));
    if (!e) {
      NV_DEBUG(kEncodeTarget, "Failed to create encoder {}", c.name);
      continue;
    }
    NV_DEBUG(kEncodeTarget, "Encoder {} created successfully", c.name);
    const auto start = vexo_common::machine_now();
    int code = 0;
    const auto* packets = e->encode(frame, 0, &code);
    const int64_t ms = elapsed_ms(start);
    bool ok = false;
    if (!packets) {
      NV_DEBUG(kEncodeTarget, "Encoder {} test attempt 1 returned error: {}", c.name, code);
    } else if (packets->size() == 1) {
      const int key = (*packets)[0].key;
      if (key == 1 && ms <= 999) {
        NV_DEBUG(kEncodeTarget, "Encoder {} test passed on attempt 1", c.name);
        passed.push_back(c);
        ok = true;
      } else {
        NV_DEBUG(kEncodeTarget, "Encoder {} test failed on attempt 1 - key: {}, timeout: {}ms", c.name, key, ms);
      }
    } else {
      NV_DEBUG(kEncodeTarget, "Encoder {} test failed on attempt 1 - wrong frame count: {}", c.name, packets->size());
    }
    if (!ok)
      NV_DEBUG(kEncodeTarget, "Encoder {} test failed after retries{}", c.name,
               packets ? std::string() : " (last err: " + std::to_string(code) + ")");
  }
  return passed;
}

std::vector<CodecInfo> test_hw_decoders(const AvailabilityInputs& in) {
  const Support s = probe(in);
  NV_DEBUG(kDecodeTarget, "Linux GPU support detected - NV: {}", yes(s.nv));
  std::vector<CodecInfo> passed;
  for (const CodecInfo& c : candidates(in.decoders, s)) {
    if (format_passed(passed, c.format)) continue;
    NV_DEBUG(kDecodeTarget, "Testing decoder: {} (hwdevice: {})", c.name, hw_device_type_name(c.hwdevice));
    auto d = ::hwcodec::RamDecoder::create({c.name, int32_t(c.hwdevice), 4});
    if (!d) {
      NV_DEBUG(kDecodeTarget, "Failed to create decoder {}", c.name);
      continue;
    }
    NV_DEBUG(kDecodeTarget, "Decoder {} created successfully", c.name);
    std::span<const uint8_t> stream;
    if (c.format == HwCodecFormat::H264) stream = test_streams::kH264;
    else if (c.format == HwCodecFormat::H265) stream = test_streams::kH265;
    else {
      NV_ERROR(kDecodeTarget, "Unsupported format: {}, skipping", hw_codec_format_name(c.format));
      continue;
    }
    const auto start = vexo_common::machine_now();
    int code = 0;
    const auto* pictures = d->decode(stream, &code);
    const int64_t ms = elapsed_ms(start);
    if (!pictures) {
      NV_DEBUG(kDecodeTarget, "Decoder {} test failed with error: {}", c.name, code);
    } else if (ms < 1000) {
      NV_DEBUG(kDecodeTarget, "Decoder {} test passed", c.name);
      passed.push_back(c);
    } else {
      NV_DEBUG(kDecodeTarget, "Decoder {} test failed - timeout: {}ms", c.name, ms);
    }
  }
  return passed;
}

std::string probe_hwcodec_availability(const AvailabilityInputs& in) {
  HwCodecConfig c;
  c.signature = 0;
  c.ram_encode = test_hw_encoders(in);
  c.ram_decode = test_hw_decoders(in);
  c.ram_decode.push_back(entry("h264", HwCodecFormat::H264, 3, HwDeviceType::NONE));
  c.ram_decode.push_back(entry("hevc", HwCodecFormat::H265, 3, HwDeviceType::NONE));
  NV_DEBUG(kHwcodecCheckTarget, "{}", c.debug_string());
  return c.to_json();
}

}  // namespace scrap::hwcodec
