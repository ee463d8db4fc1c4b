#include "server/account/heartbeat_strategy_reader.h"

#include <nlohmann/json.hpp>

namespace server::heartbeat_strategy {

namespace {

// An object whose values are all strings; none otherwise.
std::optional<OptionMap> read_string_map(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  OptionMap out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::optional<StrategyOptions> read_strategy(const nlohmann::json& value) {
  StrategyOptions out;
  auto take = [](const nlohmann::json& j, OptionMap& into) {
    auto m = read_string_map(j);
    if (!m) return false;
    into = std::move(*m);
    return true;
  };
  if (value.is_object()) {
    if (auto it = value.find("config_options"); it != value.end() && !take(*it, out.config_options))
      return std::nullopt;
    if (auto it = value.find("extra"); it != value.end() && !take(*it, out.extra)) return std::nullopt;
    return out;
  }
  if (value.is_array()) {
    if (value.size() > 2) return std::nullopt;
    if (value.size() > 0 && !take(value[0], out.config_options)) return std::nullopt;
    if (value.size() > 1 && !take(value[1], out.extra)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace server::heartbeat_strategy
