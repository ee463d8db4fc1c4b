#include "models/audio_input_calls_bridge.h"

#include "models/bridge_call.h"

namespace app::models {

using bridge_call::async;
using bridge_call::asyncUnit;

Task<std::vector<std::string>> BridgeAudioInputCalls::mainGetSoundInputs() {
  return async<std::vector<std::string>>([&](auto done) { ffi_.ffiBind().mainGetSoundInputs(done); });
}

bool BridgeAudioInputCalls::mainAudioSupportLoopback() {
  return bridge_call::orEmpty<bool>("AudioInput", "mainAudioSupportLoopback",
                                    [&] { return ffi_.ffiBind().mainAudioSupportLoopback(); });
}

Task<std::string> BridgeAudioInputCalls::getVoiceCallInputDevice(bool isCm) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().getVoiceCallInputDevice(isCm, done); });
}

Task<void> BridgeAudioInputCalls::setVoiceCallInputDevice(bool isCm, std::string device) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().setVoiceCallInputDevice(isCm, device, done); });
}

Task<std::string> BridgeAudioInputCalls::mainGetOption(std::string key) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().mainGetOption(key, done); });
}

Task<void> BridgeAudioInputCalls::mainSetOption(std::string key, std::string value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().mainSetOption(key, value, done); });
}

}  // namespace app::models
