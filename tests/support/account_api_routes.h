// The account's routes on the stand-in API server: users who sign in by
// password, with an e-mailed or second-factor code when their record asks
// for one; the current user by bearer token (a token that was logged out or
// never issued gets 401); the single sign-on providers in either of the
// server's forms; the logout.
//
//   testsupport::TestApiServer api;
//   testsupport::AccountApiRoutes account(api);
//   account.addUser({.name = "ann", .password = "pw", .code = "123456", .tfaType = "tfa_check"});
//   account.setLoginOptions({"oidc/github", "oidc/azure"});
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_api_server.h"

namespace testsupport {

class AccountApiRoutes {
 public:
  struct User {
    std::string name, password;
    std::string displayName = "", email = "", avatar = "";
    bool isAdmin = false;
    // A code asked after the password: none signs in at once.
    std::optional<std::string> code = std::nullopt;
    // The "tfa_type" of the code's reply: none or "email_check" for an
    // e-mailed code, "tfa_check" for a second factor (or any text to test).
    std::optional<std::string> tfaType = std::nullopt;
  };

  explicit AccountApiRoutes(TestApiServer& api);
  AccountApiRoutes(const AccountApiRoutes&) = delete;
  AccountApiRoutes& operator=(const AccountApiRoutes&) = delete;

  void addUser(User u);
  // The answer of GET "/api/login-options": a JSON list of these texts.
  void setLoginOptions(std::vector<std::string> options);
  // The text of a refused password or code.
  void setRefusal(std::string text);
  // Issues a token for `name` as a login would (for tests that start signed in).
  std::string issueToken(const std::string& name);
  bool tokenValid(const std::string& token) const;

 private:
  TestApiServer::Reply login(const TestApiServer::Request& r);
  TestApiServer::Reply currentUser(const TestApiServer::Request& r);
  TestApiServer::Reply logout(const TestApiServer::Request& r);
  std::string userJson(const User& u) const;
  std::optional<std::string> bearer(const TestApiServer::Request& r) const;
  std::string issueLocked(const std::string& name);

  mutable std::mutex mu_;
  std::map<std::string, User> users_;
  std::map<std::string, std::string> tokens_;   // token -> user name
  std::map<std::string, std::string> secrets_;  // code secret -> user name
  std::vector<std::string> options_;
  std::string refusal_ = "Wrong e-mail address or password.";
  int issued_ = 0;
};

}  // namespace testsupport
