// The "Control Actions" menu with the handlers the session window uses: each
// entry a Linux peer with every permission shows is pressed and does what it
// names (a core call, a dialog or another window for the peer); and every
// label of the toolbar's menus is a key the translation table has, or a
// phrase that reads as it is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fake_toolbar_calls.h"
#include "lang/tables.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"
#include "translation_keys.h"

namespace {

using namespace app::models;
using ::testing::ElementsAre;
using toolbartest::FakeToolbarCalls;

class RecordingHost : public ControlActionHost {
 public:
  std::vector<std::string> log;
  std::int64_t current = 0;
  std::size_t displays = 2;
  bool pending = false, blocked = false;
  std::function<void()> restartConfirmed, osPasswordClosed, loggedIn;

  void connect(const std::string& peerId, const SiblingSession& s) override {
    const char* kind = s.isFileTransfer ? "file-transfer" : s.isViewCamera ? "camera" : s.isTerminal ? "terminal"
                                                          : s.isTcpTunneling ? "port-forward" : "?";
    log.push_back(std::string("connect ") + kind + " " + peerId + " login=" + s.loginMethod +
                  " token=" + s.connToken.value_or("none"));
  }
  void showRequestElevation() override { log.push_back("elevation dialog"); }
  void showOsPasswordDialog(bool login, std::function<void()> onClose) override {
    log.push_back(login ? "os-password dialog login" : "os-password dialog edit");
    osPasswordClosed = std::move(onClose);
  }
  void confirmRestart(std::function<void()> confirmed) override {
    log.push_back("restart confirmation");
    restartConfirmed = std::move(confirmed);
  }
  void confirmSwitchSides() override { log.push_back("switch-sides confirmation"); }
  void showNoteDialog() override { log.push_back("note dialog"); }
  void login(std::function<void()> signedIn) override {
    log.push_back("login dialog");
    loggedIn = std::move(signedIn);
  }
  void refreshMainWindowUser() override { log.push_back("main window: refresh_current_user"); }
  void showMsgBox(const std::string& type, const std::string& title, const std::string& text) override {
    log.push_back("msgbox " + type + "|" + title + "|" + text);
  }
  void sendClipboardKeystrokes() override { log.push_back("type clipboard"); }
  void resetWaylandChoice() override { log.push_back("reset wayland choice"); }
  std::int64_t currentDisplay() override { return current; }
  std::size_t displayCount() override { return displays; }
  bool screenshotPending() override { return pending; }
  void startScreenshotTimer() override {
    pending = true;
    log.push_back("screenshot timer");
  }
  bool blockInput() override { return blocked; }
  void setBlockInput(bool b) override { blocked = b; }
};

struct Rig {
  FakeToolbarCalls calls;
  RecordingHost host;
  ShortcutActionMap shortcuts;
  ControlFacts facts;
  Rig() {
    calls.common = {{"is_screenshot_supported", "true"}, {"login_method", "password"}};
    calls.connToken = "tok-1";
    calls.local["access_token"] = "t";
    facts.platform = "Linux";
    facts.version = "1.3.0";
    facts.screenshotSupported = screenshotSupported(calls, "sid");
  }
  std::vector<TTextMenu> build() {
    return toolbarControls(facts, controlActionTable(ControlSession{"sid", "peer-7", calls, host}), &shortcuts);
  }
  // Presses the entry labelled `label` (with its suffix); false when there is none.
  bool press(const std::string& label) {
    for (const auto& e : build()) {
      if (e.label + e.suffix != label) continue;
      if (!e.onPressed) return false;
      e.onPressed();
      return true;
    }
    return false;
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out = calls.log;
    out.insert(out.end(), host.log.begin(), host.log.end());
    calls.log.clear();
    host.log.clear();
    return out;
  }
};

TEST(ToolbarControlActions, EveryEntryOfALinuxPeerDoesItsAction) {
  Rig r;
  std::vector<std::string> shown;
  for (const auto& e : r.build()) {
    if (e.divider) continue;
    shown.push_back(e.label + e.suffix);
    EXPECT_TRUE(e.onPressed) << e.label << " is drawn disabled";
  }
  EXPECT_THAT(shown, ElementsAre("OS Password", "Send clipboard keystrokes", "Transfer file", "View camera",
                                 "Terminal (beta)", "TCP tunneling", "Note", "Insert Ctrl + Alt + Del",
                                 "Restart remote device", "Insert Lock", "Switch Sides", "Refresh", "Take screenshot"));

  struct Case {
    std::string entry;
    std::vector<std::string> effects;
  };
  const std::vector<Case> cases = {
      {"Send clipboard keystrokes", {"type clipboard"}},
      {"Transfer file", {"connect file-transfer peer-7 login=password token=tok-1"}},
      {"View camera", {"connect camera peer-7 login=password token=tok-1"}},
      {"Terminal (beta)", {"connect terminal peer-7 login=password token=tok-1"}},
      {"TCP tunneling", {"connect port-forward peer-7 login=password token=tok-1"}},
      {"Note", {"note dialog"}},
      {"Insert Ctrl + Alt + Del", {"ctrl-alt-del"}},
      {"Restart remote device", {"restart confirmation"}},
      {"Insert Lock", {"lock"}},
      {"Switch Sides", {"switch-sides confirmation"}},
      {"Refresh", {"refresh 0"}},
      {"Take screenshot", {"screenshot 0", "screenshot timer"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(r.press(c.entry)) << c.entry;
    EXPECT_EQ(r.drain(), c.effects) << c.entry;
  }
  // The restart happens only once confirmed.
  ASSERT_TRUE(r.host.restartConfirmed);
  r.host.restartConfirmed();
  EXPECT_THAT(r.drain(), ElementsAre("restart"));
  // While the screenshot is pending its entry is disabled and its shortcut gone.
  r.facts.screenshotPending = true;
  EXPECT_FALSE(r.press("Taking screenshot ..."));
  EXPECT_FALSE(r.shortcuts.has("screenshot"));
}

TEST(ToolbarControlActions, WindowsPeerEntriesAndTheStatesTheyFollow) {
  Rig r;
  r.facts.platform = "Windows";
  r.facts.canElevate = true;
  ASSERT_TRUE(r.press("Request Elevation"));
  EXPECT_THAT(r.drain(), ElementsAre("elevation dialog"));
  // Blocking flips the label at once and sends the toggle for the state it had.
  ASSERT_TRUE(r.press("Block user input"));
  EXPECT_TRUE(r.host.blocked);
  r.facts.blockInput = r.host.blocked;
  ASSERT_TRUE(r.press("Unblock user input"));
  EXPECT_THAT(r.drain(), ElementsAre("toggle block-input", "toggle unblock-input"));
  EXPECT_FALSE(r.host.blocked);
  // The shortcut acts as the entry.
  r.facts.blockInput = false;
  r.build();
  EXPECT_TRUE(r.shortcuts.trigger("toggle_block_input"));
  EXPECT_THAT(r.drain(), ElementsAre("toggle block-input"));
}

TEST(ToolbarControlActions, AllDisplaysAreRefreshedButNotShotTogether) {
  Rig r;
  r.host.current = -1;
  r.host.displays = 3;
  ASSERT_TRUE(r.press("Refresh"));
  EXPECT_THAT(r.drain(), ElementsAre("refresh 0", "refresh 1", "refresh 2"));
  ASSERT_TRUE(r.press("Take screenshot"));
  EXPECT_THAT(r.drain(), ElementsAre("msgbox custom-nook-nocancel-hasclose-info|Take screenshot|"
                                     "screenshot-merged-screen-not-supported-tip"));
  // A peer that does not report screenshots has no entry.
  r.calls.common.erase("is_screenshot_supported");
  r.facts.screenshotSupported = screenshotSupported(r.calls, "sid");
  EXPECT_FALSE(r.press("Take screenshot"));
}

TEST(ToolbarControlActions, OsPasswordIsSentOrAskedForAndThePencilOnlyEdits) {
  Rig r;
  ASSERT_TRUE(r.press("OS Password"));
  EXPECT_THAT(r.drain(), ElementsAre("os-password dialog login"));
  r.host.osPasswordClosed();
  r.calls.peer["os-password"] = "secret";
  ASSERT_TRUE(r.press("OS Password"));
  EXPECT_THAT(r.drain(), ElementsAre("os-password secret"));

  // The pencil sits in the entry: its press reaches the entry too, which
  // then does nothing, once.
  const auto list = r.build();
  ASSERT_TRUE(list.front().onTrailing);
  list.front().onTrailing();
  list.front().onPressed();
  EXPECT_THAT(r.drain(), ElementsAre("os-password dialog edit"));
  r.host.osPasswordClosed();
  EXPECT_FALSE(osPasswordEditIconPressed());
  list.front().onPressed();
  EXPECT_THAT(r.drain(), ElementsAre("os-password secret"));
}

// Without a signed-in account the note asks for a login first; once it is
// through, the main window reads the new user and then the note dialog opens.
TEST(ToolbarControlActions, NoteWithoutAnAccountLogsInFirst) {
  Rig r;
  r.calls.local["access_token"] = "";
  ASSERT_TRUE(r.press("Note"));
  EXPECT_THAT(r.drain(), ElementsAre("login dialog"));
  ASSERT_TRUE(r.host.loggedIn);
  r.host.loggedIn();
  EXPECT_THAT(r.drain(), ElementsAre("main window: refresh_current_user", "note dialog"));
  // A missing token still opens the sibling session, without one.
  r.calls.connToken.clear();
  ASSERT_TRUE(r.press("Transfer file"));
  EXPECT_THAT(r.drain(), ElementsAre("connect file-transfer peer-7 login=password token=none"));
}

// ---- no raw translation key in a menu ----

template <class E>
void collect(std::set<std::string>& out, const std::vector<E>& entries) {
  for (const auto& e : entries)
    if (!e.label.empty()) out.insert(e.label);
}

TEST(ToolbarLabels, EveryMenuLabelIsTranslatedOrReadsAsWritten) {
  std::set<std::string> table;
  for (const auto& p : lang::english_pairs()) table.insert(std::string(p.key));
  std::set<std::string> labels;
  {
    Rig r;
    r.facts.platform = "Windows";
    r.facts.sasEnabled = true;
    r.facts.canElevate = true;
    r.facts.waylandPeer = true;
    r.facts.waylandKeyboardAllowedOrSuppressed = true;
    collect(labels, r.build());
    r.facts.blockInput = true;
    r.facts.screenshotPending = true;
    collect(labels, r.build());
    r.facts.platform = "Linux";
    collect(labels, r.build());
  }
  FakeToolbarCalls core;
  const app::models::toolbar_core::Session session{core, "session", {}};
  KeyboardModeFacts km;
  collect(labels, keyboardModeEntries(km, session, "map", [](const std::string&) {}));
  KeyboardToggleFacts kt;
  kt.platform = "Mac OS";
  kt.relativeMouseSupported = true;
  collect(labels, toolbarKeyboardToggles(kt, {}, session, nullptr));
  collect(labels, inputSourceEntries(R"([["Input source 1","input_source_1_tip"],["Input source 2","input_source_2_tip"]])",
                                     "Input source 1", false, [](const std::string&) {}));
  collect(labels, std::vector<TToggleMenu>{viewModeToggle("1.3.0", true, false, {})});
  collect(labels, std::vector<TToggleMenu>{*showMyCursorToggle("Linux", false, {})});
  DisplayToggleFacts dt;
  dt.version = "1.3.0";
  dt.localFileClipboard = dt.peerHasFileClipboard = dt.multiUiSession = dt.showMonitorsToolbar = true;
  dt.displayCount = dt.localScreens = 2;
  dt.codecFormat = "VP9";
  collect(labels, toolbarDisplayToggle(dt, {}, session, nullptr));
  collect(labels, toolbarViewStyle("original", {}, nullptr));
  collect(labels, toolbarImageQuality("best", {}, {}, nullptr));
  collect(labels, toolbarCodec(CodecFlags{true, true, true, true}, "auto", "VP9", {}, nullptr));
  collect(labels, scrollStyleSection("original", "scrollauto", 100, true, {}).entries);
  CursorFacts cf;
  cf.platform = "Windows";
  cf.version = "1.3.0";
  collect(labels, toolbarCursor(cf, {}, session, nullptr));
  collect(labels, tabMenuEntries(TabMenuFacts{false, "Linux", true, {}, false}, {}));
  for (const char* key : {"Switch display", "Select Monitor", "All monitors", "Show displays as individual windows",
                          "resolution_original_tip", "resolution_fit_local_tip", "resolution_custom_tip",
                          "Control Actions", "Display Settings", "Keyboard Settings", "Chat", "Text chat",
                          "Voice call", "Trackpad speed", "Image Quality", "Codec", "Resolution", "Privacy mode"})
    labels.insert(key);
  for (std::int64_t i : monitorButtonIndices(3, true)) labels.insert(monitorButtonTooltipKey(i, false));

  ASSERT_GT(labels.size(), 40u);
  for (const auto& l : labels) {
    if (testsupport::looks_like_translation_key(l)) {
      EXPECT_TRUE(table.count(l)) << "\"" << l << "\" would show as a raw key";
    }
  }
}

}  // namespace
