// What the account models (address books, groups) need of the signed-in
// account and of the UI around them. The program implements it over the user
// model, the core's translation and the toast overlay; tests give a double.
#pragma once

#include <string>

namespace app::models {

class AccountContext {
 public:
  virtual ~AccountContext() = default;
  // The signed-in user's login name; empty when nobody is signed in.
  virtual std::string userName() = 0;
  // The last network error of the user model; empty when none.
  virtual std::string networkError() = 0;
  // Whether that error is the server's own answer (not the network's).
  virtual bool serverReportedError() = 0;
  // Asks the server for the signed-in user again (the network panel's Retry).
  virtual void retryCurrentUser() = 0;
  // The server refused the token: sign out locally and reset every account
  // model (their caches included).
  virtual void resetUserWithModels() = 0;
  virtual std::string translate(const std::string& text) = 0;
  virtual void showToast(const std::string& text, bool error) = 0;
  // Opens the window's login dialog (one at a time): the "Login" of the
  // address-book and group tabs while nobody is signed in.
  virtual void openLoginDialog() = 0;
};

}  // namespace app::models
