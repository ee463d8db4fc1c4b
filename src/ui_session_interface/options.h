// What a session window asks of its session's configuration: per-peer
// options with the remembered remote directory, the clipboard rules, the
// peer's platform and path separator, the key-dispatched getter and the audit
// address. Toggle options and the text-clipboard rule are methods of
// client::Session itself.
#pragma once

#include <optional>
#include <string>

#include "client/core/session.h"

namespace ui_session_interface {

// The per-peer option; for "remote_dir" the directory last shown on the
// remote side for the peer's current user (empty when none is stored or the
// stored value is not a JSON object).
std::string get_option(const client::Session& session, const std::string& name);

// Writes a per-peer option under the login context's write lock. "remote_dir"
// merges the directory into the per-user JSON object (an empty directory
// removes the current user's entry; a stored value that is not a JSON object
// starts a new one). The record is reloaded and saved only when the stored
// value changes.
void set_peer_option(const client::Session& session, const std::string& name, const std::string& value);

// The key-dispatched getter: "login_method" ("request-approval" or ""),
// "is_screenshot_supported" ("true" from peer version 1.4.0 on, else
// "false"), any other key "". None without a session.
std::optional<std::string> session_get_common(const std::optional<client::Session>& session, const std::string& key);

// The address audit reports of `kind` go to: the user's own API server
// followed by "/api/audit/" and the kind; empty when no account is logged in,
// when there is no API server, or when it is the public one.
std::string get_audit_server(const std::string& kind);

}  // namespace ui_session_interface
