// The signed-in account as the address-book and group models see it: a
// user name, the toasts shown, the text lookup (keys come back as they are)
// and the local log-out that a 401 asks for.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "models/account_context.h"

namespace app::testing {

class FakeAccount final : public models::AccountContext {
 public:
  std::string user = "ann";
  std::string netError;
  std::vector<std::pair<std::string, bool>> toasts;  // text, red
  int resets = 0;
  std::function<void()> onReset;  // the models' reset, as the user model runs it
  std::map<std::string, std::string> texts;  // translations; other keys come back as they are

  std::string userName() override { return user; }
  std::string networkError() override { return netError; }
  bool serverError = false;
  int retries = 0;
  bool serverReportedError() override { return serverError; }
  void retryCurrentUser() override { ++retries; }
  void resetUserWithModels() override {
    ++resets;
    user.clear();
    if (onReset) onReset();
  }
  std::string translate(const std::string& text) override {
    auto it = texts.find(text);
    return it == texts.end() ? text : it->second;
  }
  void showToast(const std::string& text, bool error) override { toasts.emplace_back(text, error); }
  int loginDialogs = 0;
  void openLoginDialog() override { ++loginDialogs; }
};

}  // namespace app::testing
