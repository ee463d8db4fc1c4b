// The account signed in to the API server, as the UI knows it: who the user
// is, whether there is a login, and what went wrong when refreshing it. It
// owns the local options that keep a login across restarts ("access_token",
// "user_info"), sends the password and code logins, re-reads the current
// user, reads the single sign-on providers and tells the address-book and
// group models to reload when the login changes. One per window process.
//
// Failures never reach callers as exceptions: refresh errors become
// `networkError`; login errors are the task's error, whose text for a
// refusal is the server's "error" (kind kRefusedByServer).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/http_service.h"

namespace app::models {

enum class UserStatus { kDisabled, kNormal, kUnverified };

// The server's user record.
struct UserPayload {
  std::string name, displayName, avatar, email;
  UserStatus status = UserStatus::kNormal;
  bool isAdmin = false;

  static Result<UserPayload> fromJson(const nlohmann::json& j);
  // "name", "display_name", "avatar", "status" (0, -1 or 1).
  nlohmann::json toJson() const;
};

struct LoginRequest {
  std::optional<std::string> username, password;
  std::string id, uuid;
  bool autoLogin = true;
  std::string type;
  std::optional<std::string> verificationCode, tfaCode, secret;
  // In key order, with "deviceInfo" from the given text (an object, else {}).
  nlohmann::json toJson(const std::string& deviceInfo) const;
};

struct LoginResponse {
  std::optional<std::string> access_token, type, tfa_type, secret;
  std::optional<UserPayload> user;
  static Result<LoginResponse> fromJson(const nlohmann::json& j);
};

// A refusal by the server (an error status or an "error" field) fails the
// account's tasks with this kind; the text is the server's "error" for a
// login, the RequestException's text form for the provider query.
inline constexpr vexo_common::ErrorKind kRefusedByServer = vexo_common::ErrorKind::PermissionDenied;

// What the user model asks of the address-book and group models.
class AccountDependents {
 public:
  virtual ~AccountDependents() = default;
  // Pulls the address books (the list and the current one) and the groups,
  // together; finishes when both did.
  virtual Task<void> reloadAfterLoginChange() = 0;
  // Empties the address books, then the groups (and their caches).
  virtual Task<void> resetAfterLogout() = 0;
};

class UserModel {
 public:
  // All must outlive the model. `errorToast` shows a red toast.
  UserModel(CoreApi& core, http::HttpService& http, AccountDependents& others, Scheduler& sched,
            std::function<void(const std::string&)> errorToast);
  ~UserModel();
  UserModel(const UserModel&) = delete;
  UserModel& operator=(const UserModel&) = delete;

  Observable<std::string> userName, displayName, avatar;
  Observable<bool> isAdmin{false};
  Observable<std::string> networkError;
  // What kind of failure `networkError` is (set before it): a server that
  // did not answer in time or could not be reached is said in words.
  vexo_common::ErrorKind networkErrorKind = vexo_common::ErrorKind::Other;
  Observable<bool> serverReportedError{false};

  bool isLogin() const { return !userName.get().empty(); }
  // The display name unless it is blank, else the user name.
  std::string displayNameOrUserName() const;
  // "Ann (@ann)" when there is a display name other than the user name,
  // else the user name (both trimmed); empty while signed out.
  std::string accountLabelWithHandle() const;

  Task<void> refreshCurrentUser();
  // Empties the token and the stored user (each awaited); with `resetOther`
  // the address books and groups too; then the name, display name, avatar.
  Task<void> reset(bool resetOther);
  // Posts "/api/logout" to `apiServer` (none: the core's API server), waits
  // at most 2 s, then reset(true) whatever came. Given when the API server
  // was changed, so the request reaches the server that issued the login.
  Task<void> logOut(std::optional<std::string> apiServer = std::nullopt);
  Task<LoginResponse> login(LoginRequest request);
  Result<LoginResponse> getLoginResponseFromAuthBody(const nlohmann::json& body);
  // The providers ({"name", "icon"?}) the server offers; none without a server.
  Task<std::vector<nlohmann::json>> queryOidcLoginOptions();
  Task<void> updateOtherModels();

  // The stored user record ("user_info"), when it is a JSON object.
  std::optional<nlohmann::json> getLocalUserInfo();
  // This device's ID and uuid, for requests that name it.
  Task<std::pair<std::string, std::string>> deviceIds();
  // Stores the local option and waits for it.
  Task<void> setLocalOption(std::string key, std::string value);

 private:
  void updateLocalUserInfo();
  void parseAndUpdateUser(const UserPayload& p);
  std::string localOption(const std::string& key);

  CoreApi& core_;
  http::HttpService& http_;
  AccountDependents& others_;
  Scheduler& sched_;
  std::function<void(const std::string&)> errorToast_;
  bool refreshing_ = false;
  Subscription clearErrorOnName_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
