// A video source's key, and the screenshot requests pending per source: the
// peer connection stores a request through the video service, and the
// screenshot step of that source's run takes it, so both build on this
// header rather than on each other.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <string>

#include "server/services/service.h"
#include "vexo_common/locked.h"

namespace server::video_service {

enum class VideoSource { Monitor, Camera };

// A video source: its kind and index. Fetch notices and waiting sets are kept
// per source, so that a camera and a display with the same index never
// release each other's flow control.
struct SourceKey {
  VideoSource kind = VideoSource::Monitor;
  std::size_t index = 0;
  auto operator<=>(const SourceKey&) const = default;
};

struct ScreenshotRequest {
  std::string sid;
  MessageSender tx;  // the requesting connection's normal queue
  bool switched = false;
};
// The pending request of each source.
vexo_common::Locked<std::map<SourceKey, ScreenshotRequest>>& SCREENSHOT_REQUESTS();

}  // namespace server::video_service
