// A host server for tests of the main channel: the neutral answer to every
// question (no connections, no click, no device, nothing set), and the
// configuration store itself for the records and the passwords, as a host
// without trusted-device grants keeps them. Tests override what they watch.
// Header only; its users link norvalis_ipc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"

namespace testsupport {

// It has no fields: what outlasts a call is kept behind the static functions of Config and
// LocalConfig, so two doubles in one process work on the same store, and values set by one test
// may be there for the next.
class HostServicesDouble : public ipc::HostServices {
 public:
  std::int64_t last_click_time() override { return 0; }
  std::int64_t last_mouse_move_time() override { return 0; }
  std::uint64_t video_conn_count() override { return 0; }
  // An empty optional is no answer at all, which a caller can tell apart from false.
  std::optional<bool> control_permissions_remote_modify() override { return std::nullopt; }
  void record_switch_sides_code(const std::string&, const std::string&) override {}
  // Refuses every code, in keeping with record_switch_sides_code above, which keeps none.
  bool check_switch_sides_code(const std::string&, bool, const std::string&) override { return false; }
  void register_switch_grant(const std::string&) override {}

  void restart_rendezvous_mediators() override {}
  void clear_not_deployed() override {}
  void test_rendezvous_server() override {}
  void apply_server_options_change(const ipc::ServerOptionsSnapshot&) override {}
  std::string pk_to_fingerprint(const std::vector<std::uint8_t>&) override { return {}; }
  std::optional<ipc::DirectServerState> direct_server_state() override { return std::nullopt; }
  std::string rendezvous_unreached() override { return {}; }

  std::optional<std::string> get_voice_call_input_device() override { return std::nullopt; }
  void set_voice_call_input_device(const std::optional<std::string>&, bool) override {}
  void switch_privacy_mode_impl(const std::string&) override {}
  void turn_off_privacy() override {}
  void fix_key_down_timeout_at_exit() override {}
  std::uint64_t terminal_session_count() override { return 0; }
  bool has_screencast_session() override { return false; }
  void clear_screencast_restore_token() override {}
  bool sysinfo_acknowledged() override { return false; }
  // Unlike its neighbours this reads the local options, so the answer depends on what the test has
  // stored there.
  std::string get_local_option(const std::string& key) override {
    return vexo_common::config::LocalConfig::get_option(key);
  }

  void set_hwcodec_config(const std::string&) override {}
  std::optional<std::string> get_hwcodec_config_json() override { return std::nullopt; }
  void start_hwcodec_check() override {}

  // The value is not compared with the stored password: even an identical one counts as a change,
  // so a caller that asks first never skips the write here.
  bool permanent_password_would_change(const std::string&) override { return true; }
  // The flag is ignored, since there are no grants to handle; the store's own result, success or
  // error, goes back unchanged.
  vexo_common::Result<bool> set_permanent_password_with_grants(const std::string& value, bool) override {
    return vexo_common::config::Config::set_permanent_password(value);
  }
  vexo_common::Status set_salt_with_grants(const std::string& salt, bool) override {
    vexo_common::config::Config::set_salt(salt);
    // The outcome is judged by reading the salt back. If the store holds "abc" and keeps it when
    // asked for "xyz", the two differ and the caller gets the error; asking for the salt already
    // in place succeeds.
    if (vexo_common::config::Config::get_permanent_password_storage().second != salt)
      return vexo_common::Err("Refusing to set salt because permanent password is hashed");
    return vexo_common::Ok();
  }
  // There is no policy to refresh, but the call must still store the options, or they would be
  // lost. The pairs are copied into the store's own map type, and the answer is empty whatever
  // they hold.
  std::optional<std::string> refresh_trusted_device_policy(const ipc::OptionsMap& options) override {
    vexo_common::config::Config::set_options(vexo_common::config::OptionMap(options.begin(), options.end()));
    return std::nullopt;
  }
  // This and apply_synced_config go through the matching ipc helpers, so both work on the same
  // store; an error from either reaches the caller as it is.
  vexo_common::Result<ipc::ConfigPair> load_trusted_device_config() override { return ipc::load_store_config(); }
  vexo_common::Status apply_synced_config(const ipc::ConfigPair& pair) override {
    return ipc::apply_store_config(pair);
  }
  // Every action gets the same error, so a test sees how the channel reports a host without this
  // feature.
  vexo_common::Result<ipc::TrustedDeviceResult> manage_trusted_devices(const ipc::TrustedDeviceAction&) override {
    return vexo_common::Err("Trusted devices are not available");
  }

  // The co_return is what makes this a coroutine; with an empty body there would be no Task to
  // return, and awaiting the result would be invalid.
  vexo_common::Task<void> sync_allow_drm_capture_to_service(bool) override { co_return; }
  // Starts nothing, so a request to run the program again cannot launch a process from a test.
  void run_me(const std::vector<std::string>&) override {}
};

}  // namespace testsupport
