// Helper threads that seal and open large frames for streams that ask for
// it (Transport::use_crypto_helpers), so that a stream's own thread goes on
// with its socket work meanwhile. A job carries everything it
// touches (its bytes, a copy of the key): a stream that goes away meanwhile
// leaves nothing for the helper to read or write.
#pragma once

#include <functional>

namespace vexo_common::crypto_helpers {

// Runs `job` on one of the helper threads, in the order given among jobs
// that wait (two may run at once). The threads start with the first job and
// are joined at the process's exit (a job after that runs on the caller's
// thread).
void run(std::function<void()> job);

}  // namespace vexo_common::crypto_helpers
