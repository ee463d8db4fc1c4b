#include "server/features/feature.h"

#include "vexo_common/log.h"

namespace server::features {

void log_ignored(std::string_view error, const char* target, vexo_common::CallSite loc) {
  NV_DEBUG(target, "{:?}, {}:{}:{}:{}", std::string(error), target, loc.file, loc.line, loc.column);
}

vexo_common::Task<std::optional<bool>> ConnectionFeature::on_cm_data(const ipc::Data&) { co_return std::nullopt; }

}  // namespace server::features
