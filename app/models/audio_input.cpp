#include "models/audio_input.h"

#include <stdexcept>
#include <utility>

namespace app::models {

namespace {

// The waits below touch only their arguments: the selector that started one
// may go while the core answers (the calls outlive it).

Task<std::string> stored(AudioInputCalls& calls, bool isCm, bool isVoiceCall) {
  if (isVoiceCall) return calls.getVoiceCallInputDevice(isCm);
  return calls.mainGetOption(AudioInput::kAudioInputOption);
}

Task<std::string> valueOr(AudioInputCalls& calls, bool isCm, bool isVoiceCall, std::string fallback) {
  auto value = co_await stored(calls, isCm, isVoiceCall);
  if (!value) throw std::runtime_error(value.error());
  co_return value->empty() ? fallback : *value;
}

Task<AudioDevicesInfo> devicesInfo(AudioInputCalls& calls, bool isCm, bool isVoiceCall, bool loopback,
                                   std::string fallback) {
  auto names = co_await calls.mainGetSoundInputs();
  if (!names) throw std::runtime_error(names.error());
  AudioDevicesInfo info;
  info.devices = *names;
  if (loopback) info.devices.insert(info.devices.begin(), fallback);
  auto current = co_await valueOr(calls, isCm, isVoiceCall, fallback);
  if (!current) throw std::runtime_error(current.error());
  info.current = *current;
  co_return info;
}

Task<void> store(AudioInputCalls& calls, std::string device, bool isCm, bool isVoiceCall) {
  Status done;
  if (isVoiceCall) {
    done = co_await calls.setVoiceCallInputDevice(isCm, device);
  } else {
    done = co_await calls.mainSetOption(AudioInput::kAudioInputOption, device);
  }
  if (!done) throw std::runtime_error(done.error());
}

}  // namespace

AudioInput::AudioInput(AudioInputCalls& calls, std::function<std::string(const std::string&)> translate)
    : calls_(calls), tr_(std::move(translate)) {}

std::string AudioInput::getDefault() {
  if (!calls_.mainAudioSupportLoopback()) return "";
  return tr_ ? tr_(kSystemSound) : kSystemSound;
}

Task<std::string> AudioInput::getAudioInput(bool isCm, bool isVoiceCall) { return stored(calls_, isCm, isVoiceCall); }

Task<std::string> AudioInput::getValue(bool isCm, bool isVoiceCall) {
  return valueOr(calls_, isCm, isVoiceCall, getDefault());
}

Task<AudioDevicesInfo> AudioInput::getDevicesInfo(bool isCm, bool isVoiceCall) {
  return devicesInfo(calls_, isCm, isVoiceCall, calls_.mainAudioSupportLoopback(), getDefault());
}

Task<void> AudioInput::setDevice(std::string device, bool isCm, bool isVoiceCall) {
  // The empty name means the default.
  if (device == getDefault()) device.clear();
  return store(calls_, std::move(device), isCm, isVoiceCall);
}

}  // namespace app::models
