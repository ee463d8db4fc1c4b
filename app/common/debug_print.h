// The UI's log lines: plain debug texts without levels, one per call.
#pragma once

#include <functional>
#include <string>

namespace app {

void debugPrint(const std::string& line);

// Where the lines go (standard error by default); answers the previous sink.
// An empty function restores the default. For tests that read the lines.
using DebugPrintSink = std::function<void(const std::string&)>;
// Callable from any thread.
DebugPrintSink set_debug_print_sink(DebugPrintSink sink);

// The calling thread's stack as text, one frame a line (for errors that keep
// where they happened).
std::string currentStack();

}  // namespace app
