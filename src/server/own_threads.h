// Event loops of one thread each, for connections that are one long stream
// of bytes (port forwards). On the shared pool each completion of such a
// connection wakes whichever pool thread is free, and handing its buffers
// and state from thread to thread costs more than moving the bytes; on a
// loop of its own every step of the connection runs on one thread.
#pragma once

#include <cstddef>

#include "vexo_common/async_fwd.h"

namespace server::own_threads {

struct Loop;

// A loop held for one connection: the least used of the loops, a new one
// while fewer than the machine's CPUs are running. Loops last as long as the
// process (a socket moved to one may outlive the lease), so a lease only
// counts its users.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  Loop* loop_;
};

// The loops started so far, for tests.
std::size_t loop_count();

}  // namespace server::own_threads
