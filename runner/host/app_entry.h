// The UI application's entry. The application library defines it; the
// runner finds it by name in the process (the library is linked in), and the
// window host runs it once for every engine, in a main-loop iteration after
// the engine's window was made. `args` are the engine's start arguments: the
// runner's command line without the program name for window 0, and
// {"multi_window", id, json} for a sub-window.
#pragma once

#include <string>
#include <vector>

namespace host {
class Engine;
}  // namespace host

inline constexpr const char* kAppEntrySymbol = "norvalis_app_main";

extern "C" __attribute__((visibility("default"))) void norvalis_app_main(host::Engine& engine,
                                                                          const std::vector<std::string>& args);
