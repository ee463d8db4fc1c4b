// The API server's replies, read from their text: the sign-on's login page
// and login, the heartbeat's answer, the switch grant's answer and the
// recording upload's answer. Only JSON and URL reading here (no requests, no
// log), so that the readers build on their own for their fuzz targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexo_common/result.h"

namespace server_api::replies {

// ---- sign-on -------------------------------------------------------------------------

// A login reply of the server, read strictly; the reader's error when it is
// not one. The text is the reply in its written form (keys in their fixed
// order, absent texts as null).
vexo_common::Result<nlohmann::ordered_json> read_auth_body(const nlohmann::json& j);
// The "body" text of the envelope the request helper returns a reply in
// (other keys ignored); the reader's error when it is not one.
vexo_common::Result<std::string> read_response_body(const nlohmann::json& j);
// The authorization address of an "/api/oidc/auth" reply in its normal form
// (a bare host gains a trailing "/"); none when the reply is not one.
struct OidcAuthUrl {
  std::string code, url;
};
std::optional<OidcAuthUrl> read_auth_url(const nlohmann::json& j);

// ---- heartbeat -----------------------------------------------------------------------

using ConnIds = std::vector<std::int32_t>;

// The keys of a heartbeat answer that mean something; none when the text is
// not a JSON object. A "disconnect" or "modified_at" of the wrong form is
// left out.
struct HeartbeatAnswer {
  bool sysinfo = false;  // "sysinfo", with any value
  std::optional<ConnIds> disconnect;
  std::optional<nlohmann::json> strategy;
  std::optional<std::int64_t> modified_at;
};
std::optional<HeartbeatAnswer> read_heartbeat_answer(std::string_view text);
// An array of integers within the signed 32-bit range; none otherwise.
std::optional<ConnIds> read_disconnect(const nlohmann::json& v);

// ---- switch grant --------------------------------------------------------------------

struct GrantAccepted {};
// "accepted" false; the server's time when it gave one that fits 64 bits.
struct GrantRejected {
  std::optional<std::int64_t> server_time;
};
struct GrantNoAccepted {};  // no boolean "accepted"
struct GrantNotJson {
  std::string error;  // the parser's
};
using SwitchGrantReply = std::variant<GrantAccepted, GrantRejected, GrantNoAccepted, GrantNotJson>;
SwitchGrantReply read_switch_grant_reply(std::string_view text);

// ---- recording upload ----------------------------------------------------------------

// Why an "/api/record" answer stops the upload: the JSON text of its "error"
// (a text keeps its quotes), else "HTTP status N" for a status outside 2xx;
// none when it goes on.
std::optional<std::string> record_reply_error(long status, std::string_view body);

}  // namespace server_api::replies
