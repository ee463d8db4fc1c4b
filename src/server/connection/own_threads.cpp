#include "server/connection/own_threads.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace server::own_threads {

namespace asio = boost::asio;

// A loop's context, whose pending work can be destroyed before the context
// itself goes (see LoopService::shutdown).
class LoopContext : public asio::io_context {
 public:
  using io_context::io_context;
  using asio::execution_context::shutdown;
};

struct Loop {
  LoopContext io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
  std::size_t users = 0;  // under the pool's lock
};

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Loop>> loops;
};

namespace {

// The loops of one owner, as a service of the owner's context: its
// shutdown comes before the owner's pending work is destroyed.
class LoopService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopService(asio::execution_context& owner) : service(owner), pool(std::make_shared<Pool>()) {}
  ~LoopService() override {
    // What still runs on the loops (moved connections) is destroyed here,
    // each loop's sockets with its own context. The loops leave the pool
    // first, so a lease given back meanwhile finds nothing to count.
    std::vector<std::unique_ptr<Loop>> loops;
    {
      std::lock_guard lk(pool->mu);
      loops.swap(pool->loops);
    }
    loops.clear();
  }

  std::shared_ptr<Pool> pool;

 private:
  void shutdown() override {
    std::vector<Loop*> loops;
    {
      std::lock_guard lk(pool->mu);
      for (auto& l : pool->loops) loops.push_back(l.get());
    }
    for (Loop* l : loops) {
      l->work.reset();
      l->io.stop();
      if (l->thread.joinable()) l->thread.join();
    }
    // The coroutines still pending on the loops are destroyed now, while
    // the owner shuts down: each hands the rest of its connection (the task
    // that started it, which holds a strand of the owner) to the owner's
    // queue, which the owner's shutdown destroys while its strand service
    // lives. Destroyed with the loops instead, they would queue it after
    // that, to be destroyed with the owner's scheduler once its strand
    // service is gone. The loops' sockets stay valid until the loops go.
    for (Loop* l : loops) l->io.shutdown();
  }
};

void run_loop(asio::io_context& io) {
  for (;;) {
    try {
      vexo_common::async_util::run_lingering(io, vexo_common::async_util::kBulkLinger);
      return;
    } catch (const std::exception& e) {
      // One connection's fault must not end the others on this loop.
      NV_ERROR("libnorvalis::server::own_threads", "connection loop: {}", e.what());
    }
  }
}

}  // namespace

Lease::Lease(asio::execution_context& owner) : pool_(asio::use_service<LoopService>(owner).pool), loop_(nullptr) {
  std::lock_guard lk(pool_->mu);
  auto least = std::min_element(pool_->loops.begin(), pool_->loops.end(),
                                [](const auto& a, const auto& b) { return a->users < b->users; });
  const std::size_t most = std::max(1u, std::thread::hardware_concurrency());
  if (least == pool_->loops.end() || ((*least)->users > 0 && pool_->loops.size() < most)) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([io = &loop->io] { run_loop(*io); });
    pool_->loops.push_back(std::move(loop));
    least = std::prev(pool_->loops.end());
  }
  loop_ = least->get();
  ++loop_->users;
}

Lease::~Lease() { give_back(); }

Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), loop_(std::exchange(o.loop_, nullptr)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    loop_ = std::exchange(o.loop_, nullptr);
  }
  return *this;
}

void Lease::give_back() {
  if (!loop_ || !pool_) return;
  std::lock_guard lk(pool_->mu);
  // A loop that has left the pool (its owner is going) counts nobody.
  for (auto& l : pool_->loops)
    if (l.get() == loop_) --l->users;
  loop_ = nullptr;
}

asio::any_io_executor Lease::executor() const { return loop_->io.get_executor(); }

std::size_t loop_count(asio::execution_context& owner) {
  auto pool = asio::use_service<LoopService>(owner).pool;
  std::lock_guard lk(pool->mu);
  return pool->loops.size();
}

}  // namespace server::own_threads
