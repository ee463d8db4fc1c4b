// A value that views follow, and a model that views follow as a whole
// (ChangeNotifier). Setting a value notifies the listeners only when it
// really changes (compared with ==), so a view never rebuilds for a write of
// the same value. Header only: UI code includes it wherever it keeps state
// that others observe.
//
// Listeners run on the caller's thread (the engine's GLib loop), in the order
// they were added. A listener may add or remove listeners, or set the value
// again; a nested set notifies everyone with the newer value and the outer
// round stops, so no listener sees a stale value after a newer one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace app {

// Keeps a listener registered while it lives; destroy or cancel() it to stop
// listening. Outliving the observable is harmless.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  bool active() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Observable {
 public:
  using Listener = std::function<void(const T&)>;

  Observable() : Observable(T{}) {}
  explicit Observable(T initial) : value_(std::move(initial)), reg_(std::make_shared<Registry>()) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  // A listener may destroy the owner of this observable: the round in
  // progress then stops before it reads the value again.
  ~Observable() {
    ++reg_->round;
    reg_->listeners.clear();
  }

  const T& get() const { return value_; }
  const T& operator()() const { return value_; }

  // Stores the value; notifies and answers true only when it differs from the
  // current one.
  bool set(T v) {
    if (v == value_) return false;
    value_ = std::move(v);
    notify();
    return true;
  }

  // Changes a copy of the value and stores it (for containers).
  template <class F>
  bool update(F&& change) {
    T copy = value_;
    std::forward<F>(change)(copy);
    return set(std::move(copy));
  }

  // Listening does not change the value, so a const observable can be followed.
  [[nodiscard]] Subscription listen(Listener l) const {
    const std::uint64_t id = ++reg_->next_id;
    reg_->listeners.emplace(id, std::make_shared<Listener>(std::move(l)));
    std::weak_ptr<Registry> weak = reg_;
    return Subscription([weak, id] {
      if (auto r = weak.lock()) r->listeners.erase(id);
    });
  }

  std::size_t listener_count() const { return reg_->listeners.size(); }

 private:
  struct Registry {
    std::map<std::uint64_t, std::shared_ptr<Listener>> listeners;
    std::uint64_t next_id = 0;
    std::uint64_t round = 0;
  };

  void notify() {
    // Keep the registry alive even if a listener destroys this observable's
    // owner; stop when a listener set a newer value (its round notified all).
    const std::shared_ptr<Registry> reg = reg_;
    const std::uint64_t round = ++reg->round;
    std::vector<std::uint64_t> ids;
    ids.reserve(reg->listeners.size());
    for (const auto& [id, _] : reg->listeners) ids.push_back(id);
    for (std::uint64_t id : ids) {
      if (reg->round != round) return;
      auto it = reg->listeners.find(id);
      if (it == reg->listeners.end()) continue;  // removed by an earlier listener
      const std::shared_ptr<Listener> l = it->second;
      (*l)(value_);
    }
  }

  T value_;
  std::shared_ptr<Registry> reg_;
};

// A model that views follow: it changes its fields, then notifyListeners().
// An observable change count, so its listeners follow the same rules.
class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  virtual ~ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  [[nodiscard]] Subscription addListener(std::function<void()> l) {
    return notifications_.listen([l = std::move(l)](const std::uint64_t&) { l(); });
  }
  void notifyListeners() { notifications_.set(notifications_.get() + 1); }
  // How often listeners were told (for tests and debugging).
  std::uint64_t notifications() const { return notifications_.get(); }

 private:
  Observable<std::uint64_t> notifications_{0};
};

}  // namespace app
