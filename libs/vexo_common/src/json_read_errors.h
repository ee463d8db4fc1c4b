// The errors of the readers that take the system's own records from a parsed
// JSON document: the same wording as the IPC message reader's, so that a
// record read from a tree fails with the texts it fails with from the wire.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "vexo_common/result.h"

namespace vexo_common::json_read {

// What a value is, as the errors name it: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "unit value", "sequence", "map".
std::string unexpected(const nlohmann::json& j);

// The texts themselves, for a reader that names the value it met on its
// own (the IPC message reader reads from the wire, not from a tree).
std::string invalid_type_text(std::string_view what, std::string_view expected);
std::string invalid_length_text(std::size_t n, std::string_view expected);
std::string missing_field_text(std::string_view name);

// "invalid type: <what j is>, expected <expected>"
Err invalid_type(const nlohmann::json& j, std::string_view expected);
// "invalid value: integer `<j>`, expected <expected>"
Err invalid_value(const nlohmann::json& j, std::string_view expected);
// "invalid length <n>, expected <expected>"
Err invalid_length(std::size_t n, std::string_view expected);
// "missing field `<name>`"
Err missing_field(std::string_view name);
// An array with more elements than its record reads.
Err trailing_characters();

}  // namespace vexo_common::json_read
