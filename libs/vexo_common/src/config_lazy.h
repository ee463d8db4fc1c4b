// The process-wide record cells of the configuration store: each record
// behind its own read-write lock, loaded on first use by whichever thread
// gets there first (others wait and share it), and the accessors of one field
// of a record. Tests may drop a cell so the next use loads it again (earlier
// references stay valid: old records are kept, not freed).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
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

// A copy of one field of a record.
template <class R, class T>
T read_field(const RwLocked<R>& cell, T R::*field) {
  return cell.read([&](const R& r) { return r.*field; });
}

// Sets one field of a record and writes the record with `store(record)`,
// unless the field holds the value already.
template <class R, class T, class Store>
void write_field(RwLocked<R>& cell, T R::*field, std::type_identity_t<T> value, Store&& store) {
  cell.write([&](R& r) {
    if (r.*field == value) return;
    r.*field = std::move(value);
    store(r);
  });
}

// The process's one cell of record type T. Never destroyed: threads of the
// process may still read the configuration while it exits.
template <class T>
LazyLocked<T>& lazy_cell() {
  static auto* cell = new LazyLocked<T>;
  return *cell;
}

}  // namespace vexo_common::config
