// Links of the program and launch arguments: what they ask for and which
// window they open.
#include <gtest/gtest.h>

#include "models/common_url.h"
#include "fixture.h"

namespace app::testing {
namespace {

std::optional<std::vector<std::string>> linkArgs(const std::string& text) {
  auto link = parseUriLink(text);
  if (!link) return std::nullopt;
  return urlLinkToCmdArgs(*link);
}

using Args = std::vector<std::string>;

TEST(UrlLink, SwitchListsOfLinks) {
  struct Case {
    std::string link;
    std::optional<Args> args;
  };
  const Case cases[] = {
      {"norvalis://", Args{}},
      {"norvalis:///", Args{}},
      {"norvalis://123456789", Args{"--connect", "123456789"}},
      {"norvalis://123456789/r", Args{"--connect", "123456789/r"}},
      {"norvalis://12", std::nullopt},
      {"norvalis://connection/new/123456789", Args{"--connect", "123456789"}},
      {"norvalis://rdp/123456789?relay=false", Args{"--rdp", "123456789", "--relay"}},
      {"norvalis://connect/7?password=a%20b&switch_uuid=u", Args{"--connect", "7", "--password", "a b", "--switch_uuid", "u"}},
      {"norvalis://connect/7?password=a+b%2Bc%2b", Args{"--connect", "7", "--password", "a+b+c+"}},
      // A key of another server keeps its "+" and its escapes are decoded once.
      {"norvalis://connect/7@10.0.0.1:21116?key=a+b%2Fc%3D&password=p%2Bw%3Fx%25",
       Args{"--connect", "7@10.0.0.1:21116?key=a+b/c=", "--password", "p+w?x%"}},
      {"norvalis://connect/7?Password=pw&request-approval=true", Args{"--connect", "7", "--request-approval"}},
      {"norvalis://file-transfer/7?key=abc", Args{"--file-transfer", "7?key=abc"}},
      {"norvalis://terminal/", std::nullopt},
      {"norvalis://config/xyz", std::nullopt},
      {"norvalis://password/xyz", std::nullopt},
      {"norvalis://123 456", std::nullopt},  // not a link: white space
      {"norvalis://1%zz", std::nullopt},     // not a link: broken escape
  };
  for (const auto& c : cases) EXPECT_EQ(linkArgs(c.link), c.args) << c.link;
}

TEST(LaunchSwitches, LaterSwitchesWinAndValuesAreTakenBlindly) {
  auto r = parseLaunchSwitches({"--password", "pw", "--connect", "7"});
  EXPECT_EQ(r.type, UriLinkType::remoteDesktop);
  EXPECT_EQ(r.password, "pw");
  r = parseLaunchSwitches({"--connect", "--relay", "7"});
  EXPECT_EQ(r.id, "--relay");
  EXPECT_FALSE(r.forceRelay);
  r = parseLaunchSwitches({"--request-approval", "--password", "pw", "--view-camera", "1", "--file-transfer", "2"});
  EXPECT_EQ(r.type, UriLinkType::fileTransfer);
  EXPECT_EQ(r.id, "2");
  EXPECT_EQ(r.loginMethod, "request-approval");
  EXPECT_FALSE(r.password);
  r = parseLaunchSwitches({"--connect", "7", "--password"});  // a trailing switch is ignored
  EXPECT_EQ(r.id, "7");
  EXPECT_FALSE(r.password);
}

class OpenFromOutside : public WindowsTest {};

TEST_F(OpenFromOutside, LaunchArgumentsOpenTheirWindowAfterTheCurrentEvent) {
  struct Case {
    Args args;
    std::string created;  // the new window's start argument; empty: nothing opens
  };
  const Case cases[] = {
      {{"--connect", "123456789", "--relay"}, R"({"type":1,"id":"123456789","password":null,"forceRelay":true})"},
      {{"--play", "7", "--switch_uuid", "u"}, R"({"type":1,"id":"7","password":null,"forceRelay":false,"switch_uuid":"u"})"},
      {{"--rdp", "7"}, R"({"type":4,"id":"7","password":null,"forceRelay":false,"isRDP":true})"},
      {{"--port-forward", "7"}, R"({"type":4,"id":"7","password":null,"forceRelay":false,"isRDP":false})"},
      {{"--view-camera", "7", "--password", "p"}, R"({"type":3,"id":"7","password":"p","forceRelay":false})"},
      {{"--terminal", "7", "--request-approval", "--password", "p"},
       R"({"type":5,"id":"7","password":null,"forceRelay":false,"isSharedPassword":null,"connToken":null,"loginMethod":"request-approval"})"},
      {{"--terminal-admin", "7"},
       R"({"type":5,"id":"7","password":null,"forceRelay":false,"isSharedPassword":null,"connToken":null,"isTerminalAdmin":true})"},
      {{"norvalis://file-transfer/7?password=p"}, R"({"type":2,"id":"7","password":"p","forceRelay":false})"},
  };
  for (const auto& c : cases) {
    FakePlatform p{sched};
    NorValisMultiWindowManager m{p, core, sched, nullptr};
    EXPECT_TRUE(handleUriLink(m, core, sched, c.args));
    EXPECT_TRUE(p.log.empty());  // nothing yet: the caller hides or shows the main window first
    settle();
    ASSERT_EQ(p.logOf("create").size(), 1u) << c.args[0];
    EXPECT_EQ(p.logOf("create")[0], "create 1 " + c.created);
  }
  // Nothing to open: false, and the main window shows as usual.
  for (const Args& args : std::vector<Args>{{}, {"--connect"}, {"--password", "p"}, {"norvalis://12"}, {"--cm"}}) {
    EXPECT_FALSE(handleUriLink(manager, core, sched, args)) << ::testing::PrintToString(args);
  }
  settle();
  EXPECT_TRUE(platform.log.empty());
}

TEST_F(OpenFromOutside, MainWindowStaysHiddenOnlyForASessionWindow) {
  platform.windows[0].visible = false;
  // A bare link brings the main window to the front: it must not be hidden
  // again, or the process would run with no window at all.
  EXPECT_FALSE(mainWindowStartsHidden(manager, core, sched, Args{"norvalis://"}));
  EXPECT_TRUE(platform.windows[0].visible);
  EXPECT_FALSE(mainWindowStartsHidden(manager, core, sched, Args{}));
  NorValisMultiWindowManager fresh{platform, core, sched, nullptr};
  EXPECT_TRUE(mainWindowStartsHidden(fresh, core, sched, Args{"--connect", "7"}));
}

TEST_F(OpenFromOutside, TerminalAdminIsLeftBehindForNoLaterTerminal) {
  // The flag travels with its own session only: an administrator request
  // that opens nothing, or one that opened its window, leaves no process
  // variable for the next plain terminal.
  EXPECT_FALSE(handleUriLink(manager, core, sched, Args{"--terminal-admin"}));
  EXPECT_TRUE(handleUriLink(manager, core, sched, Args{"--terminal-admin", "7"}));
  settle();
  EXPECT_TRUE(handleUriLink(manager, core, sched, Args{"--terminal", "8"}));
  settle();
  const auto created = platform.logOf("create");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0].find(R"("isTerminalAdmin":true)"), std::string::npos);
  EXPECT_EQ(created[1].find("isTerminalAdmin"), std::string::npos);
  EXPECT_TRUE(core.envs.empty());
}

TEST_F(OpenFromOutside, HandedOverLinks) {
  const auto event = [](const std::string& url) { return Json{{"name", "on_url_scheme_received"}, {"url", url}}; };
  // A bare link of the program brings the main window to the front.
  platform.windows[0].visible = false;
  onUrlSchemeReceived(manager, core, sched, platform, event("norvalis://"));
  settle();
  EXPECT_TRUE(platform.windows[0].visible);
  EXPECT_EQ(manager.activeWindowIds(), std::vector<std::int64_t>{0});
  // A session link opens its window.
  onUrlSchemeReceived(manager, core, sched, platform, event("  norvalis://connect/123456789  "));
  settle();
  EXPECT_EQ(platform.logOf("create").size(), 1u);
  // A link the handler refuses, or any other text, brings the main window up.
  platform.log.clear();
  onUrlSchemeReceived(manager, core, sched, platform, event("norvalis://12"));
  settle();
  EXPECT_EQ(platform.logOf("show"), std::vector<std::string>{"show 0"});
}

}  // namespace
}  // namespace app::testing
