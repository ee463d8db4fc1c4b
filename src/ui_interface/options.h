// The UI process's copy of the host server's options, the option setters that
// keep the two in step, and the stored-peer helpers of the main window.
//
// The per-user host server owns the general options; the UI reads its own
// copy (OPTION_CACHE) without asking, and every change goes to the host
// server as the whole map. Changes of the second factor and the trusted-device
// settings reach the copy only after the host server has taken them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/startup/service_install.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace ui_interface {

inline constexpr const char* LOG_TARGET = "libnorvalis::ui_interface";

using OptionMap = vexo_common::config::OptionMap;

// Created on first use from this process's stored options; replaced by the
// status loop with every map the host server sends.
vexo_common::Locked<OptionMap>& OPTION_CACHE();

std::string get_option(const std::string& key);
// The cache as one compact JSON object, keys in byte order.
std::string get_options();

// Replaces the whole option set. A change of the trusted-device settings goes
// to the host server first and fails (cache unchanged) unless it takes it;
// any other change replaces the cache first and only logs a failed push.
vexo_common::Status set_options(const OptionMap& options);
// One option through the whole-map path, starting from the host server's
// current map: for the keys that change how logins are checked. An empty
// value removes the key.
vexo_common::Status set_option_checked(const std::string& key, const std::string& value);
// The main window's plain setter of one option; hands the trusted-device keys
// to set_option_checked and returns its error. Other keys change the cache
// and push the whole map while the cache stays locked, so pushes leave in the
// order of the changes.
vexo_common::Status set_option(const std::string& key, const std::string& value);
// What the user is told when the system service cannot be switched.
inline constexpr std::string_view kNoSystemctl = server::service_install::kNoSystemctl;
inline constexpr std::string_view kServiceStopFailed =
    "The system service could not be stopped: the command run as root failed";
inline constexpr std::string_view kServiceStartFailed =
    "The system service could not be started: the command run as root failed";
// "stop-service" of an installed build: stops and removes the system service
// (`stop`; on success this process ends and a new one starts) or installs and
// starts it, as root through "-gtk-sudo". The error says why it did not.
vexo_common::Status switch_system_service(bool stop);

// Replaces the cache with this process's stored options.
void refresh_option_cache();

std::string get_local_option(const std::string& key);
void set_local_option(const std::string& key, const std::string& value);

std::string get_peer_option(const std::string& id, const std::string& key);
// An empty value removes the option; the record is stored in any case.
void set_peer_option(const std::string& id, const std::string& key, const std::string& value);
// "id", "username", "hostname", "platform", "alias" and "hash" (the saved
// password in standard Base64, empty when none).
std::map<std::string, std::string> peer_to_map(const std::string& id, vexo_common::config::PeerConfig record);

// An account avatar as a URL: a path starting with "/" is joined to the API
// server's address (when there is one); anything else is returned trimmed.
std::string resolve_avatar_url(const std::string& avatar);

}  // namespace ui_interface
