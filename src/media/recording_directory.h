// Where screen recordings go, for the host's recording of what it sends and
// the controlling side's recording of what it receives.
#pragma once

#include <functional>
#include <string>

namespace media::recording {

// The core sets the UI layer's choice (the option "video-save-directory",
// else the desktop's videos folder); without it the option, else ~/Videos.
void set_recording_directory_source(std::function<std::string()> source);
std::string recording_directory();

}  // namespace media::recording
