// Turns a crash into a safer start next time: when the faulting stack runs
// through graphics-driver code the program switches to software rendering,
// through hardware-codec code it switches hardware codecs off (both as
// stored options), tells the user why in a desktop message box, releases
// the keys the input injection holds, and ends with 128 + the signal number
// so a parent or the service manager sees the crash.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::linux {

// What the stack says about the crash.
struct CrashVerdict {
  bool software_render = false;  // set "allow-always-software-render" to "Y"
  bool disable_hwcodec = false;  // set "enable-hwcodec" to "N"
  std::string tip;               // the explanation of the last change, or empty
};
CrashVerdict judge_crash_frames(const std::vector<std::string>& frame_names);

// The message box text: "Got signal N and exit." followed directly by the tip.
std::string crash_message(int sig, const std::string& tip);

// The demangled symbol names of the current thread's stack, innermost first.
std::vector<std::string> current_frame_names();

// Installs the handler for SIGSEGV on an alternate stack. `release_hook`
// runs first, before anything that may hang (it lets go of the keys peers
// hold); `exit_hook` runs just before the process ends (it flushes logs).
// A handler that hangs on a lock the crashing thread held is cut short by
// an alarm after `deadline_seconds`, still ending with 128 + signal.
void install_crash_handler(std::function<void()> release_hook, std::function<void()> exit_hook,
                           unsigned deadline_seconds = 5);

// Makes every end of this process that code can see leave a line in its log
// saying why, `role` ("The host server") leading it: a signal that would end
// it (which then ends it as before; one with a handler of its own keeps it),
// std::terminate (with the exception's text), exit from any thread (the
// status, the thread and the calls that led there) and quick_exit (the
// thread, unless a line said why already). Only SIGKILL and _exit leave none.
// Installed once; `role` must outlive the process.
void install_end_reporter(const char* role);

}  // namespace platform::linux
