#include "server/services/video_source.h"

namespace server::video_service {

vexo_common::Locked<std::map<SourceKey, ScreenshotRequest>>& SCREENSHOT_REQUESTS() {
  static vexo_common::Locked<std::map<SourceKey, ScreenshotRequest>> value;
  return value;
}

}  // namespace server::video_service
