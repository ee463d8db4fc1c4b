// The UI's log lines: plain debug texts without levels, one per call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace app {

void debugPrint(const std::string& line);

// The text cut to at most `max` bytes at the start of a character: a bound
// on what a line (or a message) carries of a text that came from elsewhere.
std::string cutAtCharacter(const std::string& s, std::size_t max);

// Where the lines go (standard error by default); answers the previous sink.
// An empty function restores the default. For tests that read the lines.
using DebugPrintSink = std::function<void(const std::string&)>;
// Callable from any thread.
DebugPrintSink set_debug_print_sink(DebugPrintSink sink);

// The calling thread's stack as text, one frame a line (for errors that keep
// where they happened).
std::string currentStack();

}  // namespace app
