#include "ui_interface/options.h"

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/server_address.h"
#include "ipc/client_requests.h"
#include "server/startup/mediator_cycles.h"
#include "server/startup/service_install.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tls.h"

namespace ui_interface {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;

namespace {

bool is_trusted_device_key(const std::string& key) {
  return key == "2fa" || key == "enable-trusted-devices" || key == "trusted-device-expiration-days";
}

void put(OptionMap& m, const std::string& key, const std::string& value) {
  if (value.empty()) {
    m.erase(key);
  } else {
    m[key] = value;
  }
}

// The TLS ways this process remembers for servers were found under the old
// choice of "allow-insecure-tls-fallback": once it changes, each server is
// tried the secure way first again (the host server forgets its own when the
// change reaches it).
void forget_tls_ways_if_changed(const OptionMap& options) {
  constexpr const char* kKey = "allow-insecure-tls-fallback";
  auto it = options.find(kKey);
  const std::string after = it == options.end() ? std::string() : it->second;
  if (after != cfg::Config::get_option(kKey)) vexo_common::tls::reset_tls_cache();
}

}  // namespace

Status switch_system_service(bool stop) {
  namespace si = server::service_install;
  if (auto possible = si::service_switch_possible(); !possible) return possible;
  if (stop) {
    // Returns only when it did not succeed: on success this process ends and
    // a new one starts without the service.
    si::uninstall_service(true);
    return Err(std::string(kServiceStopFailed));
  }
  if (!si::install_service()) return Err(std::string(kServiceStartFailed));
  return Ok();
}

vexo_common::Locked<OptionMap>& OPTION_CACHE() {
  static vexo_common::Locked<OptionMap> cache(cfg::Config::get_options());
  return cache;
}

std::string get_option(const std::string& key) {
  auto& c = OPTION_CACHE();
  std::lock_guard lk(c.lock);
  auto it = c.value.find(key);
  return it == c.value.end() ? std::string() : it->second;
}

std::string get_options() {
  auto& c = OPTION_CACHE();
  std::lock_guard lk(c.lock);
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : c.value) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status set_options(const OptionMap& options) {
  forget_tls_ways_if_changed(options);
  if (ipc::trusted_device_settings_changed(options)) {
    if (auto st = ipc::set_options(options); !st) return st;
    OPTION_CACHE().set(options);
    return Ok();
  }
  OPTION_CACHE().set(options);
  if (auto st = ipc::set_options(options); !st) vexo_common::log::ignored_failure(LOG_TARGET, st.error());
  return Ok();
}

Status set_option_checked(const std::string& key, const std::string& value) {
  if (key == "trusted-device-expiration-days" && !value.empty() && value != "0" && value != "1" && value != "7" &&
      value != "30" && value != "90") {
    return Err("Invalid trusted-device expiration period");
  }
  OptionMap map = ipc::get_options();
  put(map, key, value);
  return set_options(map);
}

Status set_option(const std::string& key, const std::string& value) {
  if (is_trusted_device_key(key)) return set_option_checked(key, value);
  if (key == "audio-input") {
    NV_INFO("libnorvalis::server::audio_service", "restart the audio service, freezing now...");
    server::AUDIO_RESTART_FLAG().store(true);
  } else if (key == "stop-service" && common::is_installed()) {
    // An installed build keeps the choice in the system service itself: "Y"
    // stops and removes it, anything else installs and starts it. The
    // service switch keeps the option in step with the outcome.
    return switch_system_service(value == "Y");
  }
  auto& c = OPTION_CACHE();
  std::lock_guard lk(c.lock);
  put(c.value, key, value);
  forget_tls_ways_if_changed(c.value);
  (void)ipc::set_options(c.value);
  return Ok();
}

void refresh_option_cache() { OPTION_CACHE().set(cfg::Config::get_options()); }

std::string get_local_option(const std::string& key) { return common::get_local_option(key); }

void set_local_option(const std::string& key, const std::string& value) { cfg::LocalConfig::set_option(key, value); }

std::string get_peer_option(const std::string& id, const std::string& key) {
  const auto rec = cfg::PeerConfig::load(id);
  auto it = rec.options.find(key);
  return it == rec.options.end() ? std::string() : it->second;
}

void set_peer_option(const std::string& id, const std::string& key, const std::string& value) {
  auto rec = cfg::PeerConfig::load(id);
  put(rec.options, key, value);
  rec.store(id);
}

std::map<std::string, std::string> peer_to_map(const std::string& id, cfg::PeerConfig record) {
  auto alias = record.options.find("alias");
  return {
      {"id", id},
      {"username", std::move(record.info.username)},
      {"hostname", std::move(record.info.hostname)},
      {"platform", std::move(record.info.platform)},
      {"alias", alias == record.options.end() ? std::string() : alias->second},
      {"hash", record.password.empty() ? std::string() : vexo_common::password_security::base64_encode(record.password)},
  };
}

std::string resolve_avatar_url(const std::string& avatar) {
  return common::resolve_avatar_url(avatar, get_option("api-server"), get_option("custom-rendezvous-server"));
}

}  // namespace ui_interface
