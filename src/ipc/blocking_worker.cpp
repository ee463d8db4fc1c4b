#include "ipc/blocking_worker.h"

namespace ipc {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingWorkers);
  return pool;
}

}  // namespace ipc
