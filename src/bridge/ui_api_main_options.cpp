#include "bridge/ui_api_main_options.h"

#include "bridge/call_frame.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "bridge/ui_api_main_peers.h"
#include "bridge/ui_bridge_session.h"
#include "client/core/session.h"
#include "common/server_address.h"
#include "ui_interface/common_getter.h"
#include "ui_interface/options.h"
#include "ui_session_interface/display.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace ui_api {

namespace cfg = vexo_common::config;
using cfg::LocalConfig;

namespace {
bool has_key(const cfg::RwLocked<cfg::OptionMap>& map, const std::string& key) {
  return map.read([&](const cfg::OptionMap& m) { return m.contains(key); });
}
}  // namespace

bool main_is_option_fixed(const std::string& key) {
  return has_key(cfg::FIXED_DISPLAY_OPTIONS(), key) || has_key(cfg::FIXED_LOCAL_OPTIONS(), key) ||
         has_key(cfg::FIXED_OPTIONS(), key);
}

std::string main_get_hard_option(const std::string& key) { return cfg::get_hard_option(key); }
std::string main_get_buildin_option(const std::string& key) { return cfg::get_buildin_option(key); }
std::int64_t main_max_encrypt_len() { return 128; }

std::string main_get_local_option(const std::string& key) { return ui_interface::get_local_option(key); }

namespace {

// The open desktop and camera links decode afresh for a change of renderer:
// the decoders are reset, the peer hears the codecs this side now prefers and
// sends a new key frame. The view takes the new renderer before the key frame
// is asked for: a quick answer would otherwise reach the old renderer (or be
// cleared), and a still screen sends nothing after it.
void follow_renderer_change(const std::string& key, const std::string& value) {
  const bool texture = key == "use-texture-render";
  if (!texture && key != "allow-d3d-render") return;
  for (const client::Session& session : ui_bridge::get_sessions()) {
    if (!session.is_default() && !session.is_view_camera()) continue;
    if (!texture) {
      ui_session_interface::change_prefer_codec(session);
      continue;
    }
    session.ui_handler().push_event("use_texture_render", {{"v", value}});
    session.ui_handler().set_texture_render(ui_bridge::main_get_use_texture_render());
    session.ui_handler().clear_rgba();
    session.send(client::cmd::ResetDecoder{});
    ui_session_interface::change_prefer_codec(session);
    jqb::Message refresh;
    refresh.mutable_misc()->set_refresh_video(true);
    session.send(client::cmd::SendMessage{std::move(refresh)});
  }
}

}  // namespace

void main_set_local_option(const std::string& key, const std::string& value) {
  ui_interface::set_local_option(key, value);
  follow_renderer_change(key, value);
}

std::string get_local_ui_option(const std::string& k) { return LocalConfig::get_ui_option(k); }
void set_local_ui_option(const std::string& k, const std::string& v) { LocalConfig::set_ui_option(k, v); }
std::string get_local_kb_layout_type() { return LocalConfig::get_kb_layout_type(); }
void set_local_kb_layout_type(const std::string& kb_layout_type) { LocalConfig::set_kb_layout_type(kb_layout_type); }

std::string main_get_user_default_option(const std::string& key) { return cfg::UserDefaultConfig::get(key); }

void main_set_user_default_option(const std::string& key, const std::string& value) {
  cfg::UserDefaultConfig rec = cfg::UserDefaultConfig::load();
  if (!cfg::option_differs_from_default(cfg::FIXED_DISPLAY_OPTIONS(), key, cfg::DEFAULT_DISPLAY_OPTIONS(), value) ||
      value.empty())
    rec.options.erase(key);
  else
    rec.options[key] = value;
  cfg::UserDefaultConfig::store(rec);
}

namespace {
constexpr std::string_view kTerminalAdmin = "IS_TERMINAL_ADMIN";
}  // namespace

std::string main_get_env(const std::string& key) {
  if (key == kTerminalAdmin) return ui_bridge::client_core()->terminal_admin.get().value_or("");
  const char* v = std::getenv(key.c_str());
  if (!v || !g_utf8_validate(v, -1, nullptr)) return "";
  return v;
}

void main_set_env(const std::string& key, const std::optional<std::string>& value) {
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
    NV_ERROR(LOG_TARGET, "Invalid environment variable key: {}", key);
    return;
  }
  if (value && value->find('\0') != std::string::npos) {
    NV_ERROR(LOG_TARGET, "Invalid environment variable value: {}", *value);
    return;
  }
  if (key == kTerminalAdmin) {
    ui_bridge::client_core()->terminal_admin.set(value);
    return;
  }
  if (!value) {
    ::unsetenv(key.c_str());
    return;
  }
  ::setenv(key.c_str(), value->c_str(), 1);
}

// ---- feature switches -----------------------------------------------------------

bool is_incoming_only() { return cfg::get_hard_option("conn-type") == "incoming"; }
bool is_outgoing_only() { return cfg::get_hard_option("conn-type") == "outgoing"; }
bool is_custom_client() { return cfg::app_name() != "NorValis"; }
bool is_disable_settings() { return cfg::get_hard_option("disable-settings") == "Y"; }
bool is_disable_ab() { return cfg::get_hard_option("disable-ab") == "Y"; }
bool is_disable_account() { return cfg::get_hard_option("disable-account") == "Y"; }
bool is_disable_installation() { return cfg::get_hard_option("disable-installation") == "Y"; }
bool is_disable_group_panel() { return LocalConfig::get_option("disable-group-panel") == "Y"; }

// ---- key-dispatched -------------------------------------------------------------

std::string main_get_common(const std::string& key) { return ui_interface::main_get_common(key); }

std::string main_get_common_sync(const std::string& key) {
  static constexpr std::string_view kResolve = "resolve-api-server:";
  if (key.starts_with(kResolve)) {
    using nlohmann::json;
    std::string error;
    try {
      json args = json::parse(key.substr(kResolve.size()));
      if (!args.is_array() || args.size() != 2 || !args[0].is_string() || !args[1].is_string())
        throw std::invalid_argument("expected an array of two strings");
      return json({{"url", common::get_api_server(args[0].get<std::string>(), args[1].get<std::string>())}}).dump();
    } catch (const std::exception& e) {
      error = e.what();
    }
    NV_TRACE(LOG_TARGET, "Invalid API server preview arguments: {}", error);
    return json({{"error", error}}).dump();
  }
  return main_get_common(key);
}

void main_set_common(const std::string& key, const std::string& value) {
  if (key == "clear-gnome-shortcuts-inhibitor-permission") {
    // The store may take seconds to answer; the window hears of it as an event.
    vexo_common::run_in_background("gnome-inhibit", ui_interface::clear_gnome_shortcuts_inhibitor_permission);
    return;
  }
  // No download is ever registered in this build, so the downloader keys
  // find nothing; they still look under the map's lock.
  if (key == "cancel-downloader" || key == "remove-downloader")
    ui_interface::DOWNLOADERS().with([&](auto& downloaders) {
      if (key == "remove-downloader") downloaders.erase(value);
    });
}

}  // namespace ui_api

// ---- exports ------------------------------------------------------------------------

// By hand: the table's row is text for the UI, which always sends one, but
// the variable's value is optional here; no value removes the variable.
// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT WireSyncReturn* wire_main_set_env(wire_uint_8_list* key, wire_uint_8_list* value) {
  return bridge::sync_call([key = bridge::take_text(key), value = bridge::take_opt_text(value)] {
    return ui_api::main_set_env(key, value);
  });
}
// NOLINTEND(readability-identifier-naming)
