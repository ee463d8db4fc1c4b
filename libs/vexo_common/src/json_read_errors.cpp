#include "vexo_common/json_read_errors.h"

namespace vexo_common::json_read {

std::string unexpected(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::string:
      return "string " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

Err invalid_type(const nlohmann::json& j, std::string_view expected) {
  return Err(ErrorKind::InvalidData, "invalid type: " + unexpected(j) + ", expected " + std::string(expected));
}

Err invalid_value(const nlohmann::json& j, std::string_view expected) {
  return Err(ErrorKind::InvalidData, "invalid value: integer `" + j.dump() + "`, expected " + std::string(expected));
}

Err invalid_length(std::size_t n, std::string_view expected) {
  return Err(ErrorKind::InvalidData, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Err missing_field(std::string_view name) {
  return Err(ErrorKind::InvalidData, "missing field `" + std::string(name) + "`");
}

Err trailing_characters() { return Err(ErrorKind::InvalidData, "trailing characters"); }

}  // namespace vexo_common::json_read
