#include "server/services/built_ahead_slots.h"

#include "server/services/video_log_targets.h"
#include "vexo_common/log.h"

namespace server::video_service {

BuiltAhead::BuiltAhead() : slots_(std::make_unique<AheadSlots>()) {}
BuiltAhead::~BuiltAhead() = default;

HostContext* ahead_host(const VideoServiceOptions& options, const char* what) {
  if (!options.host) NV_ERROR(LOG_TARGET, "No host context to keep the {} built ahead in", what);
  return options.host.get();
}

}  // namespace server::video_service
