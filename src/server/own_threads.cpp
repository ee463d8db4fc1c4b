#include "server/own_threads.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vexo_common/log.h"

namespace server::own_threads {

namespace asio = boost::asio;

struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::size_t users = 0;  // under the pool's lock
};

namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Loop>> loops;
};

// Never destroyed: a detached loop thread may still run at exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

Loop* take() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  auto least = std::min_element(p.loops.begin(), p.loops.end(),
                                [](const auto& a, const auto& b) { return a->users < b->users; });
  const std::size_t most = std::max(1u, std::thread::hardware_concurrency());
  if (least == p.loops.end() || ((*least)->users > 0 && p.loops.size() < most)) {
    auto loop = std::make_unique<Loop>();
    std::thread([io = &loop->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          // One connection's fault must not end the others on this loop.
          NV_ERROR("libnorvalis::server::own_threads", "connection loop: {}", e.what());
        }
      }
    }).detach();
    p.loops.push_back(std::move(loop));
    least = std::prev(p.loops.end());
  }
  ++(*least)->users;
  return least->get();
}

void give_back(Loop* loop) {
  if (!loop) return;
  std::lock_guard lk(pool().mu);
  --loop->users;
}

}  // namespace

Lease::Lease() : loop_(take()) {}
Lease::~Lease() { give_back(loop_); }
Lease::Lease(Lease&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)) {}
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    give_back(loop_);
    loop_ = std::exchange(o.loop_, nullptr);
  }
  return *this;
}

asio::any_io_executor Lease::executor() const { return loop_->io.get_executor(); }

std::size_t loop_count() {
  std::lock_guard lk(pool().mu);
  return pool().loops.size();
}

}  // namespace server::own_threads
