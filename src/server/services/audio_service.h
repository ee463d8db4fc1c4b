// The host's sound for its peers: the service "audio" runs the shared audio
// capture (media/audio_capture.h) while somebody subscribes, every new
// subscriber getting the stream's format first.
//
// The voice call's input device and the capture's restart request are the
// capture's own; they are named here too for the host's callers.
#pragma once

#include <memory>

#include "media/audio_capture.h"
#include "server/services/service.h"
#include "vexo_common/result.h"

namespace server::audio_service {

inline constexpr const char* NAME = "audio";
using media::audio_capture::LOG_TARGET;

using media::audio_capture::chosen_input;
using media::audio_capture::Encoder;
using media::audio_capture::format_message;
using media::audio_capture::get_voice_call_input_device;
using media::audio_capture::kPaRetryFirst;
using media::audio_capture::kPaRetryMax;
using media::audio_capture::kPaUnreachableLog;
using media::audio_capture::kZeroGateLimit;
using media::audio_capture::restart;
using media::audio_capture::set_voice_call_input_device;

// One run of the service body (connect, encoder, input request, frames).
vexo_common::Status run(std::shared_ptr<ServiceCore> core);

// The service as the registry holds it.
std::unique_ptr<Service> new_service();

}  // namespace server::audio_service
