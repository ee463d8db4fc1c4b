// The benchmarks build unchanged on an older tree for before/after figures
// (configure with -DNORVALIS_BENCH_BASE=ON there). That tree has neither row
// bands for the colour conversion nor the option helper of the quality
// controller: stand-ins with the same names give its behaviour (conversion on
// the calling thread; the viewer's wishes set on the controller directly).
// In this tree the header adds nothing.
#pragma once

#ifdef NORVALIS_BENCH_BASE
#include <cstdint>
#include <vector>

#include "scrap/common/convert.h"

namespace scrap::convert {
class RowBands {
 public:
  explicit RowBands(unsigned) {}
  unsigned bands() const { return 1; }
};
inline vexo_common::Result<size_t> convert_to_yuv(const PixelBuffer& frame, const codec::YuvFormat& layout,
                                                  std::vector<uint8_t>& dst, std::vector<uint8_t>& mid, RowBands*) {
  return convert_to_yuv(frame, layout, dst, mid);
}
}  // namespace scrap::convert

#if __has_include("server/services/video_qos.h")
#include "message.pb.h"
#include "server/services/video_qos.h"
namespace server::video_qos {
inline void apply_user_options(VideoQos& qos, std::int32_t id, const jqb::OptionMessage& o) {
  if (o.image_quality() != jqb::ImageQuality::NotSet) qos.user_image_quality(id, o.image_quality(), 0);
  else if (o.custom_image_quality() > 0) qos.user_image_quality(id, o.custom_image_quality(), o.custom_image_quality());
  if (o.custom_fps() > 0) qos.user_custom_fps(id, o.custom_fps());
}
}  // namespace server::video_qos
#endif
#endif
