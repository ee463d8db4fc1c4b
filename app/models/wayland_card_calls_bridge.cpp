#include "models/wayland_card_calls_bridge.h"

#include "models/bridge_call.h"

namespace app::models {

Task<std::string> BridgeWaylandCardCalls::mainHandleWaylandScreencastRestoreToken(const std::string& key,
                                                                                  const std::string& value) {
  return bridge_call::async<std::string>(
      [&](auto done) { ffi_.ffiBind().mainHandleWaylandScreencastRestoreToken(key, value, done); });
}

}  // namespace app::models
