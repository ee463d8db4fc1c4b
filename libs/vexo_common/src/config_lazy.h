// A process-wide record behind its own read-write lock, loaded on first use
// by whichever thread gets there first; others wait and share it. Tests may
// drop it so the next use loads it again (earlier references stay valid: old
// records are kept, not freed).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vexo_common/locked.h"

namespace vexo_common::config {

template <class T>
class LazyLocked {
 public:
  // The record; on first use `load()` (which returns a T) fills it.
  template <class Load>
  RwLocked<T>& get(Load&& load) {
    if (RwLocked<T>* p = ptr_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lk(mu_);
    if (RwLocked<T>* p = ptr_.load(std::memory_order_acquire)) return *p;
    auto fresh = std::make_unique<RwLocked<T>>(std::forward<Load>(load)());
    RwLocked<T>* p = fresh.get();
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
  std::atomic<RwLocked<T>*> ptr_{nullptr};
  std::vector<std::unique_ptr<RwLocked<T>>> all_;
};

}  // namespace vexo_common::config
