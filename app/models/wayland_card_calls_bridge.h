// The Wayland card's core operations over an engine's bridge object; the
// build flags and common values are read as the home page reads them.
#pragma once

#include "models/bridge_home_core.h"
#include "models/core_api_bridge.h"
#include "models/wayland_card.h"

namespace app::models {

class BridgeWaylandCardCalls final : public WaylandCardCalls {
 public:
  // The binding must outlive this object.
  explicit BridgeWaylandCardCalls(PlatformFFI& ffi) : api_(ffi), home_(ffi) {}

  CoreCalls& core() override { return home_; }
  Task<std::string> mainHandleWaylandScreencastRestoreToken(const std::string& key, const std::string& value) override {
    return api_.mainHandleWaylandScreencastRestoreToken(key, value);
  }
  bool mainIsInstalled() override { return home_.mainIsInstalled(); }
  bool isOutgoingOnly() override { return home_.isOutgoingOnly(); }
  bool isDisableSettings() override { return home_.isDisableSettings(); }
  std::string mainGetCommonSync(const std::string& key) override { return home_.mainGetCommonSync(key); }

 private:
  BridgeCoreApi api_;
  BridgeHomeCore home_;
};

}  // namespace app::models
