#include "server_api/replies.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <limits>

namespace server_api::replies {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A text, or null when absent or null; none for anything else.
std::optional<ordered_json> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ordered_json(nullptr);
  if (!it->is_string()) return std::nullopt;
  return ordered_json(it->get<std::string>());
}

std::optional<std::string> req_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> opt_bool(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<ordered_json> read_user_info(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ordered_json out = ordered_json::object();
  for (const char* k : {"email_verification", "email_alarm_notification"}) {
    auto b = opt_bool(j, k);
    if (!b) return std::nullopt;
    out[k] = *b;
  }
  ordered_json list = ordered_json::array();
  if (auto it = j.find("login_device_whitelist"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_object()) return std::nullopt;
      auto data = req_text(item, "data");
      auto info = item.find("info");
      auto exp = item.find("exp");
      if (!data || info == item.end() || !info->is_object() || exp == item.end() || !exp->is_number_unsigned())
        return std::nullopt;
      ordered_json device = ordered_json::object();
      for (const char* k : {"os", "type", "name"}) {
        auto t = req_text(*info, k);
        if (!t) return std::nullopt;
        device[k] = *t;
      }
      list.push_back(ordered_json{{"data", *data}, {"info", device}, {"exp", exp->get<std::uint64_t>()}});
    }
  }
  out["login_device_whitelist"] = list;
  ordered_json other = ordered_json::object();
  if (auto it = j.find("other"); it != j.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      other[k] = v.get<std::string>();
    }
  }
  out["other"] = other;
  return out;
}

std::optional<ordered_json> read_user(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ordered_json out = ordered_json::object();
  auto name = req_text(j, "name");
  if (!name) return std::nullopt;
  out["name"] = *name;
  for (const char* k : {"display_name", "avatar", "email", "note"}) {
    auto t = opt_text(j, k);
    if (!t) return std::nullopt;
    out[k] = *t;
  }
  std::int64_t status = 1;
  if (auto it = j.find("status"); it != j.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    status = it->get<std::int64_t>();
    if (status < -1 || status > 1) return std::nullopt;
  }
  out["status"] = status;
  auto info = j.find("info");
  if (info == j.end()) return std::nullopt;
  auto read_info = read_user_info(*info);
  if (!read_info) return std::nullopt;
  out["info"] = *read_info;
  auto admin = opt_bool(j, "is_admin");
  if (!admin) return std::nullopt;
  out["is_admin"] = *admin;
  auto third = opt_text(j, "third_auth_type");
  if (!third) return std::nullopt;
  out["third_auth_type"] = *third;
  return out;
}

}  // namespace

std::optional<ordered_json> read_auth_body(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto token = req_text(j, "access_token");
  auto type = req_text(j, "type");
  if (!token || !type) return std::nullopt;
  ordered_json out = ordered_json::object();
  out["access_token"] = *token;
  out["type"] = *type;
  for (const char* k : {"tfa_type", "secret"}) {
    auto t = opt_text(j, k);
    if (!t) return std::nullopt;
    out[k] = t->is_null() ? "" : t->get<std::string>();
  }
  auto user = j.find("user");
  if (user == j.end()) return std::nullopt;
  auto read = read_user(*user);
  if (!read) return std::nullopt;
  out["user"] = *read;
  return out;
}

std::optional<OidcAuthUrl> read_auth_url(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto code = req_text(j, "code");
  auto url = req_text(j, "url");
  if (!code || !url) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  // A bare host stands for its root.
  if (!u.has_authority() || !u.encoded_path().empty()) return OidcAuthUrl{*code, std::string(u.buffer())};
  std::string normal = std::string(u.scheme()) + "://" + std::string(u.encoded_authority()) + "/";
  if (u.has_query()) normal += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) normal += "#" + std::string(u.encoded_fragment());
  return OidcAuthUrl{*code, normal};
}


std::optional<ConnIds> read_disconnect(const json& v) {
  if (!v.is_array()) return std::nullopt;
  ConnIds ids;
  for (const auto& e : v) {
    if (e.is_number_unsigned()) {
      if (e.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      ids.push_back(static_cast<std::int32_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer()) {
      const auto n = e.get<std::int64_t>();
      if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
      ids.push_back(static_cast<std::int32_t>(n));
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

namespace {

// An integer that fits a signed 64-bit value; none for a fraction, a text or
// anything else.
std::optional<std::int64_t> int64_of(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<HeartbeatAnswer> read_heartbeat_answer(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  HeartbeatAnswer a;
  a.sysinfo = j.contains("sysinfo");
  if (auto it = j.find("disconnect"); it != j.end()) a.disconnect = read_disconnect(*it);
  if (auto it = j.find("strategy"); it != j.end()) a.strategy = std::move(*it);
  if (auto it = j.find("modified_at"); it != j.end()) a.modified_at = int64_of(*it);
  return a;
}

SwitchGrantReply read_switch_grant_reply(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return GrantNotJson{e.what()};
  }
  if (!j.is_object()) return GrantNoAccepted{};
  const auto accepted = j.find("accepted");
  if (accepted == j.end() || !accepted->is_boolean()) return GrantNoAccepted{};
  if (accepted->get<bool>()) return GrantAccepted{};
  const auto time = j.find("server_time");
  return GrantRejected{time == j.end() ? std::nullopt : int64_of(*time)};
}

std::optional<std::string> record_reply_error(long status, std::string_view body) {
  const auto j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error")) return j["error"].dump(-1, ' ', false, json::error_handler_t::replace);
  // A refusal without a reason would leave a hole in the server's copy.
  if (status < 200 || status > 299) return "HTTP status " + std::to_string(status);
  return std::nullopt;
}

}  // namespace server_api::replies
