// A value kept in its own heap allocation with value semantics (deep copy,
// comparison by value), so that large, rarely sent contents do not widen
// every message.
#pragma once

#include <memory>
#include <utility>

namespace ipc {

template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(implicit)
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&& o) noexcept : p_(std::move(o.p_)) {}
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept {
    p_ = std::move(o.p_);
    return *this;
  }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;  // never null except after being moved from
};

}  // namespace ipc
