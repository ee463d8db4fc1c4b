/*
 * Parses with a callback that keeps one key set per open object, so a name may recur in nested or
 * sibling objects without counting as a repeat.
 */
#include "vexo_common/json_unique_keys.h"

#include <set>
#include <string>
#include <vector>

namespace vexo_common {

Result<nlohmann::json> parse_json_unique_keys(std::string_view text) {
  // The keys seen so far in each object still open.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && duplicate.empty() && !keys.empty() &&
               !keys.back().insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    // True keeps each parsed value; parsing also goes on after a repeat, which is reported once
    // the parser returns or throws.
    return true;
  };
  try {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) return Err(ErrorKind::InvalidData, "duplicate field \"" + duplicate + "\"");
    return doc;
  } catch (const nlohmann::json::exception& e) {
    // A repeat found before a syntax error takes precedence over the parser's message.
    if (!duplicate.empty()) return Err(ErrorKind::InvalidData, "duplicate field \"" + duplicate + "\"");
    return Err(ErrorKind::InvalidData, e.what());
  }
}

}  // namespace vexo_common
