// Records the events pushed on the "cm" global event stream, as the
// connection-manager window would receive them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "event_hub/global_events.h"

namespace cmtest {

// Collects the JSON events of the "cm" stream in arrival order. The stream's callback appends
// under the mutex and wakes waiters; the readers lock the same mutex, so one thread can query
// while another pushes. Events are never removed, so an index stays valid.
class CmEvents {
 public:
  CmEvents() {
    event_hub::start_global_event_stream("cm", [st = st_](std::string text) {
      std::lock_guard lk(st->mu);
      st->events.push_back(nlohmann::json::parse(text));
      st->cv.notify_all();
      return true;
    });
  }
  ~CmEvents() { event_hub::stop_global_event_stream("cm"); }
  // A copy's destructor would stop the stream while the original still records.
  CmEvents(const CmEvents&) = delete;
  CmEvents& operator=(const CmEvents&) = delete;

  // The first event of `name` at or after index `from` (waits for it).
  std::optional<nlohmann::json> wait(const std::string& name, std::size_t from = 0,
                                     std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lk(st_->mu);
    std::optional<nlohmann::json> found;
    // The predicate runs before any sleep, so an event already recorded returns at once; on
    // time-out `found` stays empty.
    st_->cv.wait_for(lk, timeout, [&] {
      for (std::size_t i = from; i < st_->events.size(); ++i)
        if (st_->events[i].value("name", "") == name) {
          found = st_->events[i];
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lk(st_->mu);
    std::size_t n = 0;
    for (const auto& e : st_->events) n += e.value("name", "") == name;
    return n;
  }
  // Taken before an action, this serves as `from`: with 5 events recorded, wait(name, 5) skips
  // indexes 0 to 4.
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->events.size();
  }
  std::string dump() const {
    std::lock_guard lk(st_->mu);
    std::string s;
    for (const auto& e : st_->events) s += e.dump() + "\n";
    return s;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<nlohmann::json> events;
  };
  // The callback holds a reference too, so the state outlives this object if the callback does.
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace cmtest
