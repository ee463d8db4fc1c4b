// Process-wide state behind a lock, and replaceable hooks.
//
// A process-wide value is a `Locked<T>` (or `RwLocked<T>` where readers
// dominate) returned by the accessor that names it, created on first use:
//
//   Locked<std::set<std::string>>& CHANGED_PEER_IDS() { static Locked<...> v; return v; }
//   CHANGED_PEER_IDS().with([&](auto& ids) { ids.insert(id); });
//   auto copy = CHANGED_PEER_IDS().get();
//
// The members stay public so that a caller can hold the lock across several
// steps (`std::lock_guard lk(x.lock); ... x.value ...`).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace vexo_common {

template <class T>
struct Locked {
  mutable std::mutex lock;
  T value{};

  Locked() = default;
  explicit Locked(T v) : value(std::move(v)) {}

  // A copy of the value.
  T get() const {
    std::lock_guard lk(lock);
    return value;
  }
  void set(T v) {
    std::lock_guard lk(lock);
    value = std::move(v);
  }
  // Replaces the value and returns the one it replaced.
  T exchange(T v) {
    std::lock_guard lk(lock);
    return std::exchange(value, std::move(v));
  }
  // Runs `f(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(lock);
    return std::forward<F>(f)(value);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lk(lock);
    return std::forward<F>(f)(value);
  }
};

template <class T>
struct RwLocked {
  mutable std::shared_mutex lock;
  T value{};

  RwLocked() = default;
  explicit RwLocked(T v) : value(std::move(v)) {}

  T get() const {
    std::shared_lock lk(lock);
    return value;
  }
  void set(T v) {
    std::unique_lock lk(lock);
    value = std::move(v);
  }
  // `f(const T&)` under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lk(lock);
    return std::forward<F>(f)(std::as_const(value));
  }
  // `f(T&)` under the write lock.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lk(lock);
    return std::forward<F>(f)(value);
  }
};

// A replaceable function of the process (a seam for another subsystem or a
// test). `get` hands out a copy, so the hook runs without the lock held and
// may itself replace the hook.
template <class F>
class HookSlot {
 public:
  HookSlot() = default;
  explicit HookSlot(F initial) : f_(std::move(initial)) {}

  void set(F f) { f_.set(std::move(f)); }
  F get() const { return f_.get(); }
  // The installed hook, or `fallback` when none is (an empty function).
  F get_or(F fallback) const {
    F f = get();
    if (f) return f;
    return fallback;
  }
  explicit operator bool() const { return static_cast<bool>(get()); }

 private:
  Locked<F> f_;
};

}  // namespace vexo_common
