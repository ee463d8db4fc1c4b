// The sound input selector's core calls over an engine's bridge object.
#pragma once

#include "models/audio_input.h"
#include "models/platform_model.h"

namespace app::models {

class BridgeAudioInputCalls final : public AudioInputCalls {
 public:
  // The binding must outlive this object.
  explicit BridgeAudioInputCalls(PlatformFFI& ffi) : ffi_(ffi) {}

  Task<std::vector<std::string>> mainGetSoundInputs() override;
  bool mainAudioSupportLoopback() override;
  Task<std::string> getVoiceCallInputDevice(bool isCm) override;
  Task<void> setVoiceCallInputDevice(bool isCm, std::string device) override;
  Task<std::string> mainGetOption(std::string key) override;
  Task<void> mainSetOption(std::string key, std::string value) override;

 private:
  PlatformFFI& ffi_;
};

}  // namespace app::models
