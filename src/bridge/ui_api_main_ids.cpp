#include "bridge/ui_api_main_ids.h"
#include "bridge/call_frame.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

#include "bridge/ui_api_main_peers.h"
#include "bridge/ui_api_main_system.h"
#include "common/server_address.h"
#include "ipc/client_requests.h"
#include "ipc/hwcodec_checks.h"
#include "platform/linux.h"
#include "ui_interface/dbus.h"
#include "ui_interface/options.h"
#include "vexo_common/password_security.h"
#include "ui_interface/status.h"
#include "ui_interface/utilities.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/trim.h"
#include "vexo_common/version.h"

namespace ui_api {

namespace cfg = vexo_common::config;
using json = nlohmann::json;

// ---- general options ----------------------------------------------------------

// ---- identity and passwords -------------------------------------------------------

std::string main_get_my_id() { return ipc::get_id(); }

std::string main_get_fingerprint() {
  auto r = ipc::get_config("fingerprint");
  return r.ok() && r.value() ? *r.value() : std::string();
}

vexo_common::Status main_update_temporary_password() {
  auto st = ipc::set_config("temporary-password", "");
  if (!st.ok()) NV_DEBUG(LOG_TARGET, "Failed to ask the host server for a new temporary password: {}", st.err().text);
  return st;
}

bool main_set_permanent_password_with_result(const std::string& password) {
  if (cfg::is_disable_change_permanent_password()) return false;
  auto r = ipc::set_permanent_password(password);
  if (!r.ok()) {
    NV_WARN(ui_interface::LOG_TARGET, "Failed to set permanent password via IPC: {}", r.err().text);
    return false;
  }
  return r.value();
}

std::string main_get_unlock_pin() {
  auto r = ipc::get_config("unlock-pin");
  if (r.ok() && r.value()) {
    cfg::Config::set_unlock_pin(*r.value());
    return *r.value();
  }
  return cfg::Config::get_unlock_pin();
}

std::string main_set_unlock_pin(const std::string& pin) {
  auto st = ipc::set_unlock_pin(pin, true);
  return st.ok() ? std::string() : st.err().text;
}

bool is_preset_password() {
  auto r = ipc::get_config("permanent-password-is-preset");
  return r.ok() && r.value() && vexo_common::trim(*r.value()) == "Y";
}

std::string main_get_app_name() { return cfg::app_name(); }
std::string main_get_uuid() {
  return vexo_common::password_security::base64_encode(vexo_common::password_security::get_machine_uid());
}
std::string main_uri_prefix() { return platform::linux::to_lower_utf8(cfg::app_name()) + "://"; }
std::string main_get_version() { return vexo_common::VERSION; }

std::string main_get_home_dir() {
  const std::string home = cfg::get_home_dir().string();
  return platform::linux::lossy_utf8(home) == home ? home : std::string();
}

std::string main_get_last_remote_id() { return cfg::LocalConfig::get_remote_id(); }

std::string main_get_data_dir(const std::string& app_dir) {
  namespace fs = std::filesystem;
  APP_DIR().set(app_dir);
  const fs::path dir = cfg::Config::path("data");
  if (dir.empty()) return "";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) NV_WARN(LOG_TARGET, "Failed to create data dir {}", ec.message());
  }
  return platform::linux::lossy_utf8(dir.native());
}

// ---- proxy and servers -------------------------------------------------------------

std::vector<std::string> main_get_socks() {
  auto socks = vexo_common::run_blocking(ipc::get_socks_async());
  if (!socks) return {};
  return {socks->proxy, socks->username, socks->password};
}

void main_set_socks(const std::string& proxy, const std::string& username, const std::string& password) {
  (void)vexo_common::run_blocking(ipc::set_socks_async(cfg::Socks5Server{proxy, username, password}));
}

bool main_get_proxy_status() { return cfg::Config::get_socks().has_value(); }

std::string main_get_api_server() {
  return common::get_api_server(ui_interface::get_option("api-server"),
                                ui_interface::get_option("custom-rendezvous-server"));
}

bool main_is_using_public_server() {
  return common::or_builtin_rendezvous_server(ui_interface::get_option("custom-rendezvous-server")).empty();
}

// ---- status link ---------------------------------------------------------------------

// ---- screen-cast token and hardware codecs -------------------------------------------

std::string main_handle_wayland_screencast_restore_token(const std::string& key, const std::string& value) {
  if (value != "get" && value != "clear") return "";
  if (value == "get") {
    auto r = vexo_common::run_blocking(ipc::get_wayland_screencast_restore_token(key));
    if (r.ok()) return r.value();
    NV_ERROR(LOG_TARGET, "Failed to get wayland screencast restore token, {}", r.err().text);
    return "";
  }
  auto r = vexo_common::run_blocking(ipc::clear_wayland_screencast_restore_token(key));
  if (!r.ok()) return "Failed to clear, " + r.err().text;
  if (!r.value()) return "Failed to clear, please try again.";
  cfg::LocalConfig::set_option(key, "");
  return "";
}

void main_check_hwcodec() { ipc::hwcodec_checks::check_hwcodec_once(); }

// ---- trusted devices ----------------------------------------------------------------

vexo_common::Status main_remove_trusted_devices(const std::string& ids_json) {
  std::vector<ipc::TrustedDeviceId> ids;
  try {
    const json parsed = json::parse(ids_json);
    if (!parsed.is_array()) return vexo_common::Err("expected a JSON array of trusted-device IDs");
    for (const auto& item : parsed) {
      const auto bytes = item.get<std::vector<std::uint8_t>>();
      ipc::TrustedDeviceId id{};
      if (bytes.size() != id.size())
        return vexo_common::Err("a trusted-device ID must be " + std::to_string(id.size()) + " bytes");
      std::copy(bytes.begin(), bytes.end(), id.begin());
      ids.push_back(id);
    }
  } catch (const std::exception& e) {
    return vexo_common::Err(e.what());
  }
  auto r = vexo_common::run_blocking(
      ipc::trusted_device_request(ipc::TrustedDeviceAction(ipc::trusted_device::Remove{std::move(ids)})));
  if (!r.ok()) return r.err();
  return vexo_common::Ok();
}

}  // namespace ui_api
