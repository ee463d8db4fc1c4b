// The input service's part of the host's context, apart from the service so
// that the context and the service's callers need not include each other.
#pragma once

#include <mutex>

#include "vexo_common/thread.h"

namespace server::input_service {

// The input service's part of the host's context: the serialisation of
// releases and the watchdog that lets go of keys a vanished peer left down
// (stopped and joined with the context).
struct InputContext {
  // One release at a time: a key is taken off the record before its release
  // reaches the display, so a caller that found the record empty must wait
  // for a release in flight (the cursor service's, when the last viewer went)
  // before the process may end.
  std::mutex releasing;
  // Declared last: stopped before what it uses goes.
  vexo_common::Thread watchdog;
};

}  // namespace server::input_service
