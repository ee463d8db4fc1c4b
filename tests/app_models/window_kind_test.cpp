// Which window an engine starts as, read from its arguments, and the entry's
// masked log line of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/window_kind.h"

namespace app::models {
namespace {

using Args = std::vector<std::string>;

TEST(AppWindowKind, ChosenFromTheArguments) {
  struct Case {
    Args args;
    WindowKind kind;
    std::optional<DesktopType> desktop;
    std::string appType;
  } cases[] = {
      {{}, WindowKind::Main, DesktopType::main, "main"},
      {{"--cm"}, WindowKind::ConnectionManager, DesktopType::cm, "cm"},
      // "--cm" counts only first; "--install" anywhere.
      {{"--connect", "123", "--cm"}, WindowKind::Main, DesktopType::main, "main"},
      {{"--install"}, WindowKind::InstallPage, std::nullopt, "main"},
      {{"--something", "--install"}, WindowKind::InstallPage, std::nullopt, "main"},
      {{"--cm", "--install"}, WindowKind::ConnectionManager, DesktopType::cm, "cm"},
      {{"norvalis://123"}, WindowKind::Main, DesktopType::main, "main"},
  };
  for (const auto& c : cases) {
    const auto d = describeStart(c.args);
    EXPECT_EQ(d.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.desktopType, c.desktop) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.appType, c.appType) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(d.windowId);
  }
}

TEST(AppWindowKind, SubWindowsByTheirStartArgument) {
  struct Case {
    std::string json;
    WindowType type;
    std::string appType;  // empty: no screen
  } cases[] = {
      {"", WindowType::Unknown, ""},
      {"{}", WindowType::Unknown, ""},
      {R"({"type":0})", WindowType::Main, ""},
      {R"({"type":1,"id":"123"})", WindowType::RemoteDesktop, "remote"},
      {R"({"type":2})", WindowType::FileTransfer, "file transfer"},
      {R"({"type":3})", WindowType::ViewCamera, "view camera"},
      {R"({"type":4})", WindowType::PortForward, "port forward"},
      {R"({"type":5})", WindowType::Terminal, "terminal"},
      {R"({"type":6})", WindowType::Unknown, ""},
      {R"({"type":-1})", WindowType::Unknown, ""},
      {R"({"type":"1"})", WindowType::Unknown, ""},
      {R"({"type":1.5})", WindowType::Unknown, ""},
  };
  for (const auto& c : cases) {
    const auto d = describeStart({"multi_window", "3", c.json});
    EXPECT_EQ(d.kind, WindowKind::SubWindow);
    EXPECT_TRUE(d.error.empty()) << d.error;
    EXPECT_EQ(d.windowId, 3);
    EXPECT_EQ(d.windowType, c.type) << c.json;
    EXPECT_EQ(d.appType, c.appType) << c.json;
    EXPECT_EQ(d.startsScreen(), !c.appType.empty());
    EXPECT_EQ(d.desktopType.has_value(), !c.appType.empty());
    EXPECT_EQ(d.startArgument.at("windowId"), 3);
  }
  const auto remote = describeStart({"multi_window", "7", R"({"type":1,"id":"123","display":0})"});
  EXPECT_EQ(remote.startArgument,
            nlohmann::json::parse(R"({"type":1,"id":"123","display":0,"windowId":7})"));
  EXPECT_EQ(remote.desktopType, DesktopType::remote);
}

TEST(AppWindowKind, BadSubWindowArgumentsStartNoScreen) {
  struct Case {
    Args args;
    bool idKnown;
  } cases[] = {
      {{"multi_window"}, false},
      {{"multi_window", "x3", "{}"}, false},
      {{"multi_window", "3.0", "{}"}, false},
      {{"multi_window", "", "{}"}, false},
      {{"multi_window", "99999999999999999999", "{}"}, false},
      {{"multi_window", "3"}, true},
      {{"multi_window", "3", "[1,2]"}, true},
      {{"multi_window", "3", "{\"type\":1"}, true},
      {{"multi_window", "3", "1"}, true},
  };
  for (const auto& c : cases) {
    const auto d = describeStart(c.args);
    EXPECT_EQ(d.kind, WindowKind::SubWindow);
    EXPECT_FALSE(d.error.empty()) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(d.startsScreen());
    EXPECT_EQ(d.windowId.has_value(), c.idKnown) << ::testing::PrintToString(c.args);
  }
}

TEST(AppWindowKind, ApplyRecordsTheKindAndTheWindowId) {
  const Args sub = {"multi_window", "4", R"({"type":2})"};
  WindowGlobals g;
  StateGlobal state;
  applyStart(sub, describeStart(sub), g, state);
  EXPECT_EQ(g.kBootArgs, sub);
  EXPECT_EQ(g.currentWindowId, 4);
  EXPECT_EQ(g.currentWindowType, WindowType::FileTransfer);
  EXPECT_EQ(g.currentDesktopType, DesktopType::fileTransfer);
  EXPECT_EQ(state.windowId(), 4);

  // A bad start argument still records the id that parsed.
  const Args bad = {"multi_window", "5", "nope"};
  WindowGlobals g2;
  StateGlobal state2;
  applyStart(bad, describeStart(bad), g2, state2);
  EXPECT_EQ(state2.windowId(), 5);
  EXPECT_FALSE(g2.currentDesktopType);

  const Args install = {"--install"};
  WindowGlobals g3;
  StateGlobal state3;
  applyStart(install, describeStart(install), g3, state3);
  EXPECT_FALSE(g3.currentDesktopType);
  EXPECT_FALSE(g3.currentWindowId);
  EXPECT_EQ(state3.windowId(), -1);
}

TEST(AppWindowKind, LaunchArgsAreLoggedWithPasswordsMasked) {
  struct Case {
    Args args;
    std::string line;
  } cases[] = {
      {{}, "launch args: []"},
      {{"--connect", "123", "--password", "s3cret"}, "launch args: [--connect, 123, --password, ***]"},
      {{"--password"}, "launch args: [--password]"},
      {{"--password=s3cret", "--connect", "1"}, "launch args: [--password=***, --connect, 1]"},
      {{"norvalis://connect/123?Password=s3cret&relay=1"},
       "launch args: [norvalis://connect/123?Password=***&relay=1]"},
      {{"multi_window", "2", R"({"id":"9","password":"s3cret","type":1})"},
       R"(launch args: [multi_window, 2, {"id":"9","password":"***","type":1}])"},
      {{"multi_window", "2", R"({"password": "s3cret)"}, "launch args: [multi_window, 2, ***]"},
  };
  for (const auto& c : cases) {
    const std::string line = launchArgsLogLine(c.args);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
  }
}

TEST(AppWindowKind, HiddenTitleBarOptions) {
  const auto plain = getHiddenTitleBarWindowOptions();
  EXPECT_FALSE(plain.size);
  EXPECT_FALSE(plain.center);
  EXPECT_FALSE(plain.alwaysOnTop);  // left alone unless given
  EXPECT_EQ(plain.backgroundColor, 0x00000000u);
  EXPECT_FALSE(plain.skipTaskbar);
  EXPECT_EQ(plain.titleBarStyle, TitleBarStyle::hidden);
  EXPECT_TRUE(plain.windowButtonVisibility);
  const auto install = getHiddenTitleBarWindowOptions(WindowSize{800, 600}, true, false);
  EXPECT_EQ(install.size, (WindowSize{800, 600}));
  EXPECT_TRUE(install.center);
  EXPECT_EQ(install.alwaysOnTop, false);
  EXPECT_FALSE(initUniLinks());
}

}  // namespace
}  // namespace app::models
