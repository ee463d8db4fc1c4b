#include "server_api/account.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <limits>
#include <mutex>
#include <system_error>
#include <variant>

#include "common/blocking_request.h"
#include "server_api/http_client.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server_api::account {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kAccountLogTarget = "libnorvalis::server_api::account";

}  // namespace

// What a request to the server gave: a login reply or address, the server's
// error text, a reply of no known form, or a failure.
struct OidcSession::Outcome {
  struct ServerError {
    std::string text;
  };
  struct Invalid {};
  struct Failure {
    std::string text;
    vexo_common::ErrorKind kind = vexo_common::ErrorKind::Other;
  };
  std::variant<ordered_json, OidcAuthUrl, ServerError, Invalid, Failure> v;
};

OidcSession::OidcSession(std::shared_ptr<vexo_common::Clock> clock) : clock_(std::move(clock)) {}

OidcSession::~OidcSession() {
  // A login thread uses the record: it is outdated and stopped first (it
  // ends at its next check, or after the request it is in), then joined.
  cancel();
  std::lock_guard start(start_mu_);
  task_.request_stop();
  task_.join();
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
  // The attempt before is outdated: it stops at its next check and is
  // joined before this one starts.
  std::lock_guard start(start_mu_);
  task_.request_stop();
  task_.join();
  std::unique_lock lk(mu_);
  if (attempt_id_ != attempt) return;
  state_msg_ = kRequesting;
  failed_msg_.clear();
  failed_kind_ = "";
  code_url_.reset();
  auth_body_.reset();
  running_ = true;
  try {
    task_ = vexo_common::Thread("oidc-login", [this, target, op, attempt, remember_me](const vexo_common::StopToken& stop) {
      auth_task(target, op, attempt, remember_me, stop);
    });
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
  if (*failed_kind_) out["failed_kind"] = failed_kind_;
  out["url"] = code_url_ ? ordered_json(code_url_->url) : ordered_json(nullptr);
  out["auth_body"] = auth_body_ ? *auth_body_ : ordered_json(nullptr);
  return out.dump();
}

bool OidcSession::is_current_attempt(std::uint64_t attempt) const {
  std::shared_lock lk(mu_);
  return attempt_id_ == attempt;
}

void OidcSession::update_state(std::uint64_t attempt, const char* state_msg, std::string failed_msg,
                               const char* failed_kind) {
  std::unique_lock lk(mu_);
  if (attempt_id_ != attempt) return;
  state_msg_ = state_msg;
  failed_msg_ = std::move(failed_msg);
  failed_kind_ = failed_kind;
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

void OidcSession::auth_task(AuthTarget target, std::string op, std::uint64_t attempt, bool remember_me,
                            const vexo_common::StopToken& stop) {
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
    first.v = Outcome::Failure{reply.err().text, reply.err().kind};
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
  NV_INFO(kAccountLogTarget, "Request oidc auth result: {}", address ? address->url : text);
  if (!is_current_attempt(attempt)) return;
  if (!address) {
    const auto* failure = std::get_if<Outcome::Failure>(&first.v);
    const char* kind = !failure                                                   ? ""
                       : failure->kind == vexo_common::ErrorKind::Timeout           ? "timeout"
                       : failure->kind == vexo_common::ErrorKind::ConnectionRefused ? "unreachable"
                                                                                    : "";
    update_state(attempt, kRequesting, text, kind);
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
      NV_TRACE(kAccountLogTarget, "Failed query oidc {}", f->text);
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
    if (stop.wait_for(*clock_, std::chrono::seconds(1))) return;  // overtaken or torn down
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
  if (envelope.is_discarded()) {
    out.v = Outcome::Failure{"Invalid JSON"};
    return out;
  }
  const auto body = replies::read_response_body(envelope);
  if (!body) {
    out.v = Outcome::Failure{body.error()};
    return out;
  }
  const auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) {
    out.v = Outcome::Failure{"Invalid JSON"};
    return out;
  }
  if (j.is_object() && j.contains("error")) {
    if (j["error"].is_string()) out.v = Outcome::ServerError{j["error"].get<std::string>()};
    else out.v = Outcome::Invalid{};
    return out;
  }
  // A reply that is no login is logged with the reader's reason, as the
  // failures of the polling are, and the polling goes on.
  if (auto body = read_auth_body(j)) out.v = std::move(*body);
  else out.v = Outcome::Failure{body.error()};
  return out;
}

OidcSession& OIDC_SESSION() {
  // Destroyed at exit, which stops and joins a login thread still running.
  static OidcSession s;
  return s;
}

}  // namespace server_api::account
