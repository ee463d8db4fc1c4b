// What operations.def yields besides the methods: an enum of the operations,
// their kind and argument names (BridgeTaskMeta, for diagnostics and the
// export check), and the macros that walk a row's (Type, name) pairs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// NVB_MAP(m, (T1, a1), (T2, a2), ...) expands to `m(T1, a1), m(T2, a2), ...`
// (nothing for no pairs). It rescans through NVB_EXPAND, enough for rows of
// up to 64 arguments.
#define NVB_PARENS ()
#define NVB_EXPAND(...) NVB_EXPAND3(NVB_EXPAND3(NVB_EXPAND3(NVB_EXPAND3(__VA_ARGS__))))
#define NVB_EXPAND3(...) NVB_EXPAND2(NVB_EXPAND2(NVB_EXPAND2(NVB_EXPAND2(__VA_ARGS__))))
#define NVB_EXPAND2(...) NVB_EXPAND1(NVB_EXPAND1(NVB_EXPAND1(NVB_EXPAND1(__VA_ARGS__))))
#define NVB_EXPAND1(...) __VA_ARGS__
#define NVB_MAP(m, ...) __VA_OPT__(NVB_EXPAND(NVB_MAP_STEP(m, __VA_ARGS__)))
#define NVB_MAP_STEP(m, pair, ...) NVB_APPLY(m, pair) __VA_OPT__(, NVB_MAP_AGAIN NVB_PARENS(m, __VA_ARGS__))
#define NVB_MAP_AGAIN() NVB_MAP_STEP
#define NVB_APPLY(m, pair) m pair

namespace generated_bridge {

enum class OpKind { Async, Sync, Stream };

// One value per row of operations.def, named as the operation.
enum class Op : std::size_t {
#define ASYNC_OP(name, ...) name,
#define SYNC_OP(name, ...) name,
#define STREAM_OP(name, ...) name,
#include "generated_bridge/operations.def"
};

inline constexpr std::size_t kOpCount = [] {
  std::size_t n = 0;
#define ASYNC_OP(...) ++n;
#define SYNC_OP(...) ++n;
#define STREAM_OP(...) ++n;
#include "generated_bridge/operations.def"
  return n;
}();

// The constant record of one operation.
struct BridgeTaskMeta {
  std::string_view name;    // snake_case; the export is "wire_" + name
  std::string_view method;  // the NorvalisImpl method
  OpKind kind;
  std::vector<std::string_view> arg_names;  // in the order they cross

  std::string export_name() const { return "wire_" + std::string(name); }
};

const BridgeTaskMeta& task_meta(Op op);
// Every operation, in table order.
const std::vector<BridgeTaskMeta>& all_task_meta();

}  // namespace generated_bridge
