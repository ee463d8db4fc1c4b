// The fixture of the end-to-end tests whose client is the built
// libnorvalis.so through its exports (dlopen; this process is only its
// client) against a RealHost: the host is started by the SetUp helper and
// the core runs with a home of its own. Views log in with an authenticator's
// codes (liboath, which the test binary links).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge_client.h"
#include "bridge_login.h"
#include "real_host.h"
#include "test_support.h"

namespace e2etest {

class BridgeHostTest : public ::testing::Test {
 protected:
  // `screen` as Xvfb takes it; `home` the prefix of the client's home.
  BridgeHostTest(const std::string& screen, const std::string& home) : host_(screen), client_home_(home) {}

  // Starts the host with `password` and loads the core with the client's
  // home; false when the test was skipped (the host's settings commands need
  // root) or failed, in which case SetUp returns at once.
  bool start_host(const std::string& password, const RealHost::OptionList& options = {}) {
    if (geteuid() != 0) {
      [] { GTEST_SKIP() << "the host's settings commands need root"; }();
      return false;
    }
    auto st = host_.start(password, options);
    if (!st) {
      ADD_FAILURE() << st.error();
      return false;
    }
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    core_ = &bridge_test::BridgeClient::get();
    oath_init();
    return true;
  }

  static std::string code(const std::string& base32, int steps = 0) { return bridge_test::totp_code(base32, steps); }
  nlohmann::json next_login_event(std::int64_t port, std::string& seen) {
    return bridge_test::next_login_event(*core_, port, seen);
  }

  RealHost host_;
  testsupport::TempDir client_home_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  bridge_test::BridgeClient* core_ = nullptr;
};

}  // namespace e2etest
