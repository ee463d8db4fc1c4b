#include "server_api/replies.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <iterator>
#include <limits>

#include "vexo_common/json_read_errors.h"

namespace server_api::replies {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

namespace jr = vexo_common::json_read;
using vexo_common::Result;

Result<std::string> text_of(const json& v) {
  if (!v.is_string()) return jr::invalid_type(v, "a string");
  return v.get<std::string>();
}

// A text, or null when absent or null.
Result<ordered_json> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ordered_json(nullptr);
  auto t = text_of(*it);
  if (!t) return t.err();
  return ordered_json(std::move(*t));
}

Result<std::string> req_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return jr::missing_field(key);
  return text_of(*it);
}

Result<bool> opt_bool(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (!it->is_boolean()) return jr::invalid_type(*it, "a boolean");
  return it->get<bool>();
}

// The account's description of a login device: three texts, each empty when
// absent, from an object or from an array of them in order.
Result<ordered_json> read_account_device_info(const json& j) {
  static constexpr const char* kKeys[] = {"os", "type", "name"};
  if (!j.is_object() && !j.is_array()) return jr::invalid_type(j, "struct DeviceInfo");
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const json* v = nullptr;
    if (j.is_object()) {
      if (auto it = j.find(kKeys[i]); it != j.end()) v = &*it;
    } else if (i < j.size()) {
      v = &j[i];
    }
    std::string t;
    if (v) {
      auto read = text_of(*v);
      if (!read) return read.err();
      t = std::move(*read);
    }
    out[kKeys[i]] = std::move(t);
  }
  if (j.is_array() && j.size() > std::size(kKeys)) return jr::invalid_length(j.size(), "fewer elements in array");
  return out;
}

// One item of the login-device whitelist: "data", "info" and "exp", from an
// object or from an array of the three in order.
Result<ordered_json> read_whitelist_item(const json& j) {
  static constexpr const char* kKeys[] = {"data", "info", "exp"};
  if (!j.is_object() && !j.is_array()) return jr::invalid_type(j, "struct WhitelistItem");
  std::array<const json*, 3> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (j.is_object()) {
      if (auto it = j.find(kKeys[i]); it != j.end()) v[i] = &*it;
    } else if (i < j.size()) {
      v[i] = &j[i];
    }
  }
  ordered_json out = ordered_json::object();
  if (v[0]) {
    auto data = text_of(*v[0]);
    if (!data) return data.err();
    out["data"] = std::move(*data);
  }
  if (v[1]) {
    auto info = read_account_device_info(*v[1]);
    if (!info) return info.err();
    out["info"] = std::move(*info);
  }
  if (v[2]) {
    if (v[2]->is_number_unsigned()) out["exp"] = v[2]->get<std::uint64_t>();
    else if (v[2]->is_number_integer()) return jr::invalid_value(*v[2], "u64");
    else return jr::invalid_type(*v[2], "u64");
  }
  if (j.is_array()) {
    if (j.size() < v.size()) return jr::invalid_length(j.size(), "struct WhitelistItem with 3 elements");
    if (j.size() > v.size()) return jr::invalid_length(j.size(), "fewer elements in array");
  }
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!v[i]) return jr::missing_field(kKeys[i]);
  return out;
}

Result<ordered_json> read_user_info(const json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct UserInfo");
  ordered_json out = ordered_json::object();
  ordered_json list = ordered_json::array();
  if (auto it = j.find("login_device_whitelist"); it != j.end()) {
    if (!it->is_array()) return jr::invalid_type(*it, "a sequence");
    for (const auto& item : *it) {
      auto read = read_whitelist_item(item);
      if (!read) return read.err();
      list.push_back(std::move(*read));
    }
  }
  ordered_json other = ordered_json::object();
  if (auto it = j.find("other"); it != j.end()) {
    if (!it->is_object()) return jr::invalid_type(*it, "a map");
    for (const auto& [k, v] : it->items()) {
      auto t = text_of(v);
      if (!t) return t.err();
      other[k] = std::move(*t);
    }
  }
  for (const char* k : {"email_verification", "email_alarm_notification"}) {
    auto b = opt_bool(j, k);
    if (!b) return b.err();
    out[k] = *b;
  }
  out["login_device_whitelist"] = std::move(list);
  out["other"] = std::move(other);
  return out;
}

Result<ordered_json> read_user(const json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct UserPayload");
  ordered_json out = ordered_json::object();
  auto name = req_text(j, "name");
  if (!name) return name.err();
  out["name"] = *name;
  for (const char* k : {"display_name", "avatar", "email", "note"}) {
    auto t = opt_text(j, k);
    if (!t) return t.err();
    out[k] = *t;
  }
  std::int64_t status = 1;
  if (auto it = j.find("status"); it != j.end()) {
    if (!it->is_number_integer()) return jr::invalid_type(*it, "i32");
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 1 : it->get<std::int64_t>() < -1)
      return jr::invalid_value(*it, "-1, 0 or 1");
    status = it->get<std::int64_t>();
  }
  out["status"] = status;
  auto info = j.find("info");
  if (info == j.end()) return jr::missing_field("info");
  auto read_info = read_user_info(*info);
  if (!read_info) return read_info.err();
  out["info"] = *read_info;
  auto admin = opt_bool(j, "is_admin");
  if (!admin) return admin.err();
  out["is_admin"] = *admin;
  auto third = opt_text(j, "third_auth_type");
  if (!third) return third.err();
  out["third_auth_type"] = *third;
  return out;
}

}  // namespace

vexo_common::Result<ordered_json> read_auth_body(const json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct AuthBody");
  auto token = req_text(j, "access_token");
  if (!token) return token.err();
  auto type = req_text(j, "type");
  if (!type) return type.err();
  ordered_json out = ordered_json::object();
  out["access_token"] = *token;
  out["type"] = *type;
  for (const char* k : {"tfa_type", "secret"}) {
    auto t = opt_text(j, k);
    if (!t) return t.err();
    out[k] = t->is_null() ? "" : t->get<std::string>();
  }
  auto user = j.find("user");
  if (user == j.end()) return jr::missing_field("user");
  auto read = read_user(*user);
  if (!read) return read.err();
  out["user"] = *read;
  return out;
}

vexo_common::Result<std::string> read_response_body(const json& j) {
  static constexpr std::string_view kLength = "struct HttpResponseBody with 1 element";
  const json* body = nullptr;
  if (j.is_object()) {
    auto it = j.find("body");
    if (it == j.end()) return jr::missing_field("body");
    body = &*it;
  } else if (j.is_array()) {
    if (j.empty()) return jr::invalid_length(0, kLength);
    body = &j[0];
  } else {
    return jr::invalid_type(j, "struct HttpResponseBody");
  }
  auto text = text_of(*body);
  if (!text) return text.err();
  if (j.is_array() && j.size() > 1) return jr::trailing_characters();
  return text;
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
