#include "models/audio_input.h"

#include <stdexcept>
#include <utility>

namespace app::models {

namespace {

// The waits below touch only their arguments: the selector that started one
// may go while the core answers (the core outlives it).

Task<std::string> stored(CoreApi& core, bool isCm, bool isVoiceCall) {
  if (isVoiceCall) return core.getVoiceCallInputDevice(isCm);
  return core.mainGetOption(AudioInput::kAudioInputOption);
}

Task<std::string> valueOr(CoreApi& core, bool isCm, bool isVoiceCall, std::string fallback) {
  auto value = co_await stored(core, isCm, isVoiceCall);
  if (!value) throw std::runtime_error(value.error());
  co_return value->empty() ? fallback : *value;
}

Task<AudioDevicesInfo> devicesInfo(CoreApi& core, bool isCm, bool isVoiceCall, bool loopback,
                                   std::string fallback) {
  auto names = co_await core.mainGetSoundInputs();
  if (!names) throw std::runtime_error(names.error());
  AudioDevicesInfo info;
  info.devices = *names;
  if (loopback) info.devices.insert(info.devices.begin(), fallback);
  auto current = co_await valueOr(core, isCm, isVoiceCall, fallback);
  if (!current) throw std::runtime_error(current.error());
  info.current = *current;
  co_return info;
}

Task<void> store(CoreApi& core, std::string device, bool isCm, bool isVoiceCall) {
  Status done;
  if (isVoiceCall) {
    done = co_await core.setVoiceCallInputDevice(isCm, device);
  } else {
    done = co_await core.mainSetOption(AudioInput::kAudioInputOption, device);
  }
  if (!done) throw std::runtime_error(done.error());
}

}  // namespace

AudioInput::AudioInput(CoreApi& core, std::function<std::string(const std::string&)> translate)
    : core_(core), tr_(std::move(translate)) {}

bool AudioInput::supportsLoopback() {
  return coreAnswer({"AudioInput", "mainAudioSupportLoopback"}, core_.mainAudioSupportLoopback());
}

std::string AudioInput::getDefault() {
  if (!supportsLoopback()) return "";
  return tr_ ? tr_(kSystemSound) : kSystemSound;
}

Task<std::string> AudioInput::getAudioInput(bool isCm, bool isVoiceCall) { return stored(core_, isCm, isVoiceCall); }

Task<std::string> AudioInput::getValue(bool isCm, bool isVoiceCall) {
  return valueOr(core_, isCm, isVoiceCall, getDefault());
}

Task<AudioDevicesInfo> AudioInput::getDevicesInfo(bool isCm, bool isVoiceCall) {
  return devicesInfo(core_, isCm, isVoiceCall, supportsLoopback(), getDefault());
}

Task<void> AudioInput::setDevice(std::string device, bool isCm, bool isVoiceCall) {
  // The empty name means the default.
  if (device == getDefault()) device.clear();
  return store(core_, std::move(device), isCm, isVoiceCall);
}

}  // namespace app::models
