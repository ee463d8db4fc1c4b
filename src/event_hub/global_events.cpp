#include "event_hub/global_events.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace event_hub {
namespace {

using Streams = std::map<std::string, EventSink>;

// Never destroyed: the core's threads (the bridge's workers, which a normal
// exit joins only after the statics made later are gone, and the sessions')
// may still push or register while the process exits.
vexo_common::RwLocked<Streams>& GLOBAL_EVENT_STREAMS() {
  static auto* streams = new vexo_common::RwLocked<Streams>();
  return *streams;
}

// A JSON text of an object; the empty text when it cannot be written (an
// invalid UTF-8 text inside, for instance).
std::string dump_or_empty(const nlohmann::ordered_json& obj) {
  try {
    return obj.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

void start_global_event_stream(const std::string& app_type, EventSink sink) {
  const std::string base = app_type.substr(0, app_type.find(','));
  GLOBAL_EVENT_STREAMS().write([&](Streams& streams) {
    if (!streams.contains(base)) {
      streams.emplace(base, std::move(sink));
      return;
    }
    auto [it, inserted] = streams.insert_or_assign(app_type, std::move(sink));
    (void)it;
    if (!inserted)
      NV_WARN(LOG_TARGET, "Global event stream of type {} is started before, but now removed", app_type);
  });
}

void stop_global_event_stream(const std::string& app_type) {
  EventSink dropped;
  GLOBAL_EVENT_STREAMS().write([&](Streams& streams) {
    auto it = streams.find(app_type);
    if (it == streams.end()) return;
    dropped = std::move(it->second);
    streams.erase(it);
  });
}

std::optional<bool> push_global_event(const std::string& channel, std::string event) {
  return GLOBAL_EVENT_STREAMS().read([&](const Streams& streams) -> std::optional<bool> {
    auto it = streams.find(channel);
    if (it == streams.end() || !it->second) return std::nullopt;
    return it->second(std::move(event));
  });
}

void push_global_event_to_all(const std::map<std::string, std::string>& members) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members) obj[k] = v;
  const std::string text = dump_or_empty(obj);
  for (const auto& key : global_event_stream_keys()) {
    if (key == "cm" || key == "main") continue;
    push_global_event(key, text);
  }
}

void push_cm_event(std::string_view name, const EventFields& fields) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [k, v] : fields) obj[k] = v;
  obj["name"] = std::string(name);
  const bool found = GLOBAL_EVENT_STREAMS().read([&](const Streams& streams) {
    auto it = streams.find("cm");
    if (it == streams.end() || !it->second) return false;
    it->second(dump_or_empty(obj));
    return true;
  });
  if (!found) {
    std::printf("Push event %.*s failed. No cm event stream found.\n", static_cast<int>(name.size()), name.data());
    std::fflush(stdout);
  }
}

std::vector<std::string> global_event_stream_keys() {
  return GLOBAL_EVENT_STREAMS().read([](const Streams& streams) {
    std::vector<std::string> keys;
    keys.reserve(streams.size());
    for (const auto& [k, v] : streams) keys.push_back(k);
    return keys;
  });
}

}  // namespace event_hub
