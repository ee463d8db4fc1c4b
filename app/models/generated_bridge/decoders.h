// The result decoders: a reply value (already read out of the core's
// WireValue) to the UI's result type. A value of another kind than the
// decoder reads throws DecodeError naming what it expected and what came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/generated_bridge/bridge_types.h"

namespace generated_bridge {

Unit _wire2api_unit(const Value& v);
std::string _wire2api_String(const Value& v);
bool _wire2api_bool(const Value& v);
int32_t _wire2api_i32(const Value& v);
int64_t _wire2api_i64(const Value& v);
uint64_t _wire2api_usize(const Value& v);
double _wire2api_f64(const Value& v);
std::vector<std::string> _wire2api_StringList(const Value& v);
std::optional<std::string> _wire2api_opt_String(const Value& v);
std::optional<bool> _wire2api_opt_box_autoadd_bool(const Value& v);
std::optional<int32_t> _wire2api_opt_box_autoadd_i32(const Value& v);
std::optional<std::vector<int32_t>> _wire2api_opt_int_32_list(const Value& v);
// [hotx, hoty, width, height, rgba]; another length throws "unexpected arr
// length: expect 5 but see N".
CursorShape _wire2api_cursor_shape(const Value& v);
std::optional<CursorShape> _wire2api_opt_box_autoadd_cursor_shape(const Value& v);
// [variant, fields...]: 0 Event, 1 Rgba, 2 Texture, 3 Cursor; another variant
// throws "unreachable".
EventToUI _wire2api_event_to_ui(const Value& v);

}  // namespace generated_bridge
