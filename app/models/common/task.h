// The UI's asynchronous results. A `Task<T>` is a result that arrives later:
// the value of a coroutine that returns Task<T>, or of a `Completer<T>` that a
// callback completes (a bridge reply, a timer of the Scheduler). Everything
// runs on the engine's GLib loop: replies and timers are delivered there, and
// a coroutine waiting for a task is resumed from the completion, on that loop.
//
// The rules:
// - A coroutine starts at once and runs to its first wait (like a future of
//   the toolkit the UI was written for); holding the Task is not needed for it
//   to go on. Call `detachLogged()` to say that nobody waits for the result:
//   its failure still goes to the log, named by what the task does (or by
//   where it was let go). `detach()` drops the failure unheard; only tests,
//   whose own checks hear it, use it.
// - `co_await task` yields the `Result<T>`: a value, or the error of the work
//   (a failed bridge call, an exception thrown inside the coroutine).
// - Work that can no longer finish is dropped, not resumed with a made-up
//   value: when every Completer of a result is destroyed without completing it
//   (a reply port closed, a timer's scheduler gone), the coroutines waiting for
//   it are destroyed in place, and with them whoever waits for those.
// - A coroutine that keeps a pointer to an object across a wait checks that
//   the object still lives after the wait (hold a shared_ptr or a weak one);
//   nothing cancels a coroutine when the object that started it goes away.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/common/debug_print.h"
#include "vexo_common/call_site.h"
#include "vexo_common/result.h"

namespace app {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;

template <class T>
class Task;

namespace detail {

template <class T>
class TaskState : public std::enable_shared_from_this<TaskState<T>> {
 public:
  using Callback = std::function<void(const Result<T>&)>;

  bool done() const { return result_.has_value(); }
  bool abandoned() const { return abandoned_; }
  const Result<T>& result() const { return *result_; }

  // Stores the result once and runs the waiters in the order they came.
  // `lettingGo`: the caller's hold on the state is one it drops as soon as
  // this returns (a finished coroutine's, a spent completer's).
  void complete(Result<T> r, bool lettingGo = false) {
    if (result_ || abandoned_) return;
    result_.emplace(std::move(r));
    const auto self = this->shared_from_this();
    auto waiting = std::exchange(waiting_, {});
    completing_ = true;
    lettingGo_ = lettingGo;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      unserved_ = waiting.size() - 1 - i;
      if (waiting[i].coro) {
        waiting[i].coro.resume();
      } else {
        waiting[i].callback(*result_);
      }
    }
    completing_ = false;
    lettingGo_ = false;
    unserved_ = 0;
  }

  // The result for a waiter holding `refs` references to this state, its
  // own among them. It is moved to the waiter when nobody else can read it
  // any more (no other waiter, handle or completer; only the holds of
  // complete() and its caller while it runs): a result can be a listing of
  // hundreds of thousands of entries, and a copy would hold it twice.
  Result<T> handOut(long refs) {
    const bool sole = completing_ ? lettingGo_ && refs == 3 : refs == 1;
    if (unserved_ == 0 && sole) return std::move(*result_);
    return *result_;
  }

  // No result will come: drop the waiting coroutines (and so their own
  // waiters) and the callbacks.
  void abandon() {
    if (result_ || abandoned_) return;
    abandoned_ = true;
    auto waiting = std::exchange(waiting_, {});
    for (auto& w : waiting) {
      if (w.coro) w.coro.destroy();
    }
  }

  void add_waiter(std::coroutine_handle<> h) { waiting_.push_back({h, nullptr}); }
  void remove_waiter(std::coroutine_handle<> h) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->coro == h) {
        waiting_.erase(it);
        return;
      }
    }
  }
  void add_callback(Callback cb) {
    if (abandoned_) return;
    if (result_) {
      cb(*result_);
      return;
    }
    waiting_.push_back({nullptr, std::move(cb)});
  }

 private:
  struct Waiting {
    std::coroutine_handle<> coro;
    Callback callback;
  };
  std::optional<Result<T>> result_;
  bool abandoned_ = false;
  bool completing_ = false;
  bool lettingGo_ = false;
  std::size_t unserved_ = 0;  // waiters complete() has still to run
  std::vector<Waiting> waiting_;
};

// The log line of a detached task that failed: "<what> failed: <error>",
// `what` being the file and line that let it go when none is given.
std::string detachedFailure(const std::string& what, const vexo_common::CallSite& where, const std::string& error);

template <class T>
Result<T> failure_of_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Err(e.what());
  } catch (...) {
    return Err("unknown exception");
  }
}

// The result is published after the coroutine's frame is gone, so a waiter
// that resumes never runs inside a half-finished frame.
template <class T, class Promise>
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<Promise> h) noexcept {
    Promise& p = h.promise();
    auto state = std::move(p.state);
    Result<T> r = std::move(*p.pending);
    p.finished = true;
    h.destroy();
    // The finished coroutine keeps no hold on its result: a sole waiter
    // may take it rather than copy it.
    state->complete(std::move(r), true);
  }
  void await_resume() noexcept {}
};

template <class T, class Derived>
struct PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();
  std::optional<Result<T>> pending;
  bool finished = false;

  PromiseBase() = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  // Destroyed before it finished: it was dropped while waiting.
  ~PromiseBase() {
    if (!finished) state->abandon();
  }

  Task<T> get_return_object();
  std::suspend_never initial_suspend() noexcept { return {}; }
  FinalAwaiter<T, Derived> final_suspend() noexcept { return {}; }
  void unhandled_exception() { pending.emplace(failure_of_current_exception<T>()); }
};

template <class T>
struct TaskPromise : PromiseBase<T, TaskPromise<T>> {
  template <class U>
  void return_value(U&& v) {
    this->pending.emplace(std::forward<U>(v));
  }
};

template <>
struct TaskPromise<void> : PromiseBase<void, TaskPromise<void>> {
  void return_void() {
    if (!pending) pending.emplace();
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using State = detail::TaskState<T>;

  Task() = default;
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // A task that is already finished.
  static Task ready(Result<T> r) {
    auto s = std::make_shared<State>();
    s->complete(std::move(r));
    return Task(std::move(s));
  }

  bool valid() const { return static_cast<bool>(state_); }
  bool done() const { return state_ && state_->done(); }
  // The result once done, else none.
  const Result<T>* result() const { return done() ? &state_->result() : nullptr; }

  // Calls `cb` with the result: at once when done, else when it comes.
  // Nothing is called for dropped work.
  void then(std::function<void(const Result<T>&)> cb) const {
    if (state_) state_->add_callback(std::move(cb));
  }
  // Nobody waits for this result; the work goes on by itself, and its
  // failure is lost (for tests only, see the rules above).
  void detach() const {}
  // Nobody waits for this result, and a failure is not lost: it goes to the
  // log, named `what`, or by default by the file and line that let the
  // task go.
  void detachLogged(std::string what = {}, vexo_common::CallSite where = NV_CALL_SITE) const {
    then([what = std::move(what), where](const Result<T>& r) {
      if (!r) debugPrint(detail::detachedFailure(what, where, r.error()));
    });
  }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (me_) state_->remove_waiter(me_);
    }
    bool await_ready() const { return state_->done(); }
    void await_suspend(std::coroutine_handle<> h) {
      if (state_->abandoned()) {
        // Waiting for work that was already dropped: drop this one too. The
        // frame (and this awaiter in it) is gone after destroy().
        h.destroy();
        return;
      }
      me_ = h;
      state_->add_waiter(h);
    }
    Result<T> await_resume() {
      me_ = {};
      return state_->handOut(state_.use_count());
    }

   private:
    std::shared_ptr<State> state_;
    std::coroutine_handle<> me_;
  };

  Awaiter operator co_await() const& {
    if (!state_) return Awaiter(ready(Err("empty task")).state_);
    return Awaiter(state_);
  }
  // A task awaited in place (`co_await f()`) lends the awaiter its hold:
  // when that waiter is the result's only reader it takes the result.
  Awaiter operator co_await() && {
    if (!state_) return Awaiter(ready(Err("empty task")).state_);
    return Awaiter(std::move(state_));
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T, class D>
Task<T> detail::PromiseBase<T, D>::get_return_object() {
  return Task<T>(state);
}

// The producing side of a Task that a callback finishes. Copies share one
// result; the first complete() wins. When the last copy goes without
// completing, the result is abandoned (see the rules above).
template <class T>
class Completer {
 public:
  Completer() : holder_(std::make_shared<Holder>()) {}

  Task<T> task() const { return Task<T>(holder_->state); }
  void complete(Result<T> r) const { holder_->state->complete(std::move(r)); }
  bool completed() const { return holder_->state->done(); }
  // Completes the result and lets go of it: this completer is left empty,
  // as if moved from. When it was the last copy, a sole waiter awaiting
  // the task in place takes the result rather than copies it.
  void finish(Result<T> r) {
    auto holder = std::move(holder_);
    if (holder.use_count() != 1) {
      holder->state->complete(std::move(r));
      return;
    }
    auto state = std::move(holder->state);
    holder.reset();
    state->complete(std::move(r), true);
  }

 private:
  struct Holder {
    std::shared_ptr<detail::TaskState<T>> state = std::make_shared<detail::TaskState<T>>();
    Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
      if (state) state->abandon();
    }
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace app
