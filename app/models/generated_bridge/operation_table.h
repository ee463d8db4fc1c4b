// What the operation table (bridge_abi/operations.def) yields besides the
// methods: an enum of the operations and their kind and argument names
// (BridgeTaskMeta, for diagnostics and the export check).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_abi/op_map.h"


namespace generated_bridge {

enum class OpKind { Async, Sync, Stream };

// One value per row of operations.def, named as the operation.
enum class Op : std::size_t {
#define ASYNC_OP(name, ...) name,
#define SYNC_OP(name, ...) name,
#define STREAM_OP(name, ...) name,
#include "bridge_abi/operations.def"
};

inline constexpr std::size_t kOpCount = [] {
  std::size_t n = 0;
#define ASYNC_OP(...) ++n;
#define SYNC_OP(...) ++n;
#define STREAM_OP(...) ++n;
#include "bridge_abi/operations.def"
  return n;
}();

// The constant record of one operation.
struct BridgeTaskMeta {
  std::string_view name;    // snake_case; the export is "wire_" + name
  std::string_view method;  // the NorvalisImpl method
  OpKind kind;
  std::vector<std::string_view> arg_names;  // in the order they cross
  bool exported = true;                     // false: the core does not export it yet

  std::string export_name() const { return "wire_" + std::string(name); }
};

const BridgeTaskMeta& task_meta(Op op);
// Every operation, in table order.
const std::vector<BridgeTaskMeta>& all_task_meta();

}  // namespace generated_bridge
