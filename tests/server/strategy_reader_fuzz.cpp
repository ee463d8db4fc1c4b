// The reader of an API server's heartbeat strategy: any JSON gives a strategy
// or none, never a crash; what it takes holds only string maps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "server/account/heartbeat_strategy_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  auto s = server::heartbeat_strategy::read_strategy(j);
  if (!s) return 0;
  if (!j.is_object() && !j.is_array()) std::abort();
  if (j.is_array() && j.size() > 2) std::abort();
  // A strategy read back from its own object form is the same.
  nlohmann::json again = {{"config_options", s->config_options}, {"extra", s->extra}};
  auto back = server::heartbeat_strategy::read_strategy(again);
  if (!back || back->config_options != s->config_options || back->extra != s->extra) std::abort();
  return 0;
}
