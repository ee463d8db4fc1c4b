// The sound input selector's core calls over an engine's bridge object, each
// the operation of the same name of the generated interface.
#pragma once

#include "models/audio_input.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"

namespace app::models {

class BridgeAudioInputCalls final : public AudioInputCalls {
 public:
  // The binding must outlive this object.
  explicit BridgeAudioInputCalls(PlatformFFI& ffi) : api_(ffi) {}

  Task<std::vector<std::string>> mainGetSoundInputs() override;
  bool mainAudioSupportLoopback() override;
  Task<std::string> getVoiceCallInputDevice(bool isCm) override;
  Task<void> setVoiceCallInputDevice(bool isCm, std::string device) override;
  Task<std::string> mainGetOption(std::string key) override;
  Task<void> mainSetOption(std::string key, std::string value) override;

 private:
  BridgeCoreApi api_;
};

}  // namespace app::models
