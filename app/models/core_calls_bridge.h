// CoreCalls over the engine's core binding: each method forwards to the
// operation of the same name of the generated interface (BridgeCoreApi,
// models/core_api_bridge.h); a failed call is an error result. The home page's HomeCore extends the same calls, so
// the implementation is a template over the interface it completes:
// BridgeCoreCalls for CoreCalls, BridgeHomeCore (models/bridge_home_core.h)
// for HomeCore.
#pragma once

#include <string>

#include "common/core_calls.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"

namespace app::models {

template <class Base>
class BridgeCoreCallsOf : public Base {
 public:
  // The binding must outlive this object; it is looked up at each call, so
  // one made before the core is bound fails as an error.
  explicit BridgeCoreCallsOf(PlatformFFI& ffi) : ffi_(ffi), api_(ffi) {}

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

 protected:
  PlatformFFI& ffi_;
  BridgeCoreApi api_;
};

using BridgeCoreCalls = BridgeCoreCallsOf<CoreCalls>;
extern template class BridgeCoreCallsOf<CoreCalls>;

}  // namespace app::models
