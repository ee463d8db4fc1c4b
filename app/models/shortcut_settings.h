// Editing the stored keyboard-shortcut record (the local option
// "keyboard-shortcuts"): the catalogue of bindable session actions, what
// this platform offers, the cleaning of stored bindings, the writers of the
// General tab and the shortcuts page, the text of a combination and the
// state of the recording dialog. No widgets; the core is reached through
// `CoreApi` (the local option, the default bindings, the core's reload of
// the record and whether the session runs under Wayland).
//
// The record is JSON {"enabled", "pass_through", "bindings": [{"action",
// "mods", "key"}]}; every writer keeps the other keys and their order. The
// core keeps its own strict copy, so every writer stores a cleaned list and
// then asks the core to read the record again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/task.h"
#include "models/local_shortcut_dispatcher.h"

namespace app {
class CoreApi;
}

namespace app::models {

using ShortcutJson = nlohmann::ordered_json;

inline constexpr const char* kShortcutOptionKey = "keyboard-shortcuts";

// ---- the catalogue -------------------------------------------------------------------------

struct KeyboardShortcutActionEntry {
  std::string actionId;
  std::string labelKey;
};
struct KeyboardShortcutActionSubgroup {
  std::string titleKey;
  std::vector<KeyboardShortcutActionEntry> entries;
};
using KeyboardShortcutActionGroupChild = std::variant<KeyboardShortcutActionEntry, KeyboardShortcutActionSubgroup>;
struct KeyboardShortcutActionGroup {
  std::string titleKey;
  std::vector<KeyboardShortcutActionGroupChild> children;
};

// Six groups, 55 actions, built once.
const std::vector<KeyboardShortcutActionGroup>& keyboardShortcutActionGroups();
// Every entry of the groups in order, a subgroup's entries in its place.
std::vector<KeyboardShortcutActionEntry> allActionEntries(const std::vector<KeyboardShortcutActionGroup>& groups);
// The label key of the first catalogue entry with this id (hidden ones too);
// the id itself for an id the catalogue does not know.
std::string shortcutLabelKeyFor(const std::string& actionId);

struct ShortcutPlatformCapabilities {
  bool supportsRelativeMouseMode = true;
  std::set<std::string> excludedActionIds;
};
// Asked anew on each call: relative mouse mode is not offered on Wayland.
ShortcutPlatformCapabilities currentShortcutPlatformCapabilities(CoreApi& calls);
bool isShortcutActionOffered(const std::string& actionId, const ShortcutPlatformCapabilities& caps);
// The catalogue with only the offered actions; emptied subgroups and groups
// are dropped.
std::vector<KeyboardShortcutActionGroup> filterKeyboardShortcutActionGroupsForPlatform(
    const ShortcutPlatformCapabilities& caps);

// ---- bindings ------------------------------------------------------------------------------

// The usable bindings of any decoded value: objects whose "action" and "key"
// are strings and whose "mods" is an array of "primary", "ctrl", "alt",
// "shift" only. A value that is not an array gives none.
std::vector<ShortcutJson> shortcutBindingMapsFrom(const ShortcutJson& value);
// The usable bindings of `list` whose action the platform offers.
std::vector<ShortcutJson> filterDefaultBindingsForPlatform(const ShortcutJson& list,
                                                           const ShortcutPlatformCapabilities& caps);
// True when the record has no "bindings" key at all (an empty array is one).
bool shouldSeedDefaultShortcutBindings(const ShortcutJson& record);
// A stored text that cannot be read (not JSON, not an object, wrong types)
// gives the default configuration, shortcuts off.
ShortcutConfig parseShortcutConfig(const std::string& text);
// The members of "primary", "ctrl", "alt", "shift" present, in that order.
std::vector<std::string> canonicalShortcutModsForSave(const std::set<std::string>& mods);
// The parsed configuration restricted to what the platform offers: bindings
// of catalogue actions not offered go; those of unknown ids stay.
ShortcutConfig shortcutConfigForPlatform(const ShortcutConfig& config, const ShortcutPlatformCapabilities& caps);

// ---- display -------------------------------------------------------------------------------

// "delete" -> "Del", "digit7" -> "7", "f11" -> "F11".
std::string shortcutKeyDisplay(const std::string& key);
// "Ctrl+Alt+Shift+Del": a word per present name of "primary", "ctrl", "alt",
// "shift" in that order ("primary" and "ctrl" both "Ctrl"), then the key.
std::string shortcutComboText(const std::vector<std::string>& mods, const std::optional<std::string>& key);

// The text of a bound combination, decoding the record only when its text
// changed since the last query (one per window).
class ShortcutDisplay {
 public:
  explicit ShortcutDisplay(CoreApi& calls) : calls_(calls) {}
  // None when unbound, and with `requireEnabled` while shortcuts are off or
  // passed through.
  std::optional<std::string> formatFor(const std::string& actionId, bool requireEnabled = true);

 private:
  CoreApi& calls_;
  bool remembered_ = false;
  std::string lastText_;
  std::optional<ShortcutJson> object_;
};

// ---- writers -------------------------------------------------------------------------------

// The flags of the General tab and the edits of the shortcuts page. Each
// write stores the compact record and then has the core reload it; a failed
// store fails the task before the reload.
class ShortcutRecord {
 public:
  explicit ShortcutRecord(CoreApi& calls) : calls_(calls) {}

  bool isEnabled();
  bool isPassThrough();
  // Switching on a record without "bindings" seeds the platform's defaults;
  // otherwise the stored bindings are only cleaned.
  Task<void> setEnabled(bool on);
  Task<void> setPassThrough(bool on);

  // The page's reading: an unreadable record is {"enabled":false,
  // "bindings":[]}; a missing or null "enabled" or "bindings" is filled in.
  ShortcutJson read();
  Task<void> write(ShortcutJson record);
  // Removes the bindings of `actionId` (and of `clearActionId`), then
  // appends `binding` when given.
  Task<void> setBinding(const std::string& actionId, std::optional<ShortcutJson> binding,
                        std::optional<std::string> clearActionId = std::nullopt);
  // "bindings" becomes the platform's defaults; the flags stay. Fails before
  // writing when the core's defaults are not an array.
  Task<void> resetToDefaults();
  // The usable bindings of the record as `read` gives it.
  std::vector<ShortcutJson> usableBindings();

 private:
  // The record as the flag writers start from: {} when unreadable.
  ShortcutJson readObjectOrEmpty();
  ShortcutJson defaultsForPlatform();
  static Task<void> store(CoreApi& calls, std::string text);

  CoreApi& calls_;
};

// ---- the recording dialog ------------------------------------------------------------------

struct RecordingResult {
  ShortcutJson binding;
  std::optional<std::string> replacedActionId;
};

// One key-down as the dialog sees it.
struct RecordedKeyDown {
  PhysicalKeyId physical = 0;
  bool control = false, alt = false, shift = false;
  // AltGr (Mod5 in the GTK state) is held.
  bool altGr = false;
  // Shift, Control, Alt, Meta, the locks or Fn: keys that only modify.
  bool modifierKey = false;
  bool escape = false;
  // What the key types, or its name; empty when it has neither.
  std::string label;
};

enum class RecordingStatus { rejected, needsModifier, conflict, valid, idle };

class ShortcutRecording {
 public:
  ShortcutRecording(std::string actionId, std::vector<ShortcutJson> existing)
      : actionId_(std::move(actionId)), existing_(std::move(existing)) {}

  // False when the dialog closes without a result (Escape); every key is
  // consumed either way.
  bool onKeyDown(const RecordedKeyDown& key);

  const std::set<std::string>& held() const { return held_; }
  const std::optional<std::string>& capturedKey() const { return key_; }
  const std::optional<std::string>& rejectedLabel() const { return rejected_; }

  bool hasRequiredPrefix() const { return !held_.empty(); }
  std::optional<std::string> conflictActionId() const;
  // None while nothing is held or captured (the box shows its placeholder).
  std::optional<std::string> comboText() const;
  RecordingStatus status() const;
  // The status line's text; `labelFor` gives an action's shown label.
  std::string statusMessage(const std::function<std::string(const std::string&)>& translate,
                            const std::function<std::string(const std::string&)>& labelFor) const;
  bool canSave() const { return key_ && hasRequiredPrefix(); }
  // "Replace" while another action has the combination, else "Save".
  std::string primaryLabel() const { return conflictActionId() ? "Replace" : "Save"; }
  std::optional<RecordingResult> save() const;

 private:
  std::string actionId_;
  std::vector<ShortcutJson> existing_;
  std::set<std::string> held_;
  std::optional<std::string> key_;
  std::optional<std::string> rejected_;
};

// The label of the AltGr key in rejections.
inline constexpr const char* kAltGrLabel = "AltGr";

}  // namespace app::models
