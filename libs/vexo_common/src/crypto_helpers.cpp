#include "vexo_common/crypto_helpers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vexo_common::crypto_helpers {

namespace {

class Helpers {
 public:
  Helpers() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
  }
  void push(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void run(std::function<void()> job) {
  // Never destroyed: the threads wait on it until the process ends.
  static Helpers* helpers = new Helpers();
  helpers->push(std::move(job));
}

}  // namespace vexo_common::crypto_helpers
