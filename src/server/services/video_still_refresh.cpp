#include "server/services/video_still_refresh.h"

#include <string>
#include <variant>

#include "server/services/video_log_targets.h"
#include "vexo_common/log.h"

namespace server::video_service {

using scrap::codec::CodecFormat;
using scrap::codec::EncoderConfig;
using vexo_common::ErrorKind;
using vexo_common::Result;

DriverClass driver_class(const EncoderConfig& config) {
  const auto* hw = std::get_if<scrap::codec::HwRamEncoderConfig>(&config);
  if (!hw) return DriverClass::Other;
  const std::string& n = hw->name;
  if (n == "h264_nvenc" || n == "hevc_nvenc") return DriverClass::Nvenc;
  if (n == "h264_qsv" || n == "hevc_qsv") return DriverClass::Qsv;
  if (n == "h264_amf" || n == "hevc_amf") return DriverClass::Amf;
  if (n == "h264_vaapi") return DriverClass::Vaapi;
  if (n == "hevc_videotoolbox") return DriverClass::VideoToolbox;
  if (n == "h264_mediacodec" || n == "hevc_mediacodec") return DriverClass::MediaCodec;
  return DriverClass::Other;
}

std::uint64_t refresh_budget(CodecFormat codec, float q, DriverClass driver_family) {
  const int driver = static_cast<int>(driver_family);
  // Columns: q >= 1.5, 0.67 <= q < 1.5, 0.5 <= q < 0.67, q < 0.5.
  const int col = q >= 1.5f ? 0 : (q >= 0.67f ? 1 : (q >= 0.5f ? 2 : 3));
  static constexpr std::uint64_t vp8[4] = {30, 20, 20, 20};
  static constexpr std::uint64_t vp9[4] = {20, 20, 20, 40};
  static constexpr std::uint64_t other_hw[4] = {30, 60, 60, 90};
  static constexpr std::uint64_t h264[6][4] = {{30, 60, 50, 80},   {110, 130, 70, 80}, {110, 170, 150, 150},
                                               {60, 90, 100, 150}, {30, 60, 60, 90},   {10, 20, 20, 50}};
  static constexpr std::uint64_t h265[6][4] = {{30, 60, 90, 160}, {30, 30, 30, 150}, {120, 200, 200, 200},
                                               {30, 60, 60, 90},  {90, 50, 90, 90},  {20, 20, 20, 90}};
  const bool known = driver >= 0 && driver < 6;
  switch (codec) {
    case CodecFormat::VP8: return vp8[col];
    case CodecFormat::VP9: return vp9[col];
    case CodecFormat::H264: return known ? h264[driver][col] : other_hw[col];
    case CodecFormat::H265: return known ? h265[driver][col] : other_hw[col];
    default: return 0;
  }
}

void log_refresh_failure(const Result<jqb::VideoFrame>& refreshed, RefreshState& still, Instant now) {
  const std::string& e = refreshed.error();
  const std::uint64_t failures = still.failures;
  if (refreshed.is(ErrorKind::NoValidFrame)) {
    if (auto n = still.no_output_log.tick(now)) {
      if (*n > 1) NV_TRACE(REFRESH_LOG_TARGET, "static refresh produced no output: {} (x{})", e, *n);
      else NV_TRACE(REFRESH_LOG_TARGET, "static refresh produced no output: {}", e);
    }
  } else if (auto n = still.failure_log.tick(now)) {
    if (*n > 1) NV_DEBUG(REFRESH_LOG_TARGET, "static refresh failed ({}): {} (x{})", failures, e, *n);
    else NV_DEBUG(REFRESH_LOG_TARGET, "static refresh failed ({}): {}", failures, e);
  }
}

}  // namespace server::video_service
