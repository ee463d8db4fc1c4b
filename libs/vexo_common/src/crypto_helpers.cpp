#include "vexo_common/crypto_helpers.h"

#include <algorithm>
#include <chrono>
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
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      wake = sleeping_ > 0;
    }
    if (wake) cv_.notify_one();
  }

 private:
  // A helper that ran out of jobs looks again for a short while before it
  // sleeps: the next frame of a stream usually comes within that, and a
  // sleeping thread takes longer to wake than the frame takes to open.
  static constexpr auto kLinger = std::chrono::microseconds(200);

  bool take(std::function<void()>& job) {
    std::lock_guard lk(mu_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (!take(job) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (!job) {
        std::unique_lock lk(mu_);
        ++sleeping_;
        cv_.wait(lk, [this] { return !jobs_.empty(); });
        --sleeping_;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int sleeping_ = 0;
};

}  // namespace

void run(std::function<void()> job) {
  // Never destroyed: the threads wait on it until the process ends.
  static Helpers* helpers = new Helpers();
  helpers->push(std::move(job));
}

}  // namespace vexo_common::crypto_helpers
