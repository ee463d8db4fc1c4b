#include "models/core_calls_bridge.h"

#include "models/bridge_call.h"
#include "models/home_model.h"

namespace app::models {

using namespace bridge_call;

template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetOptionSync(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetOptionSync(key); });
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetLocalOption(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetPeerOptionSync(const std::string& id, const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetPeerOptionSync(id, key); });
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetPeerSync(const std::string& id) {
  return sync([&] { return ffi_.ffiBind().mainGetPeerSync(id); });
}
template <class B>
Result<std::string> BridgeCoreCallsOf<B>::mainGetInputSource() {
  return sync([&] { return ffi_.ffiBind().mainGetInputSource(); });
}
template <class B>
Result<bool> BridgeCoreCallsOf<B>::isCustomClient() {
  return sync([&] { return ffi_.ffiBind().isCustomClient(); });
}
template <class B>
Task<std::string> BridgeCoreCallsOf<B>::mainGetOption(const std::string& key) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().mainGetOption(key, done); });
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::mainSetOption(const std::string& key, const std::string& value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().mainSetOption(key, value, done); });
}
template <class B>
Task<std::string> BridgeCoreCallsOf<B>::mainGetCommon(const std::string& key) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().mainGetCommon(key, done); });
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::mainCheckMouseTime() {
  return asyncUnit([&](auto done) { ffi_.ffiBind().mainCheckMouseTime(done); });
}
template <class B>
Task<double> BridgeCoreCallsOf<B>::mainGetMouseTime() {
  return async<double>([&](auto done) { ffi_.ffiBind().mainGetMouseTime(done); });
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::sessionRefresh(const std::string& s, int display) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionRefresh(sessionId(s), static_cast<std::uint64_t>(display), done);
  });
}
template <class B>
Task<void> BridgeCoreCallsOf<B>::mainSetInputSource(const std::string& s, const std::string& value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().mainSetInputSource(sessionId(s), value, done); });
}

template class BridgeCoreCallsOf<CoreCalls>;
template class BridgeCoreCallsOf<HomeCore>;

}  // namespace app::models
