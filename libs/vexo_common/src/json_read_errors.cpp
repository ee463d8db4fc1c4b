/*
 * Words the errors of JSON readers in two layers: the text functions build plain strings, and the
 * functions returning Err wrap such wording with the InvalidData kind. A type error first
 * describes the offending value through unexpected.
 */
#include "vexo_common/json_read_errors.h"

namespace vexo_common::json_read {

std::string unexpected(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::string:
      // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
      // would throw while the error is being built. dump also adds the quotes and escapes.
      return "string " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Reached by the library's remaining kinds, binary and discarded.
    default: return "value";
  }
}

std::string invalid_type_text(std::string_view what, std::string_view expected) {
  return "invalid type: " + std::string(what) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

Err invalid_type(const nlohmann::json& j, std::string_view expected) {
  // For example, `true` where "a string" is expected gives "invalid type: boolean `true`, expected
  // a string".
  return Err(ErrorKind::InvalidData, invalid_type_text(unexpected(j), expected));
}

Err invalid_value(const nlohmann::json& j, std::string_view expected) {
  // The word "integer" is fixed, so this suits integers of the right type but outside the accepted
  // range.
  return Err(ErrorKind::InvalidData, "invalid value: integer `" + j.dump() + "`, expected " + std::string(expected));
}

Err invalid_length(std::size_t n, std::string_view expected) {
  return Err(ErrorKind::InvalidData, invalid_length_text(n, expected));
}

Err missing_field(std::string_view name) {
  return Err(ErrorKind::InvalidData, missing_field_text(name));
}

Err trailing_characters() { return Err(ErrorKind::InvalidData, "trailing characters"); }

}  // namespace vexo_common::json_read
