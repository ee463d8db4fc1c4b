// The single sign-on controller over a core whose answers the test releases:
// each start cancels in the core first, a later start, cancel or close
// overtakes earlier steps, and closing cancels a running provider login
// before and after the queued steps. Also the branding and which addresses
// may open in the browser.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fake_core_api.h"
#include "models/oidc_auth.h"

namespace {

using app::models::OidcAuthController;

// The account calls wait until the test lets them answer, in order.
class HeldCore : public app_test::FakeCoreApi {
 public:
  std::vector<std::string> log;
  std::deque<app::Completer<void>> held;
  app::Task<void> mainAccountAuthCancel() override {
    log.push_back("cancel");
    held.emplace_back();
    return held.back().task();
  }
  app::Task<void> mainAccountAuth(const std::string& op, bool rememberMe) override {
    log.push_back("auth " + op + (rememberMe ? " remember" : ""));
    held.emplace_back();
    return held.back().task();
  }
  void release() {
    ASSERT_FALSE(held.empty());
    auto c = held.front();
    held.pop_front();
    c.complete(app::Status());
  }
  void releaseAll() {
    while (!held.empty()) release();
  }
};

TEST(OidcAuth, EachStartCancelsFirstAndALaterStartOvertakesAnEarlierOne) {
  HeldCore core;
  OidcAuthController c(core);
  auto github = c.start("github");
  EXPECT_EQ(core.log, (std::vector<std::string>{"cancel"}));
  auto google = c.start("google");  // queued behind github's step
  EXPECT_EQ(c.currentOp.get(), "google");
  core.release();  // github's cancel: github is no longer current, so no auth for it
  ASSERT_TRUE(github.done());
  EXPECT_FALSE(**github.result());
  EXPECT_EQ(core.log, (std::vector<std::string>{"cancel", "cancel"}));
  core.release();
  EXPECT_EQ(core.log, (std::vector<std::string>{"cancel", "cancel", "auth google remember"}));
  core.release();
  ASSERT_TRUE(google.done());
  EXPECT_TRUE(**google.result());
}

TEST(OidcAuth, CancelOnlyTheCurrentOneAndNothingWhileCancelling) {
  HeldCore core;
  OidcAuthController c(core);
  auto start = c.start("okta");
  core.releaseAll();
  ASSERT_TRUE(**start.result());
  auto other = c.cancelCurrent("github");
  ASSERT_TRUE(other.done());
  EXPECT_FALSE(**other.result()) << "not the current provider";
  auto cancel = c.cancelCurrent("okta");
  EXPECT_TRUE(c.cancelling.get());
  EXPECT_FALSE(c.canStart());
  auto refused = c.start("github");
  ASSERT_TRUE(refused.done());
  EXPECT_FALSE(**refused.result()) << "no start while a cancel is in flight";
  core.releaseAll();
  ASSERT_TRUE(cancel.done());
  EXPECT_TRUE(**cancel.result());
  EXPECT_FALSE(c.cancelling.get());
  EXPECT_EQ(c.currentOp.get(), "okta") << "the view clears it";
}

TEST(OidcAuth, ClosingCancelsARunningProviderLoginAroundTheQueuedSteps) {
  HeldCore core;
  OidcAuthController c(core);
  auto start = c.start("github");  // its cancel is held
  auto closed = c.close();
  EXPECT_EQ(core.log, (std::vector<std::string>{"cancel", "cancel"})) << "cancelled at once";
  core.release();  // start's cancel: overtaken, no auth
  core.release();  // close's first cancel
  ASSERT_TRUE(start.done());
  EXPECT_FALSE(**start.result());
  EXPECT_EQ(core.log.back(), "cancel") << "and again after the queue drained";
  EXPECT_EQ(core.log.size(), 3u);
  core.releaseAll();
  ASSERT_TRUE(closed.done());
  auto after = c.start("github");
  ASSERT_TRUE(after.done());
  EXPECT_FALSE(**after.result());
  EXPECT_EQ(core.log.size(), 3u);

  // a password login running: nothing to cancel in the core
  HeldCore core2;
  OidcAuthController c2(core2);
  c2.currentOp.set(OidcAuthController::kPasswordLogin);
  auto closed2 = c2.close();
  ASSERT_TRUE(closed2.done());
  EXPECT_TRUE(core2.log.empty());
}

TEST(OidcAuth, BrandingAndLaunchableAddresses) {
  struct Case {
    std::string name, shown, icon;
  };
  for (const auto& c : {Case{"Azure", "Microsoft", "microsoft"}, Case{"github", "GitHub", "github"},
                        Case{"GitLab", "GitLab", "gitlab"}, Case{"okta", "Okta", "okta"},
                        Case{"myIdP", "MyIdP", "myidp"}, Case{"", "", ""}}) {
    const auto b = app::models::oidcProviderBranding(c.name);
    EXPECT_EQ(b.displayName, c.shown) << c.name;
    EXPECT_EQ(b.iconKey, c.icon) << c.name;
  }
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://idp.example/auth?x=1", true},
                                                                         {"http://127.0.0.1:8080/auth", true},
                                                                         {"file:///etc/passwd", false},
                                                                         {"javascript:alert(1)", false},
                                                                         {"HTTPS://idp.example", false},
                                                                         {"", false}}) {
    EXPECT_EQ(app::models::isLaunchableAuthUrl(url), ok) << url;
  }
}

}  // namespace
