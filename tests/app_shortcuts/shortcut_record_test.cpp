// The stored shortcut record as the settings window edits it: the catalogue
// and what this platform offers, the cleaning of stored bindings, the
// writers (the General tab's flags, the page's edits and reset), the text of
// a combination and the recording dialog's state. The record lives in a map
// and each reload hands it to the core's real parser, so what the UI stores
// is checked against what the core's matcher accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/ui_api_main_system.h"
#include "keyboard/shortcuts.h"
#include "log_capture.h"
#include "models/shortcut_model.h"
#include "models/shortcut_settings.h"
#include "fake_core_api.h"
#include "test_support.h"

namespace {

using namespace app::models;
using app::Result;
using app::Task;
namespace sc = keyboard::shortcuts;

// The record in memory; the defaults and every reload come from the core.
// The core's other calls are the generated fake's.
class CoreBackedRecord final : public app_test::FakeCoreApi {
 public:
  // The stored JSON text. Empty stands for a user who has not configured shortcuts.
  std::string text;
  bool wayland = false;
  // Ask the core's own answer in place of `wayland`.
  bool askCore = false;
  bool storeFails = false;
  // Taken from the core itself, so a change to its defaults shows up in these tests. Some cases
  // replace it to feed in other lists.
  std::string defaults = sc::default_bindings_json();
  int reads = 0, stores = 0, reloads = 0;

  Result<std::string> mainGetLocalOption(const std::string& key) override {
    ++reads;
    EXPECT_EQ(key, "keyboard-shortcuts");
    return text;
  }
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override {
    EXPECT_EQ(key, "keyboard-shortcuts");
    // Returns before the counter and the text change, so a failed store leaves the record exactly
    // as it was.
    if (storeFails) return Task<void>::ready(app::Err("disk full"));
    ++stores;
    text = value;
    return Task<void>::ready({});
  }
  Result<std::string> mainGetDefaultKeyboardShortcuts() override { return defaults; }
  Result<void> mainReloadKeyboardShortcuts() override {
    // Success is returned even when the parser refuses the text; the outcome can be seen only in
    // the core's snapshot, which the tests read separately.
    ++reloads;
    sc::apply_keyboard_shortcuts(text, wayland);
    return {};
  }
  // Most cases set the answer directly; with askCore the core works it out from the environment.
  Result<bool> mainCurrentIsWayland() override { return askCore ? ui_api::main_current_is_wayland() : wayland; }
};

// Runs a writer to its end; the fake's store completes at once.
void finish(Task<void> t) {
  // A failed ASSERT here leaves this helper, not the calling test, which then runs on with its own
  // checks.
  ASSERT_TRUE(t.done());
  ASSERT_TRUE(t.result()->ok()) << t.result()->error();
}

// Expects cleaned bindings: get<std::string>() throws on an action that is not a string. Order is
// kept because the tests check it.
std::vector<std::string> actionsOf(const std::vector<ShortcutJson>& bindings) {
  std::vector<std::string> out;
  for (const auto& b : bindings) out.push_back(b["action"].get<std::string>());
  return out;
}

// Shows what the core accepted at its last reload, as opposed to what the UI stored. The snapshot
// is shared by the whole process, so a test must reload before it relies on this.
std::vector<std::string> coreActions() {
  std::vector<std::string> out;
  for (const auto& b : sc::snapshot()->bindings) out.push_back(b.action);
  return out;
}

// Order matters, since both the stored list and the core's list are compared with this one element
// by element.
const std::vector<std::string> kDefaultActions = {"send_ctrl_alt_del",         "toggle_fullscreen", "switch_display_next",
                                                  "switch_display_prev",       "screenshot",
                                                  "toggle_show_remote_cursor", "toggle_mute",
                                                  "toggle_block_input",        "toggle_chat",
                                                  "toggle_toolbar"};

// ---- catalogue and platform -------------------------------------------------------------------

std::vector<std::string> titles(const std::vector<KeyboardShortcutActionGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.titleKey);
  return out;
}

TEST(ShortcutCatalogue, SixGroupsOfFiftyFiveActionsInOrder) {
  const auto& groups = keyboardShortcutActionGroups();
  EXPECT_EQ(titles(groups),
            (std::vector<std::string>{"Monitor", "Control Actions", "Display", "Keyboard", "Chat", "Other"}));
  // Flattens groups and subgroups into one list in display order, so first and last entries can be
  // checked across group borders.
  const auto all = allActionEntries(groups);
  ASSERT_EQ(all.size(), 55u);
  EXPECT_EQ(all.front().actionId, "switch_display_next");
  EXPECT_EQ(all.back().actionId, "switch_tab_prev");
  // A set drops repeats, so a size equal to the list's length shows that no id occurs twice.
  std::set<std::string> ids;
  for (const auto& e : all) ids.insert(e.actionId);
  EXPECT_EQ(ids.size(), 55u) << "an action is listed twice";

  // Display: four subgroups, ten entries, then privacy mode; Keyboard starts
  // with its mode subgroup.
  std::vector<std::string> shape;
  // Turns the mixed children into a readable outline: a subgroup gives its title and a plain entry
  // a dash.
  for (const auto& c : groups[2].children)
    shape.push_back(std::holds_alternative<KeyboardShortcutActionSubgroup>(c)
                        ? std::get<KeyboardShortcutActionSubgroup>(c).titleKey
                        : "-");
  EXPECT_EQ(shape, (std::vector<std::string>{"View Mode", "Image Quality", "Codec", "Virtual display", "-", "-", "-",
                                             "-", "-", "-", "-", "-", "-", "-", "Privacy mode"}));
  EXPECT_TRUE(std::holds_alternative<KeyboardShortcutActionSubgroup>(groups[3].children.front()));

  EXPECT_EQ(shortcutLabelKeyFor("privacy_mode_2"), "privacy_mode_impl_virtual_display_tip");
  EXPECT_EQ(shortcutLabelKeyFor("reset_canvas"), "Reset canvas") << "hidden actions keep their label";
  // An id the catalogue does not know comes back unchanged as its own label.
  EXPECT_EQ(shortcutLabelKeyFor("made_up"), "made_up");
}

TEST(ShortcutCatalogue, WhatThePlatformOffers) {
  auto offered = [](const std::vector<KeyboardShortcutActionGroup>& g) {
    std::set<std::string> ids;
    for (const auto& e : allActionEntries(g)) ids.insert(e.actionId);
    return ids;
  };
  CoreBackedRecord x11;
  const auto onX11 = offered(filterKeyboardShortcutActionGroupsForPlatform(currentShortcutPlatformCapabilities(x11)));
  // One fewer than the catalogue: reset_canvas is listed there but not offered. Wayland also loses
  // relative mouse mode, which makes 53.
  EXPECT_EQ(onX11.size(), 54u);
  EXPECT_FALSE(onX11.count("reset_canvas"));
  EXPECT_TRUE(onX11.count("toggle_relative_mouse_mode"));

  // The display server the core reports: forced to Wayland by the variable.
  {
    testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", "wayland");
    CoreBackedRecord core;
    // Without this the fake would answer from its own `wayland` field, which is false, and the
    // variable would have no effect.
    core.askCore = true;
    const auto onWayland =
        offered(filterKeyboardShortcutActionGroupsForPlatform(currentShortcutPlatformCapabilities(core)));
    EXPECT_EQ(onWayland.size(), 53u);
    EXPECT_FALSE(onWayland.count("toggle_relative_mouse_mode"));
  }

  // A group or subgroup left without actions goes; the catalogue stays.
  ShortcutPlatformCapabilities caps;
  // These exclusions empty the Chat group and the Virtual display subgroup, so both the outer and
  // the nested level of pruning are exercised.
  caps.excludedActionIds = {"toggle_chat", "toggle_voice_call", "plug_out_all_virtual_displays"};
  const auto filtered = filterKeyboardShortcutActionGroupsForPlatform(caps);
  EXPECT_EQ(titles(filtered),
            (std::vector<std::string>{"Monitor", "Control Actions", "Display", "Keyboard", "Other"}));
  for (const auto& c : filtered[2].children) {
    if (auto* s = std::get_if<KeyboardShortcutActionSubgroup>(&c)) {
      EXPECT_NE(s->titleKey, "Virtual display");
    }
  }
  // The filter works on a copy; the shared catalogue still has its six groups afterwards.
  EXPECT_EQ(keyboardShortcutActionGroups().size(), 6u);
}

// ---- reading and cleaning ---------------------------------------------------------------------

TEST(ShortcutBindings, OnlyUsableBindingsAreKept) {
  // Each dropped entry breaks one rule: a meta modifier, a modifier that is no string, mods that
  // are no list, missing mods, a numeric action, a null key, or no usable object at all. An empty
  // mods list is allowed, so a2 stays.
  const auto list = ShortcutJson::parse(R"([
    {"action":"a1","mods":["primary","ctrl","alt","shift"],"key":"k","note":1},
    {"action":"a2","mods":[],"key":"f5"},
    {"action":"refresh","mods":["meta"],"key":"f5"},
    {"action":"a3","mods":["alt",1],"key":"k"},
    {"action":"a4","mods":"alt","key":"k"},
    {"action":"a5","key":"k"},
    {"action":7,"mods":["alt"],"key":"k"},
    {"action":"a6","mods":["alt"],"key":null},
    "screenshot", {}, null])");
  const auto kept = shortcutBindingMapsFrom(list);
  EXPECT_EQ(actionsOf(kept), (std::vector<std::string>{"a1", "a2"}));
  // A kept binding is passed on whole, including the unknown "note" field and the order of its
  // keys.
  EXPECT_EQ(kept[0].dump(), R"({"action":"a1","mods":["primary","ctrl","alt","shift"],"key":"k","note":1})");
  EXPECT_TRUE(shortcutBindingMapsFrom(ShortcutJson::parse(R"({"action":"a1"})")).empty());

  // Seeding depends on whether the key exists, not on its content: an empty or null list counts as
  // a choice already made.
  EXPECT_TRUE(shouldSeedDefaultShortcutBindings(ShortcutJson::parse(R"({"enabled":true})")));
  EXPECT_FALSE(shouldSeedDefaultShortcutBindings(ShortcutJson::parse(R"({"bindings":[]})")));
  EXPECT_FALSE(shouldSeedDefaultShortcutBindings(ShortcutJson::parse(R"({"bindings":null})")));
}

TEST(ShortcutBindings, ParsedAndPlatformFilteredConfiguration) {
  struct Case {
    std::string text;
    bool enabled, passThrough;
    std::vector<std::string> parsed, active;
  };
  // A fragment without its opening brace; each user puts the flags in front of it to make a
  // complete object.
  const std::string both =
      R"("bindings":[{"action":"toggle_relative_mouse_mode","mods":["alt"],"key":"r"},)"
      R"({"action":"reset_canvas","mods":["alt"],"key":"c"},{"action":"not_in_catalogue","mods":["alt"],"key":"u"}]})";
  // Both flags must be real booleans: the string "true" and the number 1 count as false. In the
  // last case the active list loses the hidden reset_canvas but keeps the action the catalogue
  // does not know, as filtering removes exclusions and does not demand membership.
  const std::vector<Case> cases = {
      {"", false, false, {}, {}},
      {"not json", false, false, {}, {}},
      {"[1,2]", false, false, {}, {}},
      {R"({"enabled":"true","pass_through":1})", false, false, {}, {}},
      {R"({"enabled":true,"pass_through":true})", true, true, {}, {}},
      {R"({"enabled":true,"bindings":[{"action":"refresh","mods":["meta"],"key":"f5"}]})", true, false, {}, {}},
      {R"({"enabled":true,)" + both, true, false,
       {"toggle_relative_mouse_mode", "reset_canvas", "not_in_catalogue"},
       {"toggle_relative_mouse_mode", "not_in_catalogue"}},
  };
  auto names = [](const ShortcutConfig& c) {
    std::vector<std::string> out;
    for (const auto& b : c.bindings) out.push_back(b.action);
    return out;
  };
  for (const auto& c : cases) {
    // A new model per case, so no answer can come from a configuration kept from the case before.
    ShortcutModel m([] { return true; });
    EXPECT_EQ(m.config(c.text).enabled, c.enabled) << c.text;
    EXPECT_EQ(m.config(c.text).passThrough, c.passThrough) << c.text;
    EXPECT_EQ(names(m.config(c.text)), c.parsed) << c.text;
    EXPECT_EQ(names(m.config(c.text, true)), c.active) << c.text;
  }
  // On Wayland relative mouse mode goes from the active set only.
  CoreBackedRecord core;
  core.wayland = true;
  core.text = R"({"enabled":true,)" + both;
  ShortcutModel m([] { return true; });
  // reset_canvas is excluded on this platform as well, so one of the three bindings remains; the
  // parsed list still has them all.
  EXPECT_EQ(names(m.config(core, true)), (std::vector<std::string>{"not_in_catalogue"}));
  EXPECT_EQ(names(m.config(core)).size(), 3u);
}

TEST(ShortcutBindings, ThePlatformIsAskedOnlyWhenTheTextChanges) {
  int asked = 0;
  auto caps = [&] {
    ++asked;
    return ShortcutPlatformCapabilities{};
  };
  ShortcutModel m([] { return true; });
  const std::string t = R"({"enabled":true,"bindings":[]})";
  // The first call asks for the capabilities and the other four reuse the result.
  for (int i = 0; i < 5; ++i) (void)m.config(t, true, caps);
  EXPECT_EQ(asked, 1);
  (void)m.config(t + " ", true, caps);
  // The added space leaves the JSON's meaning unchanged but still causes a new query, so the
  // comparison is on the raw text. A platform change alone, with the same text, would go unnoticed
  // here.
  EXPECT_EQ(asked, 2);
}

// ---- the text of a combination ----------------------------------------------------------------

TEST(ShortcutDisplayText, CombinationsAndTheFlagsThatHideThem) {
  struct Case {
    const char* record;
    const char* action;
    bool requireEnabled;
    std::optional<std::string> shown;
  };
  const std::string b = R"("bindings":[{"action":"a","mods":["primary","alt","shift"],"key":"delete"},)"
                        R"({"action":"d","mods":["shift"],"key":"digit7"},{"action":"f","mods":["alt"],"key":"f11"},)"
                        R"({"action":"p","mods":["ctrl"],"key":"page_down"},{"action":"i","mods":[],"key":"insert"},)"
                        R"({"action":"twice","mods":["ctrl","primary"],"key":"k"},)"
                        R"({"action":"m","mods":["meta"],"key":"m"}]})";
  // These strings must outlive the table below, which stores pointers into them.
  const std::string on = R"({"enabled":true,)" + b, off = R"({"enabled":false,)" + b,
                    pass = R"({"enabled":true,"pass_through":true,)" + b;
  // The false entries show a binding even with shortcuts off or passed through, as an editing page
  // needs. Repeated modifiers are not merged: ctrl and primary each print "Ctrl". A meta binding
  // counts as unbound, because it is dropped on reading.
  const std::vector<Case> cases = {
      {on.c_str(), "a", true, "Ctrl+Alt+Shift+Del"},
      {on.c_str(), "d", true, "Shift+7"},
      {on.c_str(), "f", true, "Alt+F11"},
      {on.c_str(), "p", true, "Ctrl+PgDn"},
      {on.c_str(), "i", true, "Ins"},
      {on.c_str(), "twice", true, "Ctrl+Ctrl+K"},
      {on.c_str(), "m", true, std::nullopt},
      {on.c_str(), "unbound", true, std::nullopt},
      {off.c_str(), "a", true, std::nullopt},
      {off.c_str(), "a", false, "Ctrl+Alt+Shift+Del"},
      {pass.c_str(), "a", true, std::nullopt},
      {pass.c_str(), "a", false, "Ctrl+Alt+Shift+Del"},
      {"", "a", false, std::nullopt},
      {"{bad", "a", false, std::nullopt},
  };
  CoreBackedRecord core;
  ShortcutDisplay display(core);
  for (const auto& c : cases) {
    // The display object is built once and must pick up the new text on its next call.
    core.text = c.record;
    EXPECT_EQ(display.formatFor(c.action, c.requireEnabled), c.shown) << c.record << " " << c.action;
  }
  // The session's toolbar text agrees with the page's.
  ShortcutModel m([] { return true; });
  // This goes through the parsed configuration instead of the stored text, so both paths must use
  // the same key names.
  EXPECT_EQ(formatShortcutFor(m.config(on), "p"), "Ctrl+PgDn");
  EXPECT_EQ(shortcutKeyDisplay("arrow_up"), "Up");
  EXPECT_EQ(shortcutKeyDisplay("z"), "Z");
}

// ---- writers ----------------------------------------------------------------------------------

TEST(ShortcutWriters, SwitchingOnSeedsOnlyARecordWithoutBindings) {
  struct Case {
    const char* what;
    std::string before;
    bool wayland;
    std::string after;
  };
  const std::string defaults = sc::default_bindings_json();
  // Exact text is compared, so key order counts: an existing "enabled" changes where it stands and
  // missing keys are added at the end. A null list becomes an empty one and is not seeded, unlike
  // a missing one.
  const std::vector<Case> cases = {
      {"never configured", "", false, R"({"enabled":true,"bindings":)" + defaults + "}"},
      {"unreadable", "{bad", false, R"({"enabled":true,"bindings":)" + defaults + "}"},
      {"other keys kept in order, flag replaced in place",
       R"({"zeta":1,"enabled":false,"pass_through":true})", false,
       R"({"zeta":1,"enabled":true,"pass_through":true,"bindings":)" + defaults + "}"},
      {"an empty list stays empty", R"({"bindings":[],"enabled":false})", false, R"({"bindings":[],"enabled":true})"},
      {"a null list is a list", R"({"bindings":null})", false, R"({"bindings":[],"enabled":true})"},
      {"a meta binding is dropped",
       R"({"enabled":false,"bindings":[{"action":"refresh","mods":["meta"],"key":"f5"},)"
       R"({"action":"x","mods":["alt"],"key":"x"}]})",
       false, R"({"enabled":true,"bindings":[{"action":"x","mods":["alt"],"key":"x"}]})"},
  };
  for (const auto& c : cases) {
    CoreBackedRecord core;
    core.text = c.before;
    core.wayland = c.wayland;
    ShortcutRecord record(core);
    finish(record.setEnabled(true));
    EXPECT_EQ(core.text, c.after) << c.what;
    // One write leads to one reload; without it the core would go on using the old configuration.
    EXPECT_EQ(core.reloads, 1) << c.what;
    EXPECT_TRUE(sc::snapshot()->enabled) << c.what;
  }

  // The ten defaults reach the core; off and on again keeps whatever is
  // stored, including none.
  CoreBackedRecord core;
  ShortcutRecord record(core);
  finish(record.setEnabled(true));
  EXPECT_EQ(coreActions(), kDefaultActions);
  EXPECT_TRUE(record.isEnabled());
  // An empty optional clears the action's binding, leaving nine of the ten defaults.
  finish(record.setBinding("toggle_chat", std::nullopt));
  finish(record.setEnabled(false));
  EXPECT_FALSE(sc::snapshot()->enabled);
  finish(record.setEnabled(true));
  // Still nine: the list exists, so switching on again does not bring the cleared default back.
  EXPECT_EQ(actionsOf(record.usableBindings()).size(), 9u);
  EXPECT_EQ(coreActions().size(), 9u);

  finish(record.setPassThrough(true));
  EXPECT_TRUE(record.isPassThrough());
  EXPECT_TRUE(sc::snapshot()->pass_through);
  // The key was not in the record before, so it is added last: its position plus its own length,
  // closing brace included, is the end of the text.
  EXPECT_EQ(core.text.find("\"pass_through\":true"), core.text.size() - std::string(R"("pass_through":true})").size());
}

TEST(ShortcutWriters, DefaultsFollowThePlatform) {
  CoreBackedRecord core;
  core.wayland = true;
  core.defaults = R"([{"action":"toggle_relative_mouse_mode","mods":["alt"],"key":"r"},)"
                  R"({"action":"reset_canvas","mods":["alt"],"key":"c"},{"action":"refresh","mods":["alt"],"key":"f"}])";
  ShortcutRecord record(core);
  finish(record.setEnabled(true));
  // Seeding applies the platform filter before storing. Relative mouse mode falls to Wayland and
  // reset_canvas is hidden, which leaves one of three.
  EXPECT_EQ(actionsOf(record.usableBindings()), (std::vector<std::string>{"refresh"}));
}

TEST(ShortcutWriters, TheCoreRejectsAMetaBindingTheUiWouldDrop) {
  CoreBackedRecord core;
  core.text = R"({"enabled":true,"bindings":[{"action":"refresh","mods":["meta"],"key":"f5"},)"
              R"({"action":"screenshot","mods":["primary","alt","shift"],"key":"p"}]})";
  {
    testsupport::LogCapture log;
    // The reload reports success although parsing fails, so the log line and the snapshot are what
    // reveal the rejection.
    ASSERT_TRUE(core.mainReloadKeyboardShortcuts().ok());
    int failed = 0;
    for (const auto& r : log.records())
      if (r.message.rfind("Failed to parse keyboard shortcut config: ", 0) == 0) ++failed;
    EXPECT_EQ(failed, 1);
    // The core takes the configuration whole or not at all: one meta binding also costs the valid
    // screenshot binding and the enabled flag.
    EXPECT_FALSE(sc::snapshot()->enabled);
    EXPECT_TRUE(sc::snapshot()->bindings.empty());
  }
  // The UI reads the usable part; its first write makes the core whole.
  ShortcutRecord record(core);
  EXPECT_TRUE(record.isEnabled());
  // Writing stores the cleaned list, so the meta entry disappears and the new binding is appended
  // after screenshot.
  finish(record.setBinding("refresh", ShortcutJson::parse(R"({"action":"refresh","mods":["alt"],"key":"f5"})")));
  EXPECT_EQ(core.text.find("meta"), std::string::npos);
  EXPECT_TRUE(sc::snapshot()->enabled);
  EXPECT_EQ(coreActions(), (std::vector<std::string>{"screenshot", "refresh"}));
}

TEST(ShortcutWriters, PageEditsKeepOrderFlagsAndUnknownActions) {
  CoreBackedRecord core;
  // Holds an extra top-level key and an action outside the catalogue, to show that edits leave
  // what they do not understand in place.
  core.text = R"({"enabled":true,"pass_through":true,"extra":"x","bindings":[)"
              R"({"action":"a","mods":["alt"],"key":"a"},{"action":"unknown_one","mods":["alt"],"key":"u"},)"
              R"({"action":"b","mods":["alt"],"key":"b"},{"action":"c","mods":["alt"],"key":"c"}]})";
  ShortcutRecord record(core);

  // Clear keeps the others in order.
  finish(record.setBinding("b", std::nullopt));
  EXPECT_EQ(actionsOf(record.usableBindings()), (std::vector<std::string>{"a", "unknown_one", "c"}));
  // A replace takes the combination from the other action and appends.
  finish(record.setBinding("a", ShortcutJson::parse(R"({"action":"a","mods":["alt"],"key":"c"})"), "c"));
  // The third argument names the action that loses its binding, so c goes. The old entry of a goes
  // too, and the new one is placed at the end, not where a stood.
  EXPECT_EQ(actionsOf(record.usableBindings()), (std::vector<std::string>{"unknown_one", "a"}));
  // The first 52 characters reach just into the "bindings" key, so they cover the flags and the
  // extra key in their old order.
  EXPECT_EQ(core.text.substr(0, 52), R"({"enabled":true,"pass_through":true,"extra":"x","bin)");

  // Reset replaces every binding, the unknown one too, and keeps the flags.
  finish(record.resetToDefaults());
  EXPECT_EQ(actionsOf(record.usableBindings()), kDefaultActions);
  EXPECT_TRUE(record.isEnabled());
  EXPECT_TRUE(record.isPassThrough());
  // One reload for each of the three writes so far; the reads in between cause none.
  EXPECT_EQ(core.reloads, 3);

  // Reading fills in what is missing; an unreadable record resets to off.
  core.text = R"({"pass_through":true,"enabled":null})";
  // A null flag is read as false and keeps its place, while the missing list is added at the end.
  // Reading does not write this back.
  EXPECT_EQ(record.read().dump(), R"({"pass_through":true,"enabled":false,"bindings":[]})");
  core.text = "{bad";
  EXPECT_EQ(record.read().dump(), R"({"enabled":false,"bindings":[]})");
  finish(record.resetToDefaults());
  // After an unreadable record the defaults are stored but shortcuts stay off, since no enabled
  // flag could be recovered.
  EXPECT_EQ(core.text, R"({"enabled":false,"bindings":)" + sc::default_bindings_json() + "}");
}

TEST(ShortcutWriters, FailuresStopBeforeTheCoreReloads) {
  CoreBackedRecord core;
  core.text = R"({"enabled":true,"bindings":[]})";
  ShortcutRecord record(core);
  core.storeFails = true;
  // The three writers run while this list is being built, so their failures are already settled
  // when the loop starts. The loop owns the tasks and deletes each after reading its result.
  for (auto* t : {new Task<void>(record.setEnabled(false)), new Task<void>(record.setPassThrough(true)),
                  new Task<void>(record.setBinding("a", std::nullopt))}) {
    ASSERT_TRUE(t->done());
    EXPECT_EQ(t->result()->error(), "disk full");
    delete t;
  }
  // The store comes first and the reload depends on it; otherwise the core could act on settings
  // that were not saved.
  EXPECT_EQ(core.reloads, 0);
  core.storeFails = false;
  // Defaults that are an object and not a list make the reset fail before it stores anything, so
  // the user's record survives.
  core.defaults = "{}";
  auto reset = record.resetToDefaults();
  ASSERT_TRUE(reset.done());
  EXPECT_FALSE(reset.result()->ok());
  EXPECT_EQ(core.stores, 0);
  EXPECT_EQ(core.text, R"({"enabled":true,"bindings":[]})");
}

// ---- the recording dialog ---------------------------------------------------------------------

constexpr PhysicalKeyId kK = 0x7000E, kP = 0x70013, kMinus = 0x7002D, kEnter = 0x70028, kTab = 0x7002B,
                        kEsc = 0x70029, kCtrl = 0x700E0, kMeta = 0x700E3, kF13 = 0x70068;

// The letters c, a, s and g in mods stand for Control, Alt, Shift and AltGr and may come in any
// order. Meta has no letter, as the record has no flag set for it here.
RecordedKeyDown down(PhysicalKeyId key, std::string mods, std::string label = {}) {
  RecordedKeyDown k;
  k.physical = key;
  k.control = mods.find('c') != std::string::npos;
  k.alt = mods.find('a') != std::string::npos;
  k.shift = mods.find('s') != std::string::npos;
  k.altGr = mods.find('g') != std::string::npos;
  // The USB HID usages E0 to E7 are the eight modifier keys, left and right.
  k.modifierKey = key >= 0x700E0 && key <= 0x700E7;
  k.escape = key == kEsc;
  k.label = std::move(label);
  return k;
}

std::string english(const std::string& key) {
  static const std::map<std::string, std::string> k = {
      {"shortcut-key-not-supported", "\"{}\" can't be used as a shortcut."},
      {"shortcut-must-include-modifiers", "Must include at least one modifier: {}"},
      {"shortcut-already-bound-to", "Already bound to"},
      {"shortcut-recording-instruction", "Press the key combination you want to use."}};
  auto it = k.find(key);
  // Unknown keys come back as they are, so "Valid" and the button texts need no entry in the map.
  return it == k.end() ? key : it->second;
}
std::string label(const std::string& id) { return shortcutLabelKeyFor(id); }

TEST(ShortcutRecordingState, KeySequencesAndWhatTheDialogShows) {
  // Two of these share the key k with different modifiers, so a conflict has to depend on the
  // whole combination.
  const std::vector<ShortcutJson> existing = shortcutBindingMapsFrom(ShortcutJson::parse(
      R"([{"action":"screenshot","mods":["primary","alt","shift"],"key":"p"},)"
      R"({"action":"refresh","mods":["primary","alt","shift"],"key":"k"},)"
      R"({"action":"close_tab","mods":["ctrl"],"key":"k"}])"));
  struct Case {
    const char* what;
    std::vector<RecordedKeyDown> keys;
    std::optional<std::string> combo;
    RecordingStatus status;
    std::string message;
    bool canSave;
    std::string button;
  };
  // A refused key is not kept, so the combination shows just the modifiers held, whereas K alone
  // is kept and waits for a modifier. Stored "ctrl" and recorded "primary" both read as Ctrl yet
  // do not conflict. Enter and Tab are named by their physical key, not by the control character
  // in their label.
  const std::vector<Case> cases = {
      {"nothing yet", {}, std::nullopt, RecordingStatus::idle, "Press the key combination you want to use.", false,
       "Save"},
      {"Control alone", {down(kCtrl, "c")}, "Ctrl", RecordingStatus::idle,
       "Press the key combination you want to use.", false, "Save"},
      {"Control then K", {down(kCtrl, "c"), down(kK, "c", "k")}, "Ctrl+K", RecordingStatus::valid, "Valid", true,
       "Save"},
      {"K alone", {down(kK, "", "k")}, "K", RecordingStatus::needsModifier,
       "Must include at least one modifier: Ctrl / Alt / Shift", false, "Save"},
      {"Control+minus", {down(kCtrl, "c"), down(kMinus, "c", "-")}, "Ctrl", RecordingStatus::rejected,
       "\"-\" can't be used as a shortcut.", false, "Save"},
      {"an unnamed key without a label", {down(kF13, "c")}, "Ctrl", RecordingStatus::rejected,
       "\"this key\" can't be used as a shortcut.", false, "Save"},
      {"a key under AltGr", {down(kK, "cg", "k")}, "Ctrl", RecordingStatus::rejected,
       "\"AltGr\" can't be used as a shortcut.", false, "Save"},
      {"a modifier after a rejection clears it", {down(kMinus, "c", "-"), down(kCtrl, "cs")}, "Ctrl+Shift",
       RecordingStatus::idle, "Press the key combination you want to use.", false, "Save"},
      {"bound elsewhere", {down(kP, "cas", "p")}, "Ctrl+Alt+Shift+P", RecordingStatus::conflict,
       "Already bound to \"Take screenshot\"", true, "Replace"},
      {"a stored ctrl is not primary", {down(kK, "c", "k")}, "Ctrl+K", RecordingStatus::valid, "Valid", true, "Save"},
      {"Meta is never recorded", {down(kMeta, "c"), down(kK, "c", "k")}, "Ctrl+K", RecordingStatus::valid, "Valid",
       true, "Save"},
      {"Control+Enter", {down(kEnter, "c", "\r")}, "Ctrl+Enter", RecordingStatus::valid, "Valid", true, "Save"},
      {"Control+Tab", {down(kTab, "c", "\t")}, "Ctrl+Tab", RecordingStatus::valid, "Valid", true, "Save"},
  };
  for (const auto& c : cases) {
    ShortcutRecording r("toggle_mute", existing);
    // Even a refused key returns true, so it counts as handled by the dialog and does not travel
    // further.
    for (const auto& k : c.keys) EXPECT_TRUE(r.onKeyDown(k)) << c.what;
    EXPECT_EQ(r.comboText(), c.combo) << c.what;
    EXPECT_EQ(r.status(), c.status) << c.what;
    EXPECT_EQ(r.statusMessage(english, label), c.message) << c.what;
    EXPECT_EQ(r.canSave(), c.canSave) << c.what;
    // save() gives a value exactly when saving is allowed. A conflict still allows it, under the
    // "Replace" label.
    EXPECT_EQ(r.save().has_value(), c.canSave) << c.what;
    EXPECT_EQ(r.primaryLabel(), c.button) << c.what;
  }

  ShortcutRecording r("toggle_mute", existing);
  r.onKeyDown(down(kK, "c", "k"));
  EXPECT_EQ(r.save()->binding.dump(), R"({"action":"toggle_mute","mods":["primary"],"key":"k"})");
  EXPECT_FALSE(r.save()->replacedActionId);
  // The same object takes the new combination in place of the old. Neither the order "sac" nor the
  // capital label matters: the binding has modifiers in a fixed order and the key "p" from the
  // physical id.
  r.onKeyDown(down(kP, "sac", "P"));
  EXPECT_EQ(r.save()->binding.dump(), R"({"action":"toggle_mute","mods":["primary","alt","shift"],"key":"p"})");
  // Names the action whose binding has to be removed; this is what setBinding takes as its third
  // argument.
  EXPECT_EQ(r.save()->replacedActionId, "screenshot");
  // Escape closes and records nothing.
  EXPECT_FALSE(r.onKeyDown(down(kEsc, "")));
  // The earlier combination is still there after Escape, so closing does not wipe the state.
  EXPECT_EQ(r.capturedKey(), "p");

  // The action's own combination is no conflict.
  ShortcutRecording own("screenshot", existing);
  own.onKeyDown(down(kP, "cas", "p"));
  EXPECT_EQ(own.status(), RecordingStatus::valid);
}

}  // namespace
