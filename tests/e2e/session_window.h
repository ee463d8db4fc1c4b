// Records the events a client session pushes to one window, for end-to-end
// tests. The session's threads hold the record, not the window: an event that
// comes after a test returned early finds it still there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/core/session.h"

namespace e2etest {

struct SessionWindow {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<nlohmann::json> events;
    int pictures = 0;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  client::SessionHandler handler() const {
    client::SessionHandler h;
    h.event_stream = [st = st](const client::EventToUI& e) {
      std::lock_guard lk(st->mu);
      if (e.kind == client::EventToUI::Kind::Event) st->events.push_back(nlohmann::json::parse(e.event));
      if (e.kind == client::EventToUI::Kind::Rgba) ++st->pictures;
      st->cv.notify_all();
    };
    return h;
  }
  // The last event of that name.
  std::optional<nlohmann::json> last(const std::string& name) const {
    std::lock_guard lk(st->mu);
    return last_held(name);
  }
  // Waits until `pred(*this)` holds; the predicate runs with the record locked.
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lk(st->mu);
    return st->cv.wait_for(lk, timeout, [&] { return pred(*this); });
  }
  // Hold the lock: for predicates only.
  std::optional<nlohmann::json> last_held(const std::string& name) const {
    for (auto it = st->events.rbegin(); it != st->events.rend(); ++it)
      if (it->value("name", "") == name) return *it;
    return std::nullopt;
  }
  bool has(const std::string& name) const {
    for (const auto& e : st->events)
      if (e.value("name", "") == name) return true;
    return false;
  }
  // How many events of that name came so far.
  int count(const std::string& name) const {
    std::lock_guard lk(st->mu);
    return count_held(name);
  }
  // Hold the lock: for predicates only.
  int count_held(const std::string& name) const {
    int n = 0;
    for (const auto& e : st->events) n += e.value("name", "") == name;
    return n;
  }
  int pictures() const { return st->pictures; }
  std::string dump() const {
    std::lock_guard lk(st->mu);
    std::string s;
    for (const auto& e : st->events) s += e.dump() + "\n";
    return s;
  }
};

// As a session window does once it shows the peer: asks for display 0 and a
// fresh picture of it, again each second until one is shown (a request sent
// while the host still sets the session up may be dropped). At most `tries`
// rounds.
inline bool ask_until_picture(const client::Session& s, const SessionWindow& w, int tries) {
  jqb::Message ask;
  ask.mutable_misc()->mutable_capture_displays()->add_set(0);
  jqb::Message refresh;
  refresh.mutable_misc()->set_refresh_video_display(0);
  for (int i = 0; i < tries; ++i) {
    s.send(client::cmd::SendMessage{ask});
    s.send(client::cmd::SendMessage{refresh});
    if (w.wait([](const SessionWindow& w) { return w.pictures() > 0; }, std::chrono::seconds(1))) return true;
  }
  return false;
}

}  // namespace e2etest
