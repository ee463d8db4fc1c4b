// Reading JSON that must name each key of an object once: the parser alone
// keeps the last of two equal keys, which would let a stored file or a
// child's answer say two things at once.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "vexo_common/result.h"

namespace vexo_common {

// The document of `text`; InvalidData with "duplicate field \"<key>\"" when
// an object repeats a key, or with the parser's text when it is no JSON.
Result<nlohmann::json> parse_json_unique_keys(std::string_view text);

}  // namespace vexo_common
