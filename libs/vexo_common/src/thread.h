// Threads of the project: every thread has an owner that joins it, so no
// thread outlives the objects it uses.
//
//   Thread worker("video-enc", [this](const StopToken& stop) {
//     while (!stop.wait_for(*clock_, 100ms)) encode_one();
//   });
//   // ~Thread: asks the body to stop, then joins it.
//
// The body sees its owner's wish to stop through its StopToken (a closed
// Channel underneath: wait on it from a thread, or link it to a task's
// waiter). A thread that blocks elsewhere must be woken by its owner before
// the join (close the channel it reads, shut the socket it waits on); the
// owner says how in its destructor, next to the Thread it joins.
//
// One-off blocking work with no owner of its own (a shell command, a file
// write) goes to run_in_background: it is joined when it ends and, at the
// latest, when the process exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "vexo_common/channel.h"
#include "vexo_common/clock.h"

namespace vexo_common {

// The stop request of a Thread, as its body sees it.
class StopToken {
 public:
  struct Unit {};
  StopToken() : signal_(std::make_shared<Channel<Unit>>()) {}

  bool stop_requested() const { return signal_->closed(); }
  // Waits at most `timeout` of the clock's time for the stop request;
  // whether it came. A body's sleep between rounds.
  bool wait_for(Clock& clock, std::chrono::nanoseconds timeout) const { return signal_->closed_for(clock, timeout); }
  // The signal itself, for a task that waits for it (`ready()` ends when it
  // closes) or links it to a waiter of its own.
  Channel<Unit>& signal() const { return *signal_; }

 private:
  friend class Thread;
  void request() const { signal_->close(); }
  std::shared_ptr<Channel<Unit>> signal_;
};

class Thread {
 public:
  Thread() = default;
  // Starts `body` on a new thread named `name` (the first 15 bytes show in
  // the process's thread list). The body takes a `const StopToken&` or
  // nothing. What it throws is logged and ends the thread.
  template <class F>
  Thread(std::string_view name, F&& body) {
    thread_ = std::thread([name = std::string(name), body = std::forward<F>(body), stop = stop_]() mutable {
      auto call = [&] {
        if constexpr (std::is_invocable_v<std::decay_t<F>&, const StopToken&>) {
          body(stop);
        } else {
          body();
        }
      };
      run_body(name, [](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
    });
  }
  Thread(Thread&& other) noexcept = default;
  // Stops and joins the thread held before.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Asks the body to stop, then joins it. Run on the thread itself (the body
  // drops the last owner of its own Thread), it cannot join: the thread is
  // ending anyway, so it is handed to the kit's joiner, which joins it once
  // it has ended (and at the process's exit waits for it).
  ~Thread();

  void request_stop() const;
  // Waits for the body to end. Run on the thread itself, it returns at once.
  void join();
  bool joinable() const { return thread_.joinable(); }
  const StopToken& stop_token() const { return stop_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  // Names the calling thread and runs `call(ctx)`, logging what it throws.
  static void run_body(const std::string& name, void (*call)(void*), void* ctx);

  StopToken stop_;
  std::thread thread_;
};

namespace detail {
void start_background(std::string_view name, std::function<void(const StopToken&)> job);
}  // namespace detail

// Runs `job` on a thread of its own, named `name`. The thread is joined when
// it ends (at the next start) or at the process's exit, which asks every job
// still running to stop and waits for it: a job must end in bounded time.
// `job` takes a `const StopToken&` or nothing; it may be move-only.
template <class F>
void run_in_background(std::string_view name, F&& job) {
  auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(job));
  detail::start_background(name, [held](const StopToken& stop) {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, const StopToken&>) {
      (*held)(stop);
    } else {
      (void)stop;
      (*held)();
    }
  });
}
// Asks `thread` to stop and leaves its join to the background: for an owner
// that must not wait for a body still finishing a bounded call.
void retire(Thread thread);

}  // namespace vexo_common
