// The C-ABI of the core library. Only the functions here leave
// libnorvalis.so (see exports.map); everything else has hidden visibility.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core_main.h"

// The runner's entry into the core: reads the process's command line itself
// and returns true when the runner is to create the UI window, false when the
// command has been handled.
extern "C" __attribute__((visibility("default"))) bool norvalis_core_main() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fprintf(stderr, "Failed to ignore SIGPIPE: %s\n", std::strerror(errno));
    std::exit(1);
  }
  try {
    return core_main::core_main().has_value();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvalis: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "norvalis: internal error\n");
  }
  std::fflush(stdout);
  std::exit(1);
}
