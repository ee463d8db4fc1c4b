// The native layer's log lines: "[" + tag + "] " + text, handed to the core's
// exported bridge with a level code (0 error, 1 warning, 2 info, 3 debug,
// 4 trace); FFmpeg's own lines, forwarded through FFmpeg's log callback; the
// missing-reference flag those lines raise; and the two once-per-process
// set-ups of the codec layer.
#pragma once

#include <cstdarg>
#include <string>

extern "C" {
// Both are entry points of the core library (the native layer calls them).
// Logs one native line with target "hwcodec"; any other level, or text that
// is not UTF-8, logs nothing.
__attribute__((visibility("default"))) void hwcodec_log(int level, const char* message);
// Logs one line of FFmpeg's own log (FFmpeg's level number) with target
// "hwcodec::ffmpeg"; an error line naming a missing reference picture raises
// the missing-reference flag, whether or not the log keeps the line.
__attribute__((visibility("default"))) void hwcodec_av_log_callback(int level, const char* message);
}

namespace hwcodec {

enum class NativeLogLevel : int { Error = 0, Warning = 1, Info = 2, Debug = 3, Trace = 4 };

void log_to_core(NativeLogLevel level, const char* tag, const std::string& text);

// FFmpeg's log callback: drops lines above FFmpeg's current level before
// formatting them, cuts the rest to 1023 bytes and hands them to the bridge.
void ffmpeg_log_forwarder(void* context, int level, const char* format, va_list args);
void install_ffmpeg_log_forwarder();

// Raised by the FFmpeg bridge, taken (read and cleared in one step) by the
// H.265 decoder's next decode call.
void raise_missing_reference_flag();
bool take_missing_reference_flag();

// Asks the kernel to kill this process with SIGKILL when its parent exits:
// 0, or -1 after logging errno.
int set_parent_death_signal();

// Once per process: FFmpeg logs errors only, through the bridge. Run before
// every codec is made; false when FFmpeg cannot be loaded.
bool init_ffmpeg_logging();
// Once per process: set_parent_death_signal, with its outcome logged.
void ensure_parent_death_signal();

}  // namespace hwcodec
