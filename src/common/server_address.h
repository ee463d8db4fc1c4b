// Which rendezvous, relay and API servers this installation talks to, and the
// address helpers that complete, shift and classify server addresses. Nothing
// here keeps state: every call reads the configuration as it is then, and no
// call fails (every failure ends in a fall-back value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/async_fwd.h"

namespace common {

// Port of a rendezvous server named without one; the NAT test listens on the
// port below it and the relay on the port above it.
inline constexpr int RENDEZVOUS_PORT = 21116;
inline constexpr int RELAY_PORT = RENDEZVOUS_PORT + 1;
// Port of an API server on a rendezvous host; dropped from https URLs.
inline constexpr int API_PORT = 21114;

// The public server's domain and the API server it answers on.
inline constexpr std::string_view PUBLIC_DOMAIN = "norvalis.org";
inline constexpr std::string_view DEFAULT_API_SERVER = "https://api.norvalis.org";

// "host" -> "host:port"; a bare IPv6 address -> "[addr]:port"; an address
// that already has a port (or any ":") and a bracketed IPv6 address with a
// port come back unchanged. An empty address gives ":port".
std::string check_port(std::string_view address, int port);
// The address with its port raised by `offset` (may be negative): "host:port"
// with exactly one ":", or a bracketed IPv6 address with a port. The port is
// a signed 32-bit decimal ("+7" counts as 7) above 0, moved in 32-bit
// arithmetic; anything else (a bare IPv6 address, more than one ":", a port of
// 0, below 0 or past 32 bits) comes back unchanged.
std::string increase_port(std::string_view address, int offset);

// Whether the text is an IPv6 address as users and servers write one: bare
// groups ("fe80::1") or bracketed with a port ("[fe80::1]:21118"). Like the
// servers, it wants a hexadecimal group before the first colon, so "::1" is
// not one.
bool is_ipv6_address_text(std::string_view text);
// A host name followed by ":" and a port (letters compared without case): a
// dotted name ("host.example:21118") or a single label that starts with a
// letter ("localhost:21118").
bool is_domain_port_text(std::string_view text);
// IPv4 with an optional port, the IPv6 forms above, or a host name with a
// port.
bool is_ip_or_domain_port(std::string_view text);

struct RendezvousServers {
  std::string server;
  std::vector<std::string> others;
  bool listed = false;  // the server was one of the configured list
};
// The rendezvous server to use, preferring the host server's value (asked over
// IPC within `ms`), else the local configuration. The other servers are
// completed with the default port; when the server is not among them the last
// of them replaces it.
vexo_common::Task<RendezvousServers> get_rendezvous_server(std::uint64_t ms);
// The same decision for a given "rendezvous_server" value (comma-separated:
// the server, then the others).
RendezvousServers split_rendezvous_servers(std::string server, std::vector<std::string> others);

// The NAT type the host server measured (asked over IPC within `ms`, stored
// locally when it answers), else the local one.
vexo_common::Task<std::int32_t> get_nat_type(std::uint64_t ms);

// The server argument when not empty, else the built-in rendezvous server.
std::string or_builtin_rendezvous_server(const std::string& server);

// Whether the URL's host (a bare "host:port" counts as a host) is the public
// domain or one of its subdomains.
bool is_public_server_url(std::string_view url);

// The API server of the user's deployment: `api` ("api-server") when set,
// else one derived from `custom` ("custom-rendezvous-server") or the built-in
// server (its host, without the port), else the public one; normalised to
// https without a trailing "/" and without ":21114" (unless the build allows
// it). Empty when the build does not register devices.
std::string get_api_server(const std::string& api, const std::string& custom);
// An avatar reference made absolute: a path ("/...") is joined to the API
// server of `api` and `custom` (as get_api_server); a full URL, or any text
// without that server, is kept as given. Surrounding white space is dropped.
std::string resolve_avatar_url(const std::string& avatar, const std::string& api, const std::string& custom);
// The audit endpoint of the user's own API server for a record kind ("conn",
// "file", "alarm"); empty without one or for the public server.
std::string get_custom_api_server(const std::string& api, const std::string& custom, const std::string& kind);
// Whether `url` has the host of the user's own (non-public) API server.
bool is_custom_api_server_url(std::string_view url);

// A local option with its presets: "lang" "pt" or "br" reads "pt-br"; the
// WebRTC, UDP-punch and IPv6-punch switches read "N" when unset on a
// non-public rendezvous server.
std::string get_local_option(const std::string& key);

// Scheme, host, explicit port and path of a URL, without user, password,
// query or fragment; "<invalid-url>" for text that is no URL with a host.
std::string redact_url(std::string_view url);

// The relay to use for a request: the option "relay-server", else the relay
// the message named, else the rendezvous server's address with its port
// raised by one (unchanged when it has no port: the caller completes it).
std::string get_relay_server(const std::string& rendezvous_server, const std::string& relay_server);

}  // namespace common
