#include "models/audio_input_calls_bridge.h"

#include "common/debug_print.h"

namespace app::models {

Task<std::vector<std::string>> BridgeAudioInputCalls::mainGetSoundInputs() { return api_.mainGetSoundInputs(); }

bool BridgeAudioInputCalls::mainAudioSupportLoopback() {
  auto r = api_.mainAudioSupportLoopback();
  if (r) return *r;
  debugPrint("[AudioInput] mainAudioSupportLoopback failed: " + r.error());
  return false;
}

Task<std::string> BridgeAudioInputCalls::getVoiceCallInputDevice(bool isCm) {
  return api_.getVoiceCallInputDevice(isCm);
}

Task<void> BridgeAudioInputCalls::setVoiceCallInputDevice(bool isCm, std::string device) {
  return api_.setVoiceCallInputDevice(isCm, device);
}

Task<std::string> BridgeAudioInputCalls::mainGetOption(std::string key) { return api_.mainGetOption(key); }

Task<void> BridgeAudioInputCalls::mainSetOption(std::string key, std::string value) {
  return api_.mainSetOption(key, value);
}

}  // namespace app::models
