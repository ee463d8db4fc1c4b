// What this process knows of itself: its command line and role, its
// executable and its effective user's name, with the platform layer's log
// target. Below the session and desktop parts of the layer, which ask it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/result.h"

namespace platform::linux {

inline constexpr const char* LOG_TARGET = "libnorvalis::platform::linux";

// Splits the NUL-separated contents of a /proc/<pid>/cmdline file; arguments
// that are not valid UTF-8 have their invalid bytes replaced by U+FFFD, so
// they never equal a switch.
std::vector<std::string> split_cmdline(std::string_view raw);
// The process's command line, program path first, read from /proc/self/cmdline.
std::vector<std::string> process_args();
// Path of the running executable; an error when it cannot be determined.
vexo_common::Result<std::filesystem::path> current_exe();
// True when this process was started as the host server: its first argument
// is exactly "--server". Computed once per process.
bool is_server_process();
// True when this process is a main (UI) process: no first argument, or one
// that does not begin with "--". Computed once per process.
bool is_main_process();
// Login name of the effective user; "unknown" when the lookup fails, there is
// no entry, or the name is empty or not valid UTF-8.
std::string current_username();

}  // namespace platform::linux
