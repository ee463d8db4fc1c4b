#include "models/session_core.h"

#include <memory>
#include <utility>

#include "models/common/debug_print.h"

namespace app::models {

std::optional<CoreSubscription> startSessionStream(CoreApi& core, const std::string& sessionId,
                                                   const std::string& peerId,
                                                   const std::optional<std::vector<std::int32_t>>& displays,
                                                   std::function<void(generated_bridge::EventToUI)> onItem) {
  // An error before the stream is made is its failed start; later ones are
  // the running stream's.
  struct Start {
    bool made = false;
    bool failed = false;
  };
  auto start = std::make_shared<Start>();
  StreamFns<generated_bridge::EventToUI> fns;
  fns.item = std::move(onItem);
  fns.error = [sessionId, start](const std::string& e) {
    if (start->made) return debugPrint("session stream " + sessionId + ": " + e);
    start->failed = true;
    debugPrint("Failed to start the session: " + e);
  };
  CoreSubscription sub = displays ? core.sessionStartWithDisplays(sessionId, peerId, *displays, std::move(fns))
                                  : core.sessionStart(sessionId, peerId, std::move(fns));
  start->made = true;
  if (start->failed) return std::nullopt;
  return sub;
}

}  // namespace app::models
