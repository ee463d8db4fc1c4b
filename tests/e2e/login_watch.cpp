/*
 * Session events are parsed and stored under one lock, where a waiting test rescans them for the
 * login's outcome.
 */
#include "login_watch.h"

#include <chrono>

namespace e2etest {

client::SessionHandler LoginWatch::handler() {
  client::SessionHandler h;
  // Holds its own reference to the state, so a late event stays valid after the watch is
  // destroyed.
  h.event_stream = [st = st_](const client::EventToUI& e) {
    if (e.kind != client::EventToUI::Kind::Event) return;
    std::lock_guard lk(st->mu);
    st->events.push_back(nlohmann::json::parse(e.event));
    st->cv.notify_all();
  };
  return h;
}

bool LoginWatch::logged_in() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, std::chrono::seconds(30), [&] {
    for (const auto& e : st_->events)
      if (e.value("name", "") == "peer_info" || e.value("name", "") == "msgbox") return true;
    return false;
  });
  // A message box or the timeout alone gives false; a recorded "peer_info" wins in either order.
  for (const auto& e : st_->events)
    if (e.value("name", "") == "peer_info") return true;
  return false;
}

std::string LoginWatch::dump() {
  std::lock_guard lk(st_->mu);
  std::string s;
  for (const auto& e : st_->events) s += e.dump() + "\n";
  return s;
}

}  // namespace e2etest
