// The reads of the core that the peer lists, the tab model, the
// autocomplete and the server settings take as the empty text (or false)
// when the call fails, over the UI's one interface to the core; the failure
// is logged.
//
// Also here: the event registry the lists subscribe to (PlatformFFI's
// handler table has this shape).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/task.h"
#include "models/model_records.h"  // ChangeNotifier

namespace app::models {

inline std::string readUiOption(CoreApi& core, const std::string& key) {
  return coreAnswer({"peers", "getLocalUiOption"}, core.getLocalUiOption(key));
}
inline std::string readLocalOption(CoreApi& core, const std::string& key) {
  return coreAnswer({"peers", "mainGetLocalOption"}, core.mainGetLocalOption(key));
}
inline std::string readBuildinOption(CoreApi& core, const std::string& key) {
  return coreAnswer({"peers", "mainGetBuildinOption"}, core.mainGetBuildinOption(key));
}
inline std::string readPeerOption(CoreApi& core, const std::string& id, const std::string& key) {
  return coreAnswer({"peers", "mainGetPeerOptionSync"}, core.mainGetPeerOptionSync(id, key));
}
// Fixed by the build's settings: shown but not changeable.
inline bool readOptionFixed(CoreApi& core, const std::string& key) {
  return coreAnswer({"peers", "mainIsOptionFixed"}, core.mainIsOptionFixed(key));
}
// A build flag (isDisableAb, isCustomClient ...) named `what`.
inline bool readFlag(const char* what, Result<bool> flag) { return coreAnswer({"peers", what}, std::move(flag)); }

// Handlers of the main event stream by event name and handler name.
// Registration never replaces: a second handler under a taken name is
// refused (false) and gets no events.
using PeerEvent = nlohmann::json;
using PeerEventHandler = std::function<void(const PeerEvent&)>;

class EventRegistry {
 public:
  virtual ~EventRegistry() = default;
  virtual bool registerEventHandler(const std::string& event, const std::string& name, PeerEventHandler h) = 0;
  virtual void unregisterEventHandler(const std::string& event, const std::string& name) = 0;
  // Runs the handlers of the event's "name" in registration order; false
  // when there is none. A handler that throws is logged and the others run.
  virtual bool tryHandle(const PeerEvent& event) = 0;
};

// The registry on its own (tests, and windows that post events locally).
class LocalEventRegistry final : public EventRegistry {
 public:
  bool registerEventHandler(const std::string& event, const std::string& name, PeerEventHandler h) override;
  void unregisterEventHandler(const std::string& event, const std::string& name) override;
  bool tryHandle(const PeerEvent& event) override;

 private:
  std::map<std::string, std::vector<std::pair<std::string, PeerEventHandler>>> handlers_;
};

}  // namespace app::models
