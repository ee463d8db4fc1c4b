// The hint under the API-server field of the server settings: an API server
// reached over plain HTTP on a host other than this machine sends the login
// and the address books unencrypted.
#pragma once

#include <optional>
#include <string>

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
// The key of the hint to show for the two fields, or none:
// "api_server_empty_tip" when the address came from the ID server, else
// "api_server_connection_tip".
std::optional<std::string> apiServerWarningKey(const std::string& apiText, const std::string& idServerText);

}  // namespace app::models
