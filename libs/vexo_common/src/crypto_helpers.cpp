#include "vexo_common/crypto_helpers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "vexo_common/channel.h"
#include "vexo_common/linger.h"

namespace vexo_common::crypto_helpers {

namespace {

class Helpers {
 public:
  Helpers() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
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
      if (!linger_for(kLinger, [&] { return (job = jobs_.try_receive()).has_value(); }))
        job = jobs_.receive_blocking();
      if (job && *job) (*job)();
    }
  }

  Channel<std::function<void()>> jobs_;
};

}  // namespace

void run(std::function<void()> job) {
  // Never destroyed: the threads wait on it until the process ends.
  static Helpers* helpers = new Helpers();
  helpers->push(std::move(job));
}

}  // namespace vexo_common::crypto_helpers
