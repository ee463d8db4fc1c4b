#include "models/generated_bridge/operation_table.h"

#include <algorithm>

#include "bridge_abi/export_names.h"

namespace generated_bridge {

const std::vector<BridgeTaskMeta>& all_task_meta() {
  static const std::vector<BridgeTaskMeta> table = [] {
    std::vector<BridgeTaskMeta> rows = {
#define NVB_ARG_NAME(T, n) #n
#define ASYNC_OP(name, method, R, ...) {#name, #method, OpKind::Async, {NVB_MAP(NVB_ARG_NAME, __VA_ARGS__)}},
#define SYNC_OP(name, method, R, ...) {#name, #method, OpKind::Sync, {NVB_MAP(NVB_ARG_NAME, __VA_ARGS__)}},
#define STREAM_OP(name, method, R, ...) {#name, #method, OpKind::Stream, {NVB_MAP(NVB_ARG_NAME, __VA_ARGS__)}},
#include "bridge_abi/operations.def"
#undef NVB_ARG_NAME
    };
    for (auto& row : rows)
      row.exported = std::ranges::find(bridge_abi::kExportNames, row.export_name()) != std::end(bridge_abi::kExportNames);
    return rows;
  }();
  return table;
}

const BridgeTaskMeta& task_meta(Op op) { return all_task_meta()[static_cast<std::size_t>(op)]; }

}  // namespace generated_bridge
