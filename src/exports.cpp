// The core's entry exports. Only the symbols of the operation table
// (bridge_abi/operations.def) leave libnorvalis.so; everything else has
// hidden visibility.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "bridge/ui_api_frame.h"
#include "bridge_abi/exports.h"
#include "core_main.h"
#include "server/services/video_service_record.h"
#include "ui_interface/utilities.h"

// The runner's entry into the core: reads the process's command line itself
// and returns true when the runner is to create the UI window, false when the
// command has been handled.
extern "C" __attribute__((visibility("default"))) bool norvalis_core_main() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fprintf(stderr, "Failed to ignore SIGPIPE: %s\n", std::strerror(errno));
    std::exit(1);
  }
  // Both sides' recordings go where the UI layer says.
  server::video_service::set_recording_directory_source([] { return ui_interface::video_save_directory(false); });
  try {
    return ui_bridge::core_main_answer(core_main::core_main());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvalis: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "norvalis: internal error\n");
  }
  std::fflush(stdout);
  std::exit(1);
}

// Releases an array of `count` NUL-terminated strings that the core allocated
// with malloc, and the array itself; a count of 0 releases nothing.
extern "C" __attribute__((visibility("default"))) void free_c_args(char** args, int32_t count) {
  if (count <= 0 || !args) return;
  for (int32_t i = 0; i < count; ++i) std::free(args[i]);
  std::free(args);
}
