// What the multi-window manager's sources share: its JSON with keys in
// their order, and the small list and text helpers of its records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::utils {

using OrderedJson = nlohmann::ordered_json;

bool multiWindowManagerContains(const std::vector<std::int64_t>& ids, std::int64_t id);

// `text` cut at each `sep` (an empty text gives one empty part).
std::vector<std::string> split(const std::string& text, char sep);

}  // namespace app::utils
