// The main window's settings that belong to the UI process itself (local
// options, UI options, keyboard layout type, per-peer display defaults,
// environment), the build-time settings, the feature switches and the
// key-dispatched queries and actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vexo_common/locked.h"

namespace ui_api {

bool main_is_option_fixed(const std::string& key);
std::string main_get_hard_option(const std::string& key);
std::string main_get_buildin_option(const std::string& key);
std::int64_t main_max_encrypt_len();

std::string main_get_local_option(const std::string& key);
// Stores a local option; "use-texture-render" and "allow-d3d-render" also
// restart the video decoding of the open desktop and camera sessions.
void main_set_local_option(const std::string& key, const std::string& value);
std::string get_local_ui_option(const std::string& k);
// Writes the file only when the entry changes.
void set_local_ui_option(const std::string& k, const std::string& v);
std::string get_local_kb_layout_type();
void set_local_kb_layout_type(const std::string& kb_layout_type);
std::string main_get_user_default_option(const std::string& key);
void main_set_user_default_option(const std::string& key, const std::string& value);

// "" when unset or not UTF-8.
std::string main_get_env(const std::string& key);
// No value removes the variable; a bad key or value is logged and ignored.
// "IS_TERMINAL_ADMIN" is kept in the client core (ClientContext::terminal_admin)
// instead of the process environment: the next terminal session takes it
// from there, and other threads never race on the environment for it.
void main_set_env(const std::string& key, const std::optional<std::string>& value);

// ---- feature switches -----------------------------------------------------------

bool is_incoming_only();
bool is_outgoing_only();
bool is_custom_client();
bool is_disable_settings();
bool is_disable_ab();
bool is_disable_account();
bool is_disable_installation();
bool is_disable_group_panel();

// ---- key-dispatched -------------------------------------------------------------

std::string main_get_common(const std::string& key);
// The API-server preview and the download-address keys, then main_get_common.
std::string main_get_common_sync(const std::string& key);
// "clear-gnome-shortcuts-inhibitor-permission" starts the clearing on a thread
// of its own (the answer comes as an event on "main"); the downloader keys
// find nothing; other keys do nothing.
void main_set_common(const std::string& key, const std::string& value);

}  // namespace ui_api
