#include "server_api/account.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "common/http_request.h"
#include "server_api/http_client.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace server_api::account {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kLogTarget = "libnorvalis::server_api::account";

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

// What a request to the server gave: a login reply or address, the server's
// error text, a reply of no known form, or a failure.
struct OidcSession::Outcome {
  struct ServerError {
    std::string text;
  };
  struct Invalid {};
  struct Failure {
    std::string text;
  };
  std::variant<ordered_json, OidcAuthUrl, ServerError, Invalid, Failure> v;
};

OidcSession::OidcSession(std::shared_ptr<vexo_common::Clock> clock) : clock_(std::move(clock)) {}

OidcSession::~OidcSession() {
  // A login thread uses the record: it is outdated first, then waited for.
  cancel();
  while (running()) clock_->sleep_for(std::chrono::milliseconds(300));
}

bool OidcSession::running() const {
  std::shared_lock lk(mu_);
  return running_;
}

void OidcSession::account_auth(const AuthTarget& target, const std::string& op, bool remember_me) {
  std::uint64_t attempt;
  {
    std::unique_lock lk(mu_);
    attempt = ++attempt_id_;
  }
  while (running()) clock_->sleep_for(std::chrono::milliseconds(300));
  std::unique_lock lk(mu_);
  if (attempt_id_ != attempt) return;
  state_msg_ = kRequesting;
  failed_msg_.clear();
  code_url_.reset();
  auth_body_.reset();
  running_ = true;
  try {
    std::thread([this, target, op, attempt, remember_me] { auth_task(target, op, attempt, remember_me); }).detach();
  } catch (const std::system_error& e) {
    // No thread: nothing would ever clear the flag.
    running_ = false;
    failed_msg_ = e.what();
  }
}

void OidcSession::cancel() {
  std::unique_lock lk(mu_);
  ++attempt_id_;
}

std::string OidcSession::get_result() const {
  std::shared_lock lk(mu_);
  ordered_json out = ordered_json::object();
  out["state_msg"] = state_msg_;
  out["failed_msg"] = failed_msg_;
  out["url"] = code_url_ ? ordered_json(code_url_->url) : ordered_json(nullptr);
  out["auth_body"] = auth_body_ ? *auth_body_ : ordered_json(nullptr);
  return out.dump();
}

bool OidcSession::is_current_attempt(std::uint64_t attempt) const {
  std::shared_lock lk(mu_);
  return attempt_id_ == attempt;
}

void OidcSession::update_state(std::uint64_t attempt, const char* state_msg, std::string failed_msg) {
  std::unique_lock lk(mu_);
  if (attempt_id_ != attempt) return;
  state_msg_ = state_msg;
  failed_msg_ = std::move(failed_msg);
}

void OidcSession::warm_up_tls(const std::string& api_server) {
  {
    std::shared_lock lk(mu_);
    if (probed_api_server_ == api_server) return;
  }
  // The probe may take minutes; the record stays readable meanwhile.
  (void)http_client::create_http_client_with_url(api_server + "/api/login-options");
  std::unique_lock lk(mu_);
  probed_api_server_ = api_server;
}

void OidcSession::auth_task(AuthTarget target, std::string op, std::uint64_t attempt, bool remember_me) {
  struct Done {
    OidcSession& s;
    ~Done() {
      std::unique_lock lk(s.mu_);
      s.running_ = false;
    }
  } done{*this};

  warm_up_tls(target.api_server);
  const json body = {{"op", op},
                     {"id", target.id},
                     {"uuid", target.uuid},
                     {"deviceInfo", {{"os", target.device_os}, {"type", target.device_type}, {"name", target.device_name}}},
                     {"apiDomain", target.api_server}};
  Outcome first;
  auto reply = common::post_request_sync(target.api_server + "/api/oidc/auth", body.dump(), "");
  if (!reply) {
    first.v = Outcome::Failure{reply.err().text};
  } else {
    const auto j = json::parse(*reply, nullptr, false);
    if (j.is_discarded()) {
      first.v = Outcome::Failure{"Invalid JSON: " + reply->substr(0, 200)};
    } else if (j.is_object() && j.contains("error")) {
      if (j["error"].is_string()) first.v = Outcome::ServerError{j["error"].get<std::string>()};
      else first.v = Outcome::Invalid{};
    } else if (auto url = read_auth_url(j)) {
      first.v = *url;
    } else {
      first.v = Outcome::Invalid{};
    }
  }
  std::string text;
  if (auto* f = std::get_if<Outcome::Failure>(&first.v)) text = f->text;
  if (auto* e = std::get_if<Outcome::ServerError>(&first.v)) text = e->text;
  if (std::holds_alternative<Outcome::Invalid>(first.v)) text = kInvalidAuthResponse;
  auto* address = std::get_if<OidcAuthUrl>(&first.v);
  NV_INFO(kLogTarget, "Request oidc auth result: {}", address ? address->url : text);
  if (!is_current_attempt(attempt)) return;
  if (!address) {
    update_state(attempt, kRequesting, text);
    return;
  }
  {
    std::unique_lock lk(mu_);
    if (attempt_id_ != attempt) return;
    state_msg_ = kWaiting;
    failed_msg_.clear();
    code_url_ = *address;
  }
  const auto start = clock_->now();
  std::chrono::seconds timeout;
  {
    std::shared_lock lk(mu_);
    timeout = query_timeout_;
  }
  while (true) {
    if (!is_current_attempt(attempt)) return;
    if (clock_->now() - start >= timeout) {
      update_state(attempt, kWaiting, "timeout");
      return;
    }
    Outcome got = query(target, address->code);
    if (!is_current_attempt(attempt)) return;
    if (auto* f = std::get_if<Outcome::Failure>(&got.v)) {
      NV_TRACE(kLogTarget, "Failed query oidc {}", f->text);
    } else if (auto* e = std::get_if<Outcome::ServerError>(&got.v)) {
      if (e->text != kNotYet) {
        update_state(attempt, kWaiting, e->text);
        return;
      }
    } else if (auto* login = std::get_if<ordered_json>(&got.v)) {
      std::unique_lock lk(mu_);
      if (attempt_id_ != attempt) return;
      if (remember_me && (*login)["type"] == "access_token") {
        namespace lc = vexo_common::config;
        lc::LocalConfig::set_option("access_token", (*login)["access_token"].get<std::string>());
        const auto& user = (*login)["user"];
        ordered_json info = {{"avatar", user["avatar"]},
                             {"display_name", user["display_name"]},
                             {"name", user["name"]},
                             {"status", user["status"]}};
        lc::LocalConfig::set_option("user_info", info.dump());
      }
      state_msg_ = kLogin;
      failed_msg_.clear();
      auth_body_ = std::move(*login);
      return;
    }
    clock_->sleep_for(std::chrono::seconds(1));
  }
}

OidcSession::Outcome OidcSession::query(const AuthTarget& target, const std::string& code) {
  Outcome out;
  // The parsed view points into the text: the text stays while it is read.
  const std::string base = target.api_server + "/api/oidc/auth-query";
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    out.v = Outcome::Failure{parsed.error().message()};
    return out;
  }
  boost::urls::url u(*parsed);
  u.params().append({"code", code});
  u.params().append({"id", target.id});
  u.params().append({"uuid", target.uuid});
  warm_up_tls(target.api_server);
  auto reply = common::http_request_sync(std::string(u.buffer()), "GET", "", "{}");
  if (!reply) {
    out.v = Outcome::Failure{reply.err().text};
    return out;
  }
  const auto envelope = json::parse(*reply, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object() || !envelope.contains("body") || !envelope["body"].is_string()) {
    out.v = Outcome::Failure{"Invalid reply envelope"};
    return out;
  }
  const auto j = json::parse(envelope["body"].get<std::string>(), nullptr, false);
  if (j.is_discarded()) {
    out.v = Outcome::Failure{"Invalid JSON"};
    return out;
  }
  if (j.is_object() && j.contains("error")) {
    if (j["error"].is_string()) out.v = Outcome::ServerError{j["error"].get<std::string>()};
    else out.v = Outcome::Invalid{};
    return out;
  }
  if (auto body = read_auth_body(j)) out.v = std::move(*body);
  else out.v = Outcome::Invalid{};
  return out;
}

OidcSession& OIDC_SESSION() {
  // Never destroyed: a login thread may still be in a request at exit.
  static auto* s = new OidcSession();
  return *s;
}

}  // namespace server_api::account
