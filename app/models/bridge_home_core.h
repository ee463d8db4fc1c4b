// The home page's core operations (HomeCore) over an engine's bridge object:
// the shared CoreCalls part (models/core_calls_bridge.h) and the home page's
// own calls, each forwarding to the bridge operation of the same name.
// Synchronous failures become errors (or false / empty where HomeCore says
// so); asynchronous replies complete the Task on the GLib loop.
#pragma once

#include "models/core_calls_bridge.h"
#include "models/home_model.h"

namespace app::models {

extern template class BridgeCoreCallsOf<HomeCore>;

class BridgeHomeCore final : public BridgeCoreCallsOf<HomeCore> {
 public:
  using BridgeCoreCallsOf<HomeCore>::BridgeCoreCallsOf;

  bool isIncomingOnly() override;
  bool isOutgoingOnly() override;
  bool isDisableSettings() override;
  bool mainIsInstalled() override;
  bool mainCurrentIsWayland() override;
  bool mainIsLoginWayland() override;
  bool mainIsOptionFixed(const std::string& key) override;
  std::string mainGetBuildinOption(const std::string& key) override;
  std::string mainGetCommonSync(const std::string& key) override;
  Task<std::string> mainGetMyId() override;
  Task<std::string> mainGetTemporaryPassword() override;
  Task<void> mainUpdateTemporaryPassword() override;
  Task<std::string> mainGetError() override;
  Task<std::string> mainGetConnectStatus() override;
  Task<bool> isPresetPassword() override;
};

}  // namespace app::models
