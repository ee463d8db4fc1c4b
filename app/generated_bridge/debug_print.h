// The UI's log lines: plain debug texts without levels. They go to standard
// error unless a sink is installed (tests install one to read them).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace generated_bridge {

using LogSink = std::function<void(std::string_view line)>;

void debug_print(std::string_view line);
// Installs `sink` for every later line (an empty one restores standard
// error); answers the previous sink. Callable from any thread.
LogSink set_log_sink(LogSink sink);

// The calling thread's stack as text, one frame a line (for errors that keep
// where they happened).
std::string current_stack();

}  // namespace generated_bridge
