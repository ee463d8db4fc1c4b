#include "vexo_common/crypto_helpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vexo_common/channel.h"
#include "vexo_common/linger.h"
#include "vexo_common/thread.h"

namespace vexo_common::crypto_helpers {

namespace {

// Set once the helpers are gone (the process is ending): a job then runs on
// the caller's thread.
std::atomic<bool> g_helpers_gone{false};

class Helpers {
 public:
  Helpers() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back("crypto-helper", [this] { work(); });
  }
  // At the process's exit: the helpers finish the jobs queued, then end and
  // are joined.
  ~Helpers() {
    g_helpers_gone.store(true);
    jobs_.close();
    threads_.clear();
  }
  void push(std::function<void()> job) { (void)jobs_.send(std::move(job)); }

 private:
  // A helper that ran out of jobs looks again for a while before it sleeps:
  // a tunnel's frames come in bursts as its credit comes back, the next
  // burst usually within that, and a sleeping thread takes longer to wake
  // than a frame takes to seal or open.
  static constexpr auto kLinger = std::chrono::microseconds(1000);

  void work() {
    for (;;) {
      std::optional<std::function<void()>> job;
      if (!linger_for(kLinger, [&] { return (job = jobs_.try_receive()).has_value(); })) {
        job = jobs_.receive_blocking();
        if (!job) return;  // closed and drained
      }
      if (*job) (*job)();
    }
  }

  Channel<std::function<void()>> jobs_;
  std::vector<Thread> threads_;  // after the channel: joined before it goes
};

}  // namespace

void run(std::function<void()> job) {
  if (g_helpers_gone.load()) {
    if (job) job();
    return;
  }
  static Helpers helpers;
  helpers.push(std::move(job));
}

}  // namespace vexo_common::crypto_helpers
