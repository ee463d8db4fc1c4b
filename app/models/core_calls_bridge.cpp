#include "models/core_calls_bridge.h"

#include <cstdint>

#include "models/home_model.h"

namespace app::models {

template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetOptionSync(const std::string& key) {
  return api_.mainGetOptionSync(key);
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetLocalOption(const std::string& key) {
  return api_.mainGetLocalOption(key);
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetPeerOptionSync(const std::string& id, const std::string& key) {
  return api_.mainGetPeerOptionSync(id, key);
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetPeerSync(const std::string& id) {
  return api_.mainGetPeerSync(id);
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetInputSource() {
  return api_.mainGetInputSource();
}
template <class B>
Result<bool> BridgeCoreCallsOf<B>::isCustomClient() {
  return api_.isCustomClient();
}
template <class B>
Task<std::string> BridgeCoreCallsOf<B>::mainGetOption(const std::string& key) {
  return api_.mainGetOption(key);
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::mainSetOption(const std::string& key, const std::string& value) {
  return api_.mainSetOption(key, value);
}
template <class B>
Task<std::string> BridgeCoreCallsOf<B>::mainGetCommon(const std::string& key) {
  return api_.mainGetCommon(key);
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::mainCheckMouseTime() {
  return api_.mainCheckMouseTime();
}
template <class B>
Task<double> BridgeCoreCallsOf<B>::mainGetMouseTime() {
  return api_.mainGetMouseTime();
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::sessionRefresh(const std::string& s, int display) {
  return api_.sessionRefresh(s, static_cast<std::uint64_t>(display));
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::mainSetInputSource(const std::string& s, const std::string& value) {
  return api_.mainSetInputSource(s, value);
}

template class BridgeCoreCallsOf<CoreCalls>;
template class BridgeCoreCallsOf<HomeCore>;

}  // namespace app::models
