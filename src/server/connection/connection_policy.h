// The rules a host connection consults that hold no state of their own:
// permissions, the session scope of an authorized peer, the IP and peer-ID
// allow-lists, the login proof, the login scope digest and the peer colour.
// Options are read at each call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message.pb.h"
#include "rendezvous.pb.h"
#include "server/features/shared.h"

namespace server::connection {

// What the connection shares with its features (server/features/shared.h).
using features::ConnType;
using features::conn_type_number;
using features::log_ignored;
using features::LOG_TARGET;
using features::Permission;
using features::Permissions;

// "remote", "file_transfer", "port_forward", "view_camera", "terminal", else "unknown".
std::string_view session_kind_name(ConnType kind);

// ---- permissions ------------------------------------------------------------

// The two-bit field of `key` in a control-permissions word, or none for a key
// that has no field.
std::optional<unsigned> control_permission_shift(std::string_view key);

// Whether the peer may use the feature of an "enable-" key: the handshake's
// control permissions decide when they set the key's field (1 off, 2 on);
// then "access-mode" "full" grants and "view" refuses everything; otherwise
// the key's own option, which grants unless it is exactly "N".
bool permission_enabled(const std::string& key, const std::optional<jqb::ControlPermissions>& control);

// ---- session scope ----------------------------------------------------------

// What an option filter keeps for a session kind, and the marker
// "login.option" when it dropped anything.
struct ScopedOption {
  std::optional<jqb::OptionMessage> option;
  std::optional<std::string> dropped;
};

ScopedOption filter_option_for_view_camera(const jqb::OptionMessage& option);
ScopedOption filter_option_for_terminal(const jqb::OptionMessage& option);
// Camera view and terminal get their filters; every other kind none.
std::optional<ScopedOption> scope_login_option(ConnType kind, const jqb::OptionMessage& option);

// Refresh requests and a supported-decoding-only option record: allowed in
// every authorized session.
bool is_scope_neutral_misc(const jqb::Message& msg);

// None when `msg` belongs to the session kind; otherwise the name of the
// message for logs and alarms.
std::optional<std::string> out_of_scope_message(ConnType kind, const jqb::Message& msg);

// ---- allow-lists ------------------------------------------------------------

// The "whitelist" rule: an empty list or one holding "0.0.0.0" admits every
// address; otherwise the address must lie in one of the comma-separated
// CIDR blocks (IPv4 with a prefix length or a dotted netmask, IPv6 with a
// prefix length, or plain addresses; an IPv4 block of fewer than four octets
// covers the addresses that start with them). Entries that do not parse
// match nothing; an address that does not parse matches nothing.
bool ip_allowed(std::string_view whitelist, std::string_view ip);

// Case-insensitive whole-text match where "?" stands for one character and
// "*" for any run of characters; both sides are trimmed first.
bool wildcard_match(std::string_view pattern, std::string_view text);

// ---- login ------------------------------------------------------------------

// The 32 characters of the login challenge.
inline constexpr std::string_view CHALLENGE_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyz";

using Hash32 = std::array<std::uint8_t, 32>;


// The kind a login asks for: "file_transfer", "port_forward", "view_camera",
// "terminal" or "remote".
std::string_view login_kind_name(const jqb::LoginRequest& req);
// SHA-256 over the length-prefixed peer id, kind name and kind parameters.
Hash32 login_scope_digest(const jqb::LoginRequest& req);

// Opaque colour of a peer: 0xFF000000 | (h & 0x00FF7FFF), h the 31-based
// rolling hash of my_id followed by my_platform.
std::uint32_t peer_color(std::string_view my_id, std::string_view my_platform);

// An IPv6 address: groups of one to four hex digits joined by ":" or "::"
// (at least one ":", a group at each end), bare or in brackets followed by a
// port. The whole text must be the address.
bool is_ipv6_address_text(std::string_view text);

// An IPv4 address (optionally with a port), an IPv6 address (bare, or in
// brackets with a port), or a domain name with a port.
bool is_ip_or_domain_port(std::string_view text);

}  // namespace server::connection
