// Event loops of one thread each, for connections that are one long stream
// of bytes (port forwards). On the shared pool each completion of such a
// connection wakes whichever pool thread is free, and handing its buffers
// and state from thread to thread costs more than moving the bytes; on a
// loop of its own every step of the connection runs on one thread. A loop
// looks for its next completion a little while before it sleeps
// (async_util::run_lingering).
#pragma once

#include <cstddef>
#include <memory>

#include "vexo_common/async_fwd.h"

namespace boost::asio {
class execution_context;
}

namespace server::own_threads {

struct Loop;
struct Pool;

// A loop held for one connection: the least used of the loops that belong
// to `owner` (the event loop the connection came from), a new one while
// fewer than the machine's CPUs are running. The loops last as long as
// their owner: when it shuts down they stop and what still runs on them is
// destroyed before its own work is, and they go with its services. A lease
// only counts its loop's users.
class Lease {
 public:
  explicit Lease(boost::asio::execution_context& owner);
  ~Lease();
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  void give_back();
  std::shared_ptr<Pool> pool_;
  Loop* loop_;
};

// The loops `owner` has started so far, for tests.
std::size_t loop_count(boost::asio::execution_context& owner);

}  // namespace server::own_threads
