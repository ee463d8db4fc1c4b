// The client side of an end-to-end test: this process, with a home of its
// own and the configuration stores read afresh from it; they are reset again
// when it goes. Made after the host started, so the host's commands ran with
// the test's own environment.
#pragma once

#include <optional>

#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace e2etest {

class ClientHome {
 public:
  ClientHome() {
    namespace cfg = vexo_common::config;
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  ~ClientHome() {
    namespace cfg = vexo_common::config;
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }
  ClientHome(const ClientHome&) = delete;
  ClientHome& operator=(const ClientHome&) = delete;

  const std::filesystem::path& path() const { return home_.path(); }

 private:
  testsupport::TempDir home_{"nv-e2e-client"};
  testsupport::ScopedEnv env_home_{"HOME", home_.path().string()};
  testsupport::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", std::nullopt};
};

}  // namespace e2etest
