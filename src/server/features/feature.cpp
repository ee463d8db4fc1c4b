#include "server/features/feature.h"

namespace server::connection {

vexo_common::Task<std::optional<bool>> ConnectionFeature::on_cm_data(const ipc::Data&) { co_return std::nullopt; }

}  // namespace server::connection
