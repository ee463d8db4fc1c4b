// A process-wide value built on first use by whichever thread gets there
// first; others wait and share it. Tests may drop it so the next use builds
// it again (earlier references stay valid: old values are kept, not freed).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vexo_common::config {

template <class T>
class Lazy {
 public:
  template <class Build>
  T& get(Build&& build) {
    if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lk(mu_);
    if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
    std::unique_ptr<T> fresh = build();
    T* p = fresh.get();
    all_.push_back(std::move(fresh));
    ptr_.store(p, std::memory_order_release);
    return *p;
  }
  void reset() {
    std::lock_guard lk(mu_);
    ptr_.store(nullptr, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<T*> ptr_{nullptr};
  std::vector<std::unique_ptr<T>> all_;
};

}  // namespace vexo_common::config
