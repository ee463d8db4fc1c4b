// The native layer's log lines: "[" + tag + "] " + text, handed to the core's
// exported bridge with a level code (0 error, 1 warning, 2 info, 3 debug,
// 4 trace).
#pragma once

#include <string>

extern "C" {
// Logs one native line with target "hwcodec"; any other level, or text that
// is not UTF-8, logs nothing.
void hwcodec_log(int level, const char* message);
}

namespace hwcodec {

enum class NativeLogLevel : int { Error = 0, Warning = 1, Info = 2, Debug = 3, Trace = 4 };

void log_to_core(NativeLogLevel level, const char* tag, const std::string& text);

}  // namespace hwcodec
