// The home page's core operations (HomeCore, and so CoreCalls) over an
// engine's bridge object: each method forwards to the bridge operation of
// the same name. Synchronous failures become errors (or false / empty where
// HomeCore says so); asynchronous replies complete the Task on the GLib loop.
#pragma once

#include "generated_bridge/norvalis_impl.h"
#include "models/home_model.h"

namespace app::models {

class BridgeHomeCore final : public HomeCore {
 public:
  explicit BridgeHomeCore(generated_bridge::NorvalisImpl& bind) : bind_(bind) {}

  Result<std::string> mainGetOptionSync(const std::string& key) override;
  Result<std::string> mainGetLocalOption(const std::string& key) override;
  Result<std::string> mainGetPeerOptionSync(const std::string& id, const std::string& key) override;
  Result<std::string> mainGetPeerSync(const std::string& id) override;
  Result<std::string> mainGetInputSource() override;
  Result<bool> isCustomClient() override;
  Task<std::string> mainGetOption(const std::string& key) override;
  Task<void> mainSetOption(const std::string& key, const std::string& value) override;
  Task<std::string> mainGetCommon(const std::string& key) override;
  Task<void> mainCheckMouseTime() override;
  Task<double> mainGetMouseTime() override;
  Task<void> sessionRefresh(const std::string& sessionId, int display) override;
  Task<void> mainSetInputSource(const std::string& sessionId, const std::string& value) override;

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

 private:
  generated_bridge::NorvalisImpl& bind_;
};

}  // namespace app::models
