// The Wayland card's core operations over an engine's bridge object; the
// build flags and common values are read as the home page reads them.
#pragma once

#include "models/bridge_home_core.h"
#include "models/wayland_card.h"

namespace app::models {

class BridgeWaylandCardCalls final : public WaylandCardCalls {
 public:
  // The binding must outlive this object.
  explicit BridgeWaylandCardCalls(PlatformFFI& ffi) : ffi_(ffi), home_(ffi) {}

  CoreCalls& core() override { return home_; }
  Task<std::string> mainHandleWaylandScreencastRestoreToken(const std::string& key, const std::string& value) override;
  bool mainIsInstalled() override { return home_.mainIsInstalled(); }
  bool isOutgoingOnly() override { return home_.isOutgoingOnly(); }
  bool isDisableSettings() override { return home_.isDisableSettings(); }
  std::string mainGetCommonSync(const std::string& key) override { return home_.mainGetCommonSync(key); }

 private:
  PlatformFFI& ffi_;
  BridgeHomeCore home_;
};

}  // namespace app::models
