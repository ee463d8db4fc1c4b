// The sound input that the host side sends to a peer: the device of the
// host's audio stream (the option "audio-input") or the device of a voice call
// (kept by the core: in this process for a session's call, by the host server
// for a call the connection manager answered). The operations load the device
// list with the current choice and store a choice; the views that show them
// (the settings' audio card, the voice-call menus) only pass names through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/task.h"

namespace app::models {

struct AudioDevicesInfo {
  std::vector<std::string> devices;  // the default entry first when there is one
  std::string current;
};

class AudioInput {
 public:
  static constexpr const char* kAudioInputOption = "audio-input";
  static constexpr const char* kSystemSound = "System Sound";

  // `translate` gives the shown name of the system-sound entry.
  explicit AudioInput(CoreApi& core, std::function<std::string(const std::string&)> translate = {});

  // The default device: the system's own sound when the core captures it,
  // else the empty name.
  std::string getDefault();
  // What is stored (the empty name: the default).
  Task<std::string> getAudioInput(bool isCm, bool isVoiceCall);
  // The stored device, or the default when none is stored. A stored device
  // that is gone is still answered.
  Task<std::string> getValue(bool isCm, bool isVoiceCall);
  // Fails when the device list cannot be read.
  Task<AudioDevicesInfo> getDevicesInfo(bool isCm, bool isVoiceCall);
  // Choosing the default stores the empty name. The selector may go before
  // a started operation finishes; the core must outlive it.
  Task<void> setDevice(std::string device, bool isCm, bool isVoiceCall);

 private:
  // Whether the core captures the system's own sound output; a failed
  // read counts as no.
  bool supportsLoopback();

  CoreApi& core_;
  std::function<std::string(const std::string&)> tr_;
};

}  // namespace app::models
