#include "models/generated_bridge/decoders.h"

#include <limits>

namespace generated_bridge {
namespace {

[[noreturn]] void wrong_kind(const char* expected, const Value& v) {
  throw DecodeError(std::string("expected ") + expected + " but got " + bridge::describe(v));
}

const Value::List& list_of(const Value& v) {
  if (!v.is<Value::List>()) wrong_kind("a list", v);
  return v.list();
}

// Integers cross as 32- or 64-bit values depending on the core's type; either
// reads as an integer.
int64_t integer_of(const Value& v) {
  if (v.is<int32_t>()) return v.as<int32_t>();
  if (v.is<int64_t>()) return v.as<int64_t>();
  wrong_kind("an integer", v);
}

void expect_length(const Value::List& l, std::size_t n) {
  if (l.size() != n)
    throw DecodeError("unexpected arr length: expect " + std::to_string(n) + " but see " + std::to_string(l.size()));
}

std::vector<uint8_t> bytes_of(const Value& v) {
  if (v.is<std::vector<uint8_t>>()) return v.as<std::vector<uint8_t>>();
  wrong_kind("bytes", v);
}

}  // namespace

Unit _wire2api_unit(const Value&) { return {}; }

std::string _wire2api_String(const Value& v) {
  if (!v.is<std::string>()) wrong_kind("a text", v);
  return v.text();
}

bool _wire2api_bool(const Value& v) {
  if (!v.is<bool>()) wrong_kind("a boolean", v);
  return v.as<bool>();
}

int32_t _wire2api_i32(const Value& v) {
  const int64_t i = integer_of(v);
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
    throw DecodeError("integer " + std::to_string(i) + " does not fit 32 bits");
  return static_cast<int32_t>(i);
}

int64_t _wire2api_i64(const Value& v) { return integer_of(v); }

uint64_t _wire2api_usize(const Value& v) { return static_cast<uint64_t>(integer_of(v)); }

double _wire2api_f64(const Value& v) {
  if (!v.is<double>()) wrong_kind("a double", v);
  return v.as<double>();
}

std::vector<std::string> _wire2api_StringList(const Value& v) {
  std::vector<std::string> out;
  for (const Value& e : list_of(v)) out.push_back(_wire2api_String(e));
  return out;
}

std::optional<std::string> _wire2api_opt_String(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return _wire2api_String(v);
}

std::optional<bool> _wire2api_opt_box_autoadd_bool(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return _wire2api_bool(v);
}

std::optional<int32_t> _wire2api_opt_box_autoadd_i32(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return _wire2api_i32(v);
}

std::optional<std::vector<int32_t>> _wire2api_opt_int_32_list(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is<std::vector<int32_t>>()) return v.as<std::vector<int32_t>>();
  std::vector<int32_t> out;
  for (const Value& e : list_of(v)) out.push_back(_wire2api_i32(e));
  return out;
}

CursorShape _wire2api_cursor_shape(const Value& v) {
  const auto& l = list_of(v);
  expect_length(l, 5);
  return CursorShape{_wire2api_i32(l[0]), _wire2api_i32(l[1]), _wire2api_i32(l[2]), _wire2api_i32(l[3]),
                     bytes_of(l[4])};
}

std::optional<CursorShape> _wire2api_opt_box_autoadd_cursor_shape(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return _wire2api_cursor_shape(v);
}

EventToUI _wire2api_event_to_ui(const Value& v) {
  const auto& l = list_of(v);
  if (l.empty()) throw DecodeError("unexpected arr length: expect at least 1 but see 0");
  switch (_wire2api_i32(l[0])) {
    case 0:
      expect_length(l, 2);
      return event_to_ui::Event{_wire2api_String(l[1])};
    case 1:
      expect_length(l, 2);
      return event_to_ui::Rgba{_wire2api_usize(l[1])};
    case 2:
      expect_length(l, 3);
      return event_to_ui::Texture{_wire2api_usize(l[1]), _wire2api_bool(l[2])};
    case 3:
      expect_length(l, 7);
      return event_to_ui::Cursor{
          _wire2api_String(l[1]),
          CursorShape{_wire2api_i32(l[2]), _wire2api_i32(l[3]), _wire2api_i32(l[4]), _wire2api_i32(l[5]),
                      bytes_of(l[6])}};
    default:
      throw DecodeError("unreachable");
  }
}

}  // namespace generated_bridge
