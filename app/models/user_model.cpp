#include "models/user_model.h"

#include <glib.h>

#include <utility>

#include "models/common/debug_print.h"

namespace app::models {

namespace {

using Json = nlohmann::json;

// A text member: its value, none when absent; a failure for another type.
Result<std::optional<std::string>> optText(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::optional<std::string>();
  if (!j[key].is_string()) return Err(std::string("\"") + key + "\" is not a text");
  return std::optional<std::string>(j[key].get<std::string>());
}

// Reads each text member into its field: a plain text takes "" for an absent
// member, an optional one stays empty.
template <class Field>
Status readTexts(const Json& j, std::initializer_list<std::pair<const char*, Field*>> fields) {
  for (auto [key, field] : fields) {
    auto v = optText(j, key);
    if (!v) return v.err();
    if constexpr (std::is_same_v<Field, std::string>) {
      *field = v->value_or("");
    } else {
      *field = *v;
    }
  }
  return {};
}

// A POST that names this device ({"id", "uuid"}) with the user's token.
Task<http::Response> postAsDevice(http::HttpService& http, const std::string& url, const std::string& token,
                                  const std::pair<std::string, std::string>& ids) {
  const Json body = {{"id", ids.first}, {"uuid", ids.second}};
  return http::post(http, url,
                    http::Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                    body.dump());
}

std::string userModelTextOf(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return {};
  if (j[key].is_string()) return j[key].get<std::string>();
  return j[key].dump();
}

Err failed(std::string text) { return Err(std::move(text)); }

}  // namespace

// ---- records -------------------------------------------------------------------------

Result<UserPayload> UserPayload::fromJson(const Json& j) {
  if (!j.is_object()) return failed("the user record is not an object");
  UserPayload p;
  if (auto read = readTexts<std::string>(j, {{"name", &p.name}, {"display_name", &p.displayName},
                                               {"avatar", &p.avatar}, {"email", &p.email}});
      !read)
    return read.err();
  if (auto note = optText(j, "note"); !note) return note.err();
  if (auto verifier = optText(j, "verifier"); !verifier) return verifier.err();
  const auto status = j.find("status");
  if (status != j.end() && status->is_number_integer()) {
    const auto s = status->get<long long>();
    if (s == 0) p.status = UserStatus::kDisabled;
    if (s == -1) p.status = UserStatus::kUnverified;
  }
  p.isAdmin = j.contains("is_admin") && j["is_admin"].is_boolean() && j["is_admin"].get<bool>();
  return p;
}

Json UserPayload::toJson() const {
  const int s = status == UserStatus::kDisabled ? 0 : status == UserStatus::kUnverified ? -1 : 1;
  Json j = Json::object();
  j["name"] = name;
  j["display_name"] = displayName;
  j["avatar"] = avatar;
  j["status"] = s;
  return j;
}

Json LoginRequest::toJson(const std::string& deviceInfo) const {
  // Keys in this order: the server reads a plain object, people read the log.
  Json j = Json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put("username", username);
  put("password", password);
  j["id"] = id;
  j["uuid"] = uuid;
  j["autoLogin"] = autoLogin;
  j["type"] = type;
  put("verificationCode", verificationCode);
  put("tfaCode", tfaCode);
  put("secret", secret);
  Json info = Json::parse(deviceInfo, nullptr, false);
  if (!info.is_object()) {
    debugPrint("Failed to decode get device info: not a JSON object: " + deviceInfo);
    info = Json::object();
  }
  j["deviceInfo"] = info;
  return j;
}

Result<LoginResponse> LoginResponse::fromJson(const Json& j) {
  if (!j.is_object()) return failed("the login reply is not an object");
  LoginResponse r;
  if (auto read = readTexts<std::optional<std::string>>(
          j, {{"access_token", &r.access_token}, {"type", &r.type}, {"tfa_type", &r.tfa_type}, {"secret", &r.secret}});
      !read)
    return read.err();
  if (j.contains("user") && !j["user"].is_null()) {
    auto u = UserPayload::fromJson(j["user"]);
    if (!u) return u.err();
    r.user = *u;
  }
  return r;
}

// ---- the model -----------------------------------------------------------------------

UserModel::UserModel(CoreApi& core, http::HttpService& http, AccountDependents& others, Scheduler& sched,
                     std::function<void(const std::string&)> errorToast)
    : core_(core), http_(http), others_(others), sched_(sched), errorToast_(std::move(errorToast)) {
  clearErrorOnName_ = userName.listen([this](const std::string&) { networkError.set(""); });
}

UserModel::~UserModel() { *alive_ = false; }

namespace {

std::string userModelTrimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string UserModel::displayNameOrUserName() const {
  const std::string d = userModelTrimmed(displayName.get());
  return d.empty() ? userName.get() : displayName.get();
}

std::string UserModel::accountLabelWithHandle() const {
  const std::string name = userModelTrimmed(userName.get());
  if (name.empty()) return {};
  const std::string d = userModelTrimmed(displayName.get());
  if (!d.empty() && d != name) return d + " (@" + name + ")";
  return name;
}

std::string UserModel::localOption(const std::string& key) {
  auto r = core_.mainGetLocalOption(key);
  if (!r) {
    debugPrint("Failed to read " + key + ": " + r.error());
    return {};
  }
  return *r;
}

Task<void> UserModel::setLocalOption(std::string key, std::string value) {
  auto stored = core_.mainSetLocalOption(key, value);
  const auto r = co_await stored;
  if (!r) debugPrint("Failed to store " + key + ": " + r.error());
}

std::optional<Json> UserModel::getLocalUserInfo() {
  const std::string info = localOption("user_info");
  if (info.empty()) return std::nullopt;
  Json j = Json::parse(info, nullptr, false);
  if (!j.is_object()) {
    debugPrint("Failed to get local user info \"" + info + "\": not a JSON object");
    return std::nullopt;
  }
  return j;
}

void UserModel::updateLocalUserInfo() {
  const auto info = getLocalUserInfo();
  if (!info) return;
  userName.set(userModelTextOf(*info, "name"));
  displayName.set(userModelTextOf(*info, "display_name"));
  avatar.set(userModelTextOf(*info, "avatar"));
}

void UserModel::parseAndUpdateUser(const UserPayload& p) {
  userName.set(p.name);
  displayName.set(p.displayName);
  avatar.set(p.avatar);
  isAdmin.set(p.isAdmin);
  setLocalOption("user_info", p.toJson().dump()).detachLogged();
}

Task<std::pair<std::string, std::string>> UserModel::deviceIds() {
  auto idTask = core_.mainGetMyId();
  const auto id = co_await idTask;
  auto uuidTask = core_.mainGetUuid();
  const auto uuid = co_await uuidTask;
  if (!id) co_return failed("Failed to read this device's ID: " + id.error());
  if (!uuid) co_return failed("Failed to read this device's uuid: " + uuid.error());
  co_return std::make_pair(*id, *uuid);
}

Task<void> UserModel::updateOtherModels() {
  auto done = others_.reloadAfterLoginChange();
  (void)co_await done;
}

Task<void> UserModel::reset(bool resetOther) {
  std::weak_ptr<bool> alive = alive_;
  auto token = setLocalOption("access_token", "");
  (void)co_await token;
  if (alive.expired()) co_return;
  auto info = setLocalOption("user_info", "");
  (void)co_await info;
  if (alive.expired()) co_return;
  if (resetOther) {
    auto others = others_.resetAfterLogout();
    (void)co_await others;
    if (alive.expired()) co_return;
  }
  userName.set("");
  displayName.set("");
  avatar.set("");
}

Task<void> UserModel::refreshCurrentUser() {
  std::weak_ptr<bool> alive = alive_;
  if (auto disabled = core_.isDisableAccount(); disabled && *disabled) co_return;
  networkErrorKind = vexo_common::ErrorKind::Other;
  networkError.set("");
  serverReportedError.set(false);
  const std::string token = localOption("access_token");
  if (token.empty()) {
    auto others = updateOtherModels();
    (void)co_await others;
    co_return;
  }
  updateLocalUserInfo();
  auto apiTask = core_.mainGetApiServer();
  const auto api = co_await apiTask;
  if (alive.expired()) co_return;
  auto idsTask = deviceIds();
  const auto ids = co_await idsTask;
  if (alive.expired()) co_return;
  if (refreshing_) co_return;
  refreshing_ = true;
  std::string error;
  if (!api || !ids) {
    error = !api ? api.error() : ids.error();
  } else {
    auto sent = postAsDevice(http_, *api + "/api/currentUser", token, *ids);
    const auto r = co_await sent;
    if (alive.expired()) co_return;
    refreshing_ = false;
    if (!r) {
      networkErrorKind = r.err().kind;
      networkError.set(r.error());
      error = r.error();
    } else if (r->statusCode == 401 || r->statusCode == 400) {
      reset(r->statusCode == 401).detachLogged();
    } else {
      const Json reply = Json::parse(http::decode_http_response(*r), nullptr, false);
      if (!reply.is_object()) {
        error = "the reply is not a JSON object";
      } else if (reply.contains("error") && !reply["error"].is_null()) {
        serverReportedError.set(true);
        error = userModelTextOf(reply, "error");
      } else if (auto user = UserPayload::fromJson(reply); !user) {
        error = user.error();
      } else {
        parseAndUpdateUser(*user);
      }
    }
  }
  if (!error.empty()) {
    debugPrint("Failed to refreshCurrentUser: " + error);
    if (networkError.get().empty()) networkError.set(error);
  }
  refreshing_ = false;
  auto others = updateOtherModels();
  (void)co_await others;
}

Task<void> UserModel::logOut(std::optional<std::string> apiServer) {
  std::weak_ptr<bool> alive = alive_;
  const std::string token = localOption("access_token");
  Result<std::string> api = apiServer.value_or("");
  if (!apiServer) {
    auto apiTask = core_.mainGetApiServer();
    api = co_await apiTask;
    if (alive.expired()) co_return;
  }
  auto idsTask = deviceIds();
  const auto ids = co_await idsTask;
  if (alive.expired()) co_return;
  if (api && ids && !api->empty()) {
    auto sent = postAsDevice(http_, *api + "/api/logout", token, *ids);
    // At most 2 s: signing out here never waits for a slow server.
    Completer<std::string> settled;
    sent.then([settled](const auto& r) { settled.complete(r ? std::string() : r.error()); });
    Timer limit(sched_, sched_.schedule(Millis(2000), [settled] { settled.complete(std::string("no answer within 2 s")); }));
    auto waited = settled.task();
    const auto failure = co_await waited;
    if (alive.expired()) co_return;
    if (failure && !failure->empty()) debugPrint("request /api/logout failed: err=" + *failure);
  } else if (!api || !ids) {
    debugPrint("request /api/logout failed: err=" + (!api ? api.error() : ids.error()));
  }
  auto cleared = reset(true);
  (void)co_await cleared;
}

Result<LoginResponse> UserModel::getLoginResponseFromAuthBody(const Json& body) {
  auto r = LoginResponse::fromJson(body);
  if (!r) {
    debugPrint("login: jsonDecode LoginResponse failed: " + r.error());
    return r;
  }
  if (r->type == "access_token" && r->access_token && r->user) parseAndUpdateUser(*r->user);
  return r;
}

Task<LoginResponse> UserModel::login(LoginRequest request) {
  std::weak_ptr<bool> alive = alive_;
  auto apiTask = core_.mainGetApiServer();
  const auto api = co_await apiTask;
  if (alive.expired()) co_return failed("closed");
  if (!api) co_return failed(api.error());
  const auto info = core_.mainGetLoginDeviceInfo();
  auto sent = http::post(http_, *api + "/api/login", std::nullopt, request.toJson(info ? *info : "").dump());
  const auto r = co_await sent;
  if (alive.expired()) co_return failed("closed");
  if (!r) co_return r.err();
  const Json body = Json::parse(http::decode_http_response(*r), nullptr, false);
  if (!body.is_object()) {
    const std::string why = "the reply is not a JSON object";
    debugPrint("login: jsonDecode resp body failed: " + why);
    if (r->statusCode != 200 && errorToast_) errorToast_("HTTP " + std::to_string(r->statusCode));
    co_return failed(why);
  }
  if (r->statusCode != 200) {
    co_return Err(kRefusedByServer, userModelTextOf(body, "error"));
  }
  if (body.contains("error") && !body["error"].is_null()) {
    co_return Err(kRefusedByServer, userModelTextOf(body, "error"));
  }
  auto response = getLoginResponseFromAuthBody(body);
  if (!response) co_return response.err();
  co_return *response;
}

Task<std::vector<Json>> UserModel::queryOidcLoginOptions() {
  std::weak_ptr<bool> alive = alive_;
  auto apiTask = core_.mainGetApiServer();
  const auto api = co_await apiTask;
  if (alive.expired()) co_return failed("closed");
  if (!api) co_return failed(api.error());
  std::string address = *api;
  while (!address.empty() && g_ascii_isspace(address.back())) address.pop_back();
  while (!address.empty() && g_ascii_isspace(address.front())) address.erase(address.begin());
  if (address.empty()) co_return std::vector<Json>{};
  auto sent = http::get(http_, address + "/api/login-options");
  const auto r = co_await sent;
  if (alive.expired()) co_return failed("closed");
  if (!r) co_return r.err();
  if (r->statusCode < 200 || r->statusCode > 299) {
    co_return Err(kRefusedByServer,
                  http::RequestException{r->statusCode, r->reasonPhrase.value_or("Request failed")}.text());
  }
  const Json list = Json::parse(http::decode_http_response(*r), nullptr, false);
  if (!list.is_array()) co_return failed("the login options are not a JSON list");
  std::vector<Json> out;
  for (const auto& entry : list) {
    if (!entry.is_string()) co_return failed("a login option is not a text");
    const std::string text = entry.get<std::string>();
    if (text.rfind("common-oidc/", 0) == 0) {
      const Json providers = Json::parse(text.substr(12), nullptr, false);
      if (!providers.is_array()) co_return failed("the common-oidc providers are not a JSON list");
      co_return std::vector<Json>(providers.begin(), providers.end());
    }
  }
  for (const auto& entry : list) {
    const std::string text = entry.get<std::string>();
    if (text.rfind("oidc/", 0) == 0) out.push_back(Json{{"name", text.substr(5)}});
  }
  co_return out;
}

}  // namespace app::models
