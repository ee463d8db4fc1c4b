// The UI's log lines: plain debug texts without levels, one per call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace app {

void debugPrint(const std::string& line);
// A line of a trace the log filter names (the window's frame timeline, asked
// by "trace" for any target, as the core's frame timeline is): written to
// the sink like debugPrint's, by default to standard error whatever the
// filter's level for every target. The caller checks that it is asked for.
void tracePrint(const std::string& line);

// The text cut to at most `max` bytes at the start of a character: a bound
// on what a line (or a message) carries of a text that came from elsewhere.
std::string cutAtCharacter(const std::string& s, std::size_t max);

// Whether the log filter text `filter` (none: the variable is not set) lets
// the default sink write: only when it asks for debug or trace records of
// every target.
bool debug_lines_wanted(const char* filter);

// Where the lines go; answers the previous sink. By default they are debug
// records, written to standard error only when the log filter variable
// (SPDLOG_LEVEL) asks for them (debug_lines_wanted): a user who starts a
// window from a terminal sees there what is meant for them alone. An empty
// function restores the default. For tests that read the lines. Callable
// from any thread.
using DebugPrintSink = std::function<void(const std::string&)>;
DebugPrintSink set_debug_print_sink(DebugPrintSink sink);

// The calling thread's stack as text, one frame a line (for errors that keep
// where they happened).
std::string currentStack();

}  // namespace app
