// What a video run captures from: the capturer of a display or camera with
// the geometry it was opened for, and the checks that end the run when the
// display or the privacy mode no longer matches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scrap/common/capture.h"
#include "server/services/service.h"
#include "server/services/video_source.h"
#include "vexo_common/result.h"

namespace server::video_service {

// What one run captures from, as it was when the run built it.
struct CaptureTarget {
  std::unique_ptr<scrap::Capturer> capturer;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t source_count = 0;
  std::size_t current = 0;
  std::int32_t privacy_owner = 0;
};

vexo_common::Result<CaptureTarget> build_capture_target(std::size_t index, VideoSource source,
                                                        scrap::SharedCapture* shared);

// The captured display's geometry or the number of displays changed: the
// viewers are told the new geometry and the run restarts (NeedSwitch).
vexo_common::Status check_display_changed(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                          const CaptureTarget& target, bool refresh);

// Another connection took privacy mode (or gave it up): the run restarts.
vexo_common::Status check_privacy_mode_changed(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                               const CaptureTarget& target);

}  // namespace server::video_service
