// The UI's log lines: plain debug texts without levels, one per call.
#pragma once

#include <functional>
#include <string>

namespace app {

void debugPrint(const std::string& line);

// Where the lines go; answers the previous sink. By default they are debug
// records, written to standard error only when the log filter variable
// (SPDLOG_LEVEL) asks for debug or trace records of every target: a user who
// starts a window from a terminal sees there what is meant for them alone.
// An empty function restores the default. For tests that read the lines.
// Whether the filter text `filter` (none: the variable is not set) lets the
// default sink write.
bool debug_lines_wanted(const char* filter);
using DebugPrintSink = std::function<void(const std::string&)>;
// Callable from any thread.
DebugPrintSink set_debug_print_sink(DebugPrintSink sink);

// The calling thread's stack as text, one frame a line (for errors that keep
// where they happened).
std::string currentStack();

}  // namespace app
