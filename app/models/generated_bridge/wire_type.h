// The type tags of the operation table and what each means on the UI side: the
// C++ parameter a method takes, the native argument the export takes, the
// result a caller receives and the decoder that reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge_abi/wire_signature.h"
#include "bridge_abi/wire_types.h"
#include "models/generated_bridge/bridge_types.h"
#include "models/generated_bridge/decoders.h"

namespace generated_bridge {

// The tags are the table's own (bridge_abi/wire_signature.h).
namespace wire_type = ::bridge_abi::wire_type;

// ---- arguments: Param (what a method takes), Stored (a copy kept until a
// stream starts), Native (what the export takes) --------------------------------

template <class Tag>
struct ArgType;
template <class Tag, class P>
struct ArgTypeOf {
  using Param = P;
  using Stored = std::remove_cvref_t<P>;
  using Native = bridge_abi::native_t<Tag>;
};
template <> struct ArgType<wire_type::Text> : ArgTypeOf<wire_type::Text, const std::string&> {};
template <> struct ArgType<wire_type::OptText> : ArgTypeOf<wire_type::OptText, const std::optional<std::string>&> {};
template <> struct ArgType<wire_type::Uuid> : ArgTypeOf<wire_type::Uuid, const SessionId&> {};
template <> struct ArgType<wire_type::Boolean> : ArgTypeOf<wire_type::Boolean, bool> {};
template <> struct ArgType<wire_type::I32> : ArgTypeOf<wire_type::I32, int32_t> {};
template <> struct ArgType<wire_type::U32> : ArgTypeOf<wire_type::U32, uint32_t> {};
template <> struct ArgType<wire_type::I64> : ArgTypeOf<wire_type::I64, int64_t> {};
template <> struct ArgType<wire_type::U64> : ArgTypeOf<wire_type::U64, uint64_t> {};
template <> struct ArgType<wire_type::Usize> : ArgTypeOf<wire_type::Usize, uint64_t> {};  // pointer-sized on x86-64
static_assert(std::is_same_v<uint64_t, uintptr_t>, "a Usize crosses as a pointer-sized integer");
template <> struct ArgType<wire_type::I32List> : ArgTypeOf<wire_type::I32List, const std::vector<int32_t>&> {};
template <> struct ArgType<wire_type::TextList> : ArgTypeOf<wire_type::TextList, const std::vector<std::string>&> {};

template <class Tag>
using param_t = typename ArgType<Tag>::Param;
template <class Tag>
using stored_t = typename ArgType<Tag>::Stored;
template <class Tag>
using native_t = typename ArgType<Tag>::Native;

// ---- results: Api (what a caller receives) and its decoder ---------------------

template <class Tag>
struct ResultType;
template <class A, A (*D)(const Value&)>
struct ResultTypeOf {
  using Api = A;
  static A decode(const Value& v) { return D(v); }
};
template <> struct ResultType<wire_type::Unit> : ResultTypeOf<Unit, &_wire2api_unit> {};
template <> struct ResultType<wire_type::Text> : ResultTypeOf<std::string, &_wire2api_String> {};
template <> struct ResultType<wire_type::OptText> : ResultTypeOf<std::optional<std::string>, &_wire2api_opt_String> {};
template <> struct ResultType<wire_type::Boolean> : ResultTypeOf<bool, &_wire2api_bool> {};
template <> struct ResultType<wire_type::OptBoolean> : ResultTypeOf<std::optional<bool>, &_wire2api_opt_box_autoadd_bool> {};
template <> struct ResultType<wire_type::I32> : ResultTypeOf<int32_t, &_wire2api_i32> {};
template <> struct ResultType<wire_type::OptI32> : ResultTypeOf<std::optional<int32_t>, &_wire2api_opt_box_autoadd_i32> {};
template <> struct ResultType<wire_type::I64> : ResultTypeOf<int64_t, &_wire2api_i64> {};
template <> struct ResultType<wire_type::Usize> : ResultTypeOf<uint64_t, &_wire2api_usize> {};
template <> struct ResultType<wire_type::F64> : ResultTypeOf<double, &_wire2api_f64> {};
template <> struct ResultType<wire_type::TextList> : ResultTypeOf<std::vector<std::string>, &_wire2api_StringList> {};
template <> struct ResultType<wire_type::OptI32List>
    : ResultTypeOf<std::optional<std::vector<int32_t>>, &_wire2api_opt_int_32_list> {};
template <> struct ResultType<wire_type::OptCursorShape>
    : ResultTypeOf<std::optional<CursorShape>, &_wire2api_opt_box_autoadd_cursor_shape> {};
template <> struct ResultType<wire_type::EventToUi> : ResultTypeOf<EventToUI, &_wire2api_event_to_ui> {};

template <class Tag>
using result_t = typename ResultType<Tag>::Api;
// What a synchronous method returns: the result, or nothing for Unit.
template <class Tag>
using sync_t = std::conditional_t<std::is_same_v<result_t<Tag>, Unit>, void, result_t<Tag>>;

}  // namespace generated_bridge
