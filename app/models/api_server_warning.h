// The hint under the API-server field of the server settings: an API server
// the core reaches over plain HTTP on a host other than this machine gets
// the login and the address books unencrypted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace app {
class CoreApi;
}

namespace app::models {

// Whether the address is "http://" to a host other than localhost,
// 127.0.0.1 or ::1 (host names and schemes without regard to case, IPv6
// hosts without their brackets). Text that is not an address with a host
// answers false.
bool shouldWarnApiServer(const std::string& address);
// The API server the two fields lead to: the API-server text, else
// "https://" and the ID server's host (the core's derived address), else
// empty.
std::string resolveApiServer(const std::string& apiText, const std::string& idServerText);
// The API server the core would reach for the two fields (trimmed) if they
// were stored: its own derivation, which also sends plain "http://" over
// https. None when the core reports an error; `error` then has it.
std::optional<std::string> coreResolvedApiServer(CoreApi& core, const std::string& apiText,
                                                 const std::string& idServerText, std::string* error = nullptr);
// The key of the hint to show for the address the core resolved, or none:
// "api_server_empty_tip" when the address came from the ID server (the
// API-server text is empty), else "api_server_connection_tip". The hint is
// about what the core sends, not about what was typed.
std::optional<std::string> apiServerWarningKey(const std::optional<std::string>& resolved, const std::string& apiText);

// Where the account's requests go for the two fields, and why that differs
// from what was typed: the core sends plain "http://" over https and leaves
// out ":21114" (the port of the server's plain-HTTP API) from an https
// address unless the build allows it, so such a server is asked on port 443.
struct ApiServerUse {
  std::string address;             // empty: no API server
  std::vector<std::string> notes;  // the rewrites, in the order applied
};
ApiServerUse apiServerUse(const std::string& apiText, const std::string& idServerText, bool allowHttps21114);
// One line for the user: the address, then its notes; empty when the address
// is the typed one.
std::string apiServerUseText(const std::string& apiText, const ApiServerUse& use);

// What the user reads when a request to the API server at `address` failed
// (a time-out, no connection, anything else): the translation key of a
// sentence that says what failed and what to do, and as its detail the
// address with the failure's own text, which names the library's cause.
struct ApiServerFailure {
  std::string key;
  std::string detail;
  bool operator==(const ApiServerFailure&) const = default;
};
ApiServerFailure apiServerFailure(const std::string& address, vexo_common::ErrorKind kind, const std::string& text);

}  // namespace app::models
