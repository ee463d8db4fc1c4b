// The PulseAudio capture sources of the desktop user: every source with its
// description, the description of the default source, and the monitor of the
// default sink (what the desktop plays). Each query opens its own short
// connection to the user's sound server and keeps nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::linux {

// (name, description) of every source, in the order the server reports them;
// empty when the server cannot be reached (logged) or the listing fails.
std::vector<std::pair<std::string, std::string>> get_pa_sources();

// The description of the server's default source; none when there is no
// server (logged), no default source or no such source.
std::optional<std::string> get_pa_source();

// The default sink's monitor, or the step that failed on the way to it.
struct SinkMonitor {
  enum class Failure { None, Connect, ServerInfo, SinkInfo };
  std::optional<std::string> monitor;  // absent: no default sink, no monitor, or a failure
  Failure failure = Failure::None;
  std::string error;  // the sound server's text for the failure
  std::string sink;   // the default sink's name, when the server gave one
};
SinkMonitor get_default_sink_monitor();

}  // namespace platform::linux
