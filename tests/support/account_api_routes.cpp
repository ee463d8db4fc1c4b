#include "account_api_routes.h"

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

using Json = nlohmann::json;

TestApiServer::Reply json(int status, const Json& body) {
  return TestApiServer::Reply{status, body.dump(), {{"Content-Type", "application/json"}}};
}

std::string textAt(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

AccountApiRoutes::AccountApiRoutes(TestApiServer& api) {
  api.handle("POST", "/api/login", [this](const auto& r) { return login(r); });
  api.handle("POST", "/api/currentUser", [this](const auto& r) { return currentUser(r); });
  api.handle("POST", "/api/logout", [this](const auto& r) { return logout(r); });
  api.handle("GET", "/api/login-options", [this](const auto&) {
    std::lock_guard lock(mu_);
    return json(200, Json(options_));
  });
}

void AccountApiRoutes::addUser(User u) {
  std::lock_guard lock(mu_);
  users_[u.name] = std::move(u);
}

void AccountApiRoutes::setLoginOptions(std::vector<std::string> options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

void AccountApiRoutes::setRefusal(std::string text) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(text);
}

std::string AccountApiRoutes::issueToken(const std::string& name) {
  std::lock_guard lock(mu_);
  return issueLocked(name);
}

std::string AccountApiRoutes::issueLocked(const std::string& name) {
  const std::string token = "token-" + std::to_string(++issued_);
  tokens_[token] = name;
  return token;
}

bool AccountApiRoutes::tokenValid(const std::string& token) const {
  std::lock_guard lock(mu_);
  return tokens_.count(token) > 0;
}

std::string AccountApiRoutes::userJson(const User& u) const {
  return Json{{"name", u.name},   {"display_name", u.displayName}, {"email", u.email}, {"avatar", u.avatar},
              {"status", 1},      {"is_admin", u.isAdmin}}
      .dump();
}

std::optional<std::string> AccountApiRoutes::bearer(const TestApiServer::Request& r) const {
  const auto it = r.headers.find("authorization");
  if (it == r.headers.end() || it->second.rfind("Bearer ", 0) != 0) return std::nullopt;
  return it->second.substr(7);
}

TestApiServer::Reply AccountApiRoutes::login(const TestApiServer::Request& r) {
  const Json req = Json::parse(r.body, nullptr, false);
  if (!req.is_object()) return json(400, {{"error", "Invalid request"}});
  std::lock_guard lock(mu_);
  const std::string type = textAt(req, "type");
  auto signedIn = [&](const User& u) {
    return json(200, {{"type", "access_token"}, {"access_token", issueLocked(u.name)}, {"user", Json::parse(userJson(u))}});
  };
  if (type == "account") {
    const auto it = users_.find(textAt(req, "username"));
    if (it == users_.end() || it->second.password != textAt(req, "password")) return json(200, {{"error", refusal_}});
    const User& u = it->second;
    if (!u.code) return signedIn(u);
    const std::string secret = "secret-" + std::to_string(++issued_);
    secrets_[secret] = u.name;
    Json reply = {{"type", "email_check"}, {"secret", secret}, {"user", Json::parse(userJson(u))}};
    if (u.tfaType) reply["tfa_type"] = *u.tfaType;
    return json(200, reply);
  }
  if (type == "email_code") {
    const auto s = secrets_.find(textAt(req, "secret"));
    if (s == secrets_.end()) return json(200, {{"error", "The code has expired. Please sign in again."}});
    const User& u = users_.at(s->second);
    const bool tfa = u.tfaType == std::optional<std::string>("tfa_check");
    const std::string given = textAt(req, tfa ? "tfaCode" : "verificationCode");
    if (given != *u.code) return json(200, {{"error", "Wrong verification code."}});
    secrets_.erase(s);
    return signedIn(u);
  }
  return json(200, {{"error", "This sign-in method is not supported."}});
}

TestApiServer::Reply AccountApiRoutes::currentUser(const TestApiServer::Request& r) {
  std::lock_guard lock(mu_);
  const auto token = bearer(r);
  const auto it = token ? tokens_.find(*token) : tokens_.end();
  if (it == tokens_.end()) return json(401, {{"error", "Invalid token"}});
  return TestApiServer::Reply{200, userJson(users_.at(it->second)), {{"Content-Type", "application/json"}}};
}

TestApiServer::Reply AccountApiRoutes::logout(const TestApiServer::Request& r) {
  std::lock_guard lock(mu_);
  if (const auto token = bearer(r)) tokens_.erase(*token);
  return json(200, Json::object());
}

}  // namespace testsupport
