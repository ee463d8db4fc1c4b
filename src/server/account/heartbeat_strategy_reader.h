// The strategy an API server puts in its heartbeat answer, read from the
// answer's JSON. Apart from the rest of the strategy code so that the reader
// builds on its own (its fuzz target).
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace server::heartbeat_strategy {

using OptionMap = std::map<std::string, std::string>;

struct StrategyOptions {
  OptionMap config_options;
  OptionMap extra;  // read, then dropped: nothing uses it
};

// {"config_options": {...}, "extra": {...}} (other keys ignored) or
// [config_options, extra] with at most two elements; every map an object of
// strings (absent maps are empty). Anything else: none.
std::optional<StrategyOptions> read_strategy(const nlohmann::json& value);

}  // namespace server::heartbeat_strategy
