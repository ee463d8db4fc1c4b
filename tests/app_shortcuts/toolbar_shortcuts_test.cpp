// The toolbar's menu actions as session shortcuts: every trigger of a
// grouped id builds that menu list again from the session's state of the
// moment before its handler runs, and a toolbar that is gone empties the
// session's shortcuts. The real entry builders run against a table of
// session options.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/session_toolbar_shortcuts.h"
#include "models/shortcut_model.h"
#include "models/toolbar_entries.h"
#include "fake_core_api.h"

namespace {

using namespace app::models;
using app::Task;

struct Session {
  bool open = true;
  bool toolbarShown = true;
  bool viewOnly = false;
  bool screenshotPending = false;
  std::map<std::string, bool> options;
  std::vector<std::string> done;  // toggles and control actions, in order
  std::vector<std::string> builds;

  // The core: the session's options, each toggle noted among what was done.
  struct Core : app_test::FakeCoreApi {
    Session& s;
    explicit Core(Session& s) : s(s) {}
    app::Result<bool> sessionGetToggleOptionSync(const std::string&, const std::string& n) override {
      return s.options[n];
    }
    Task<void> sessionToggleOption(const std::string&, const std::string& n) override {
      s.options[n] = !s.options[n];
      s.done.push_back("toggle " + n);
      return Task<void>::ready({});
    }
  } core{*this};
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ShortcutModel model{[this] { return open; }};
  ShortcutModelActions actions{[this] { return &model; }};

  ToolbarShortcutBuilders builders() {
    ToolbarShortcutBuilders b;
    b.keyboardToggles = [this] {
      builds.push_back("keyboard");
      KeyboardToggleFacts f;
      f.viewOnly = viewOnly;
      f.platform = "Linux";
      toolbarKeyboardToggles(f, {}, {core, "session", alive}, &actions);
      return Task<void>::ready({});
    };
    b.controls = [this] {
      builds.push_back("controls");
      ControlFacts f;
      f.platform = "Linux";
      f.version = "1.4.0";
      f.permissions = {{"keyboard", true}};
      f.screenshotSupported = true;
      f.screenshotPending = screenshotPending;
      ControlActions a;
      a.screenshot = [this] { done.push_back("screenshot"); };
      a.ctrlAltDel = [this] { done.push_back("ctrl-alt-del"); };
      toolbarControls(f, a, &actions);
      return Task<void>::ready({});
    };
    b.displayToggle = [this] {
      builds.push_back("display");
      return Task<void>::ready({});
    };
    b.privacyMode = [this] {
      builds.push_back("privacy");
      return Task<void>::ready({});
    };
    return b;
  }
  void registerAll() {
    registerToolbarShortcuts(model, [this] { return toolbarShown && open; }, builders());
  }
  void trigger(const std::string& id) {
    auto t = model.onTriggered(id);
    ASSERT_TRUE(t.done());
  }
};

TEST(ToolbarShortcuts, BuildersRunOnceInOrderWithoutTheControlList) {
  Session s;
  s.registerAll();
  EXPECT_EQ(s.builds, (std::vector<std::string>{"keyboard", "display", "privacy"}));
  EXPECT_TRUE(s.model.has("toggle_swap_left_right_mouse"));
  EXPECT_FALSE(s.model.has("screenshot"));  // the control list registers on its first build
}

TEST(ToolbarShortcuts, EachTriggerRebuildsItsListBeforeTheHandler) {
  Session s;
  s.registerAll();
  s.builds.clear();
  s.trigger("toggle_swap_left_right_mouse");
  s.trigger("toggle_swap_left_right_mouse");
  EXPECT_EQ(s.builds, (std::vector<std::string>{"keyboard", "keyboard"}));
  EXPECT_EQ(s.done, (std::vector<std::string>{"toggle swap-left-right-mouse", "toggle swap-left-right-mouse"}));
  EXPECT_FALSE(s.options["swap-left-right-mouse"]);

  // View-only now: the rebuilt list shows the toggle disabled, so the key
  // does nothing, although the handler registered earlier was live.
  s.viewOnly = true;
  s.trigger("toggle_swap_left_right_mouse");
  EXPECT_EQ(s.done.size(), 2u);
  EXPECT_FALSE(s.model.has("toggle_swap_left_right_mouse"));
}

TEST(ToolbarShortcuts, ControlIdsFollowTheControlListOfTheMoment) {
  Session s;
  s.registerAll();
  s.trigger("send_ctrl_alt_del");
  s.trigger("screenshot");
  EXPECT_EQ(s.done, (std::vector<std::string>{"ctrl-alt-del", "screenshot"}));
  // A screenshot still pending: the list shows the entry without an action.
  s.screenshotPending = true;
  s.trigger("screenshot");
  EXPECT_EQ(s.done.size(), 2u);
  EXPECT_FALSE(s.model.has("screenshot"));
}

TEST(ToolbarShortcuts, AToolbarNoLongerShownEmptiesTheSessionShortcuts) {
  Session s;
  s.model.registerAction("switch_display_next", [&s]() -> Task<void> {
    s.done.push_back("next");
    return Task<void>::ready({});
  });
  s.registerAll();
  s.toolbarShown = false;
  s.builds.clear();
  s.trigger("toggle_swap_left_right_mouse");
  EXPECT_TRUE(s.done.empty());
  EXPECT_TRUE(s.builds.empty());
  // Every action of the session went, not only the toolbar's.
  EXPECT_FALSE(s.model.has("toggle_swap_left_right_mouse"));
  EXPECT_FALSE(s.model.has("switch_display_next"));
  s.trigger("switch_display_next");
  EXPECT_TRUE(s.done.empty());
}

}  // namespace
