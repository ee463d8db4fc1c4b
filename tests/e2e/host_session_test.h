// The fixture of the end-to-end tests whose client is the core's session in
// this process against a RealHost: the host is started by the fixture's
// SetUp helper, the client gets a home of its own, and the sessions a test
// opened are closed after it, also after a failed assertion, before the
// configuration stores are reset.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "client_home.h"
#include "real_host.h"

namespace e2etest {

class HostSessionTest : public ::testing::Test {
 protected:
  // `screen` as Xvfb takes it, e.g. "640x480x24".
  explicit HostSessionTest(const std::string& screen) : host_(screen) {}

  // Starts the host with `password` and `options` and then the client's
  // home; false when the test was skipped (the settings commands need root)
  // or failed, in which case SetUp returns at once.
  bool start_host(const std::string& password, const RealHost::OptionList& options = {}) {
    if (geteuid() != 0) {
      [] { GTEST_SKIP() << "the settings commands need root and an installed build"; }();
      return false;
    }
    auto st = host_.start(password, options);
    if (!st) {
      ADD_FAILURE() << st.error();
      return false;
    }
    client_.emplace();
    return true;
  }

  // Adds and starts a session of `init` with the window `window` as window
  // `window_id`; kept for TearDown. `forward` is the port-forward's
  // arguments, set before the start.
  client::Session open_session(client::SessionInit init, client::SessionHandler window, std::uint8_t window_id = 1,
                               std::vector<std::string> forward = {}) {
    client::Session s = client::Session::add(client::make_client_context(), std::move(init));
    if (!forward.empty()) s.set_args(std::move(forward));
    s.ui_handler().add_window({window_id}, std::move(window));
    sessions_.push_back(s);
    s.start();
    return s;
  }

  void TearDown() override {
    // No session thread outlives the test or uses the configuration stores
    // while they are reset.
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    client_.reset();
  }

  RealHost host_;
  std::optional<ClientHome> client_;
  std::vector<client::Session> sessions_;
};

}  // namespace e2etest
