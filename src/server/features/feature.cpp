#include "server/features/feature.h"

#include "vexo_common/log.h"

namespace server::features {

vexo_common::Task<std::optional<bool>> ConnectionFeature::on_cm_data(const ipc::Data&) { co_return std::nullopt; }

}  // namespace server::features
