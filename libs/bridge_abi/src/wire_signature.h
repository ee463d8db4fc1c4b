// The type tags of the operation table (operations.def) and the C record
// each argument tag crosses as. Both sides spell an export's parameters
// through native_t, so the core's bodies and the UI's calls cannot disagree.
#pragma once

#include <cstdint>

#include "bridge_abi/wire_types.h"

namespace bridge_abi {

namespace wire_type {
// arguments
struct Text {};
struct OptText {};
struct Uuid {};
struct Boolean {};
struct I32 {};
struct U32 {};
struct I64 {};
struct U64 {};
struct Usize {};
struct I32List {};
struct TextList {};
// results (Text, OptText, Boolean, I32, I64, Usize and TextList serve both)
struct Unit {};
struct OptBoolean {};
struct OptI32 {};
struct F64 {};
struct OptI32List {};
struct OptCursorShape {};
struct EventToUi {};
}  // namespace wire_type

// What an export takes for an argument of a tag: the text kinds and a
// session id cross as a byte record, lists as their records, the rest as
// they are. The export takes over every record it is handed.
template <class Tag>
struct Native;
template <> struct Native<wire_type::Text> { using type = wire_uint_8_list*; };
template <> struct Native<wire_type::OptText> { using type = wire_uint_8_list*; };
template <> struct Native<wire_type::Uuid> { using type = wire_uint_8_list*; };
template <> struct Native<wire_type::Boolean> { using type = bool; };
template <> struct Native<wire_type::I32> { using type = int32_t; };
template <> struct Native<wire_type::U32> { using type = uint32_t; };
template <> struct Native<wire_type::I64> { using type = int64_t; };
template <> struct Native<wire_type::U64> { using type = uint64_t; };
template <> struct Native<wire_type::Usize> { using type = uintptr_t; };
template <> struct Native<wire_type::I32List> { using type = wire_int_32_list*; };
template <> struct Native<wire_type::TextList> { using type = wire_StringList*; };

template <class Tag>
using native_t = typename Native<Tag>::type;

}  // namespace bridge_abi

// The native parameter of a table row's (Type, name) pair.
#define NVB_ABI_NATIVE(T, n) ::bridge_abi::native_t<::bridge_abi::wire_type::T>
