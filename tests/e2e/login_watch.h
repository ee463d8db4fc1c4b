// Waits for a client session in the test process to log in: the session's
// "peer_info" event, or a message box that ends the login.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/session.h"

namespace e2etest {

class LoginWatch {
 public:
  // The handler to give the session; it records the session's events.
  client::SessionHandler handler();
  // Waits up to 30 s for "peer_info" or "msgbox"; true when logged in.
  bool logged_in();
  // The events so far, one JSON text a line.
  std::string dump();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<nlohmann::json> events;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace e2etest
