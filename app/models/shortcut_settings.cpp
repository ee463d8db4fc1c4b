#include "models/shortcut_settings.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "models/core_api.h"

namespace app::models {

// ---- the core -------------------------------------------------------------------------------

// ---- the catalogue --------------------------------------------------------------------------

namespace {

using ActionEntry = KeyboardShortcutActionEntry;
using Subgroup = KeyboardShortcutActionSubgroup;

std::vector<KeyboardShortcutActionGroup> buildCatalogue() {
  auto e = [](const char* id, const char* label) { return KeyboardShortcutActionGroupChild(ActionEntry{id, label}); };
  auto sub = [](const char* title, std::vector<ActionEntry> entries) {
    return KeyboardShortcutActionGroupChild(Subgroup{title, std::move(entries)});
  };
  return {
      {"Monitor",
       {e("switch_display_next", "Switch to next display"), e("switch_display_prev", "Switch to previous display"),
        e("switch_display_all", "All monitors")}},
      {"Control Actions",
       {e("send_clipboard_keystrokes", "Send clipboard keystrokes"), e("reset_canvas", "Reset canvas"),
        e("send_ctrl_alt_del", "Insert Ctrl + Alt + Del"), e("restart_remote", "Restart remote device"),
        e("insert_lock", "Insert Lock"), e("toggle_block_input", "Block user input"),
        e("switch_sides", "Switch Sides"), e("refresh", "Refresh"),
        e("toggle_recording", "Toggle session recording"), e("screenshot", "Take screenshot")}},
      {"Display",
       {sub("View Mode", {{"view_mode_original", "Scale original"},
                          {"view_mode_adaptive", "Scale adaptive"},
                          {"view_mode_custom", "Scale custom"}}),
        sub("Image Quality", {{"image_quality_best", "Good image quality"},
                              {"image_quality_balanced", "Balanced"},
                              {"image_quality_low", "Optimize reaction time"}}),
        sub("Codec", {{"codec_auto", "Auto"},
                      {"codec_vp8", "VP8"},
                      {"codec_vp9", "VP9"},
                      {"codec_av1", "AV1"},
                      {"codec_h264", "H264"},
                      {"codec_h265", "H265"}}),
        sub("Virtual display", {{"plug_out_all_virtual_displays", "Plug out all"}}),
        e("toggle_show_remote_cursor", "Show remote cursor"), e("toggle_follow_remote_cursor", "Follow remote cursor"),
        e("toggle_follow_remote_window", "Follow remote window focus"), e("toggle_zoom_cursor", "Zoom cursor"),
        e("toggle_quality_monitor", "Show quality monitor"), e("toggle_mute", "Mute"),
        e("toggle_enable_file_copy_paste", "Enable file copy and paste"),
        e("toggle_disable_clipboard", "Disable clipboard"),
        e("toggle_lock_after_session_end", "Lock after session end"), e("toggle_true_color", "True color (4:4:4)"),
        sub("Privacy mode", {{"privacy_mode_1", "privacy_mode_impl_mag_tip"},
                             {"privacy_mode_2", "privacy_mode_impl_virtual_display_tip"}})}},
      {"Keyboard",
       {sub("Keyboard mode", {{"keyboard_mode_legacy", "Legacy mode"},
                              {"keyboard_mode_map", "Map mode"},
                              {"keyboard_mode_translate", "Translate mode"}}),
        e("toggle_view_only", "View Mode"), e("toggle_show_my_cursor", "Show my cursor"),
        e("toggle_swap_ctrl_cmd", "Swap control-command key"), e("toggle_relative_mouse_mode", "Relative mouse mode"),
        e("toggle_reverse_mouse_wheel", "Reverse mouse wheel"),
        e("toggle_swap_left_right_mouse", "swap-left-right-mouse")}},
      {"Chat", {e("toggle_chat", "Text chat"), e("toggle_voice_call", "Voice call")}},
      {"Other",
       {e("pin_toolbar", "Pin Toolbar"), e("toggle_fullscreen", "Toggle fullscreen"),
        e("toggle_toolbar", "Toggle toolbar"), e("close_tab", "Close tab"), e("switch_tab_next", "Switch to next tab"),
        e("switch_tab_prev", "Switch to previous tab")}},
  };
}

const std::vector<std::string>& modifierNames() {
  static const std::vector<std::string> k = {"primary", "ctrl", "alt", "shift"};
  return k;
}

bool isModifierName(const ShortcutJson& v) {
  if (!v.is_string()) return false;
  const auto& names = modifierNames();
  return std::find(names.begin(), names.end(), v.get<std::string>()) != names.end();
}

std::set<std::string> hiddenCatalogueIds(const ShortcutPlatformCapabilities& caps) {
  std::set<std::string> out;
  for (const auto& e : allActionEntries(keyboardShortcutActionGroups()))
    if (!isShortcutActionOffered(e.actionId, caps)) out.insert(e.actionId);
  return out;
}

// The decoded record when it is an object.
std::optional<ShortcutJson> decodeObject(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto j = ShortcutJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool shortcutSettingsIsTrue(const ShortcutJson& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

template <class T>
T valueOrThrow(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace

const std::vector<KeyboardShortcutActionGroup>& keyboardShortcutActionGroups() {
  static const auto k = buildCatalogue();
  return k;
}

std::vector<KeyboardShortcutActionEntry> allActionEntries(const std::vector<KeyboardShortcutActionGroup>& groups) {
  std::vector<KeyboardShortcutActionEntry> out;
  for (const auto& g : groups)
    for (const auto& child : g.children) {
      if (const auto* e = std::get_if<ActionEntry>(&child)) {
        out.push_back(*e);
      } else {
        const auto& s = std::get<Subgroup>(child);
        out.insert(out.end(), s.entries.begin(), s.entries.end());
      }
    }
  return out;
}

std::string shortcutLabelKeyFor(const std::string& actionId) {
  for (const auto& e : allActionEntries(keyboardShortcutActionGroups()))
    if (e.actionId == actionId) return e.labelKey;
  return actionId;
}

ShortcutPlatformCapabilities currentShortcutPlatformCapabilities(CoreApi& calls) {
  ShortcutPlatformCapabilities caps;
  auto wayland = calls.mainCurrentIsWayland();
  caps.supportsRelativeMouseMode = !(wayland.ok() && wayland.value());
  return caps;
}

bool isShortcutActionOffered(const std::string& actionId, const ShortcutPlatformCapabilities& caps) {
  if (caps.excludedActionIds.count(actionId)) return false;
  if (actionId == "toggle_relative_mouse_mode" && !caps.supportsRelativeMouseMode) return false;
  // The canvas reset belongs to touch screens.
  return actionId != "reset_canvas";
}

std::vector<KeyboardShortcutActionGroup> filterKeyboardShortcutActionGroupsForPlatform(
    const ShortcutPlatformCapabilities& caps) {
  std::vector<KeyboardShortcutActionGroup> out;
  for (const auto& g : keyboardShortcutActionGroups()) {
    KeyboardShortcutActionGroup kept{g.titleKey, {}};
    for (const auto& child : g.children) {
      if (const auto* e = std::get_if<ActionEntry>(&child)) {
        if (isShortcutActionOffered(e->actionId, caps)) kept.children.push_back(*e);
        continue;
      }
      const auto& s = std::get<Subgroup>(child);
      Subgroup ks{s.titleKey, {}};
      for (const auto& e : s.entries)
        if (isShortcutActionOffered(e.actionId, caps)) ks.entries.push_back(e);
      if (!ks.entries.empty()) kept.children.push_back(std::move(ks));
    }
    if (!kept.children.empty()) out.push_back(std::move(kept));
  }
  return out;
}

// ---- bindings -------------------------------------------------------------------------------

std::vector<ShortcutJson> shortcutBindingMapsFrom(const ShortcutJson& value) {
  std::vector<ShortcutJson> out;
  if (!value.is_array()) return out;
  for (const auto& b : value) {
    if (!b.is_object() || b.empty()) continue;
    auto action = b.find("action"), key = b.find("key"), mods = b.find("mods");
    if (action == b.end() || !action->is_string() || key == b.end() || !key->is_string()) continue;
    if (mods == b.end() || !mods->is_array()) continue;
    if (!std::all_of(mods->begin(), mods->end(), isModifierName)) continue;
    out.push_back(b);
  }
  return out;
}

std::vector<ShortcutJson> filterDefaultBindingsForPlatform(const ShortcutJson& list,
                                                           const ShortcutPlatformCapabilities& caps) {
  auto out = shortcutBindingMapsFrom(list);
  std::erase_if(out, [&](const ShortcutJson& b) { return !isShortcutActionOffered(b["action"].get<std::string>(), caps); });
  return out;
}

bool shouldSeedDefaultShortcutBindings(const ShortcutJson& record) {
  return !record.is_object() || !record.contains("bindings");
}

ShortcutConfig shortcutConfigForPlatform(const ShortcutConfig& config, const ShortcutPlatformCapabilities& caps) {
  const auto hidden = hiddenCatalogueIds(caps);
  ShortcutConfig out = config;
  std::erase_if(out.bindings, [&](const ShortcutBinding& b) { return hidden.count(b.action) > 0; });
  return out;
}

ShortcutConfig parseShortcutConfig(const std::string& text) {
  ShortcutConfig out;
  if (text.empty()) return out;
  const auto j = ShortcutJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto flag = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  out.enabled = flag("enabled");
  out.passThrough = flag("pass_through");
  auto list = j.find("bindings");
  if (list == j.end()) return out;
  // Only usable bindings: the core rejects a record holding any other, and
  // the next write of the UI drops them.
  for (const auto& b : shortcutBindingMapsFrom(*list)) {
    ShortcutBinding binding;
    binding.action = b["action"].get<std::string>();
    binding.key = b["key"].get<std::string>();
    for (const auto& m : b["mods"]) binding.mods.push_back(m.get<std::string>());
    out.bindings.push_back(std::move(binding));
  }
  return out;
}

std::vector<std::string> canonicalShortcutModsForSave(const std::set<std::string>& mods) {
  std::vector<std::string> out;
  for (const char* m : {"primary", "ctrl", "alt", "shift"})
    if (mods.count(m)) out.push_back(m);
  return out;
}

// ---- display --------------------------------------------------------------------------------

std::string shortcutKeyDisplay(const std::string& key) {
  static const std::map<std::string, std::string> kNamed = {
      {"enter", "Enter"}, {"backspace", "Backspace"}, {"tab", "Tab"},           {"space", "Space"},
      {"insert", "Ins"},  {"home", "Home"},           {"page_up", "PgUp"},      {"delete", "Del"},
      {"end", "End"},     {"page_down", "PgDn"},      {"arrow_right", "Right"}, {"arrow_left", "Left"},
      {"arrow_down", "Down"}, {"arrow_up", "Up"}};
  if (auto it = kNamed.find(key); it != kNamed.end()) return it->second;
  if (key.rfind("digit", 0) == 0) return key.substr(5);
  std::string out = key;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string shortcutComboText(const std::vector<std::string>& mods, const std::optional<std::string>& key) {
  static const std::map<std::string, std::string> kWords = {
      {"primary", "Ctrl"}, {"ctrl", "Ctrl"}, {"alt", "Alt"}, {"shift", "Shift"}};
  std::vector<std::string> words;
  for (const auto& m : modifierNames())
    if (std::find(mods.begin(), mods.end(), m) != mods.end()) words.push_back(kWords.at(m));
  if (key) words.push_back(shortcutKeyDisplay(*key));
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "+") + w;
  return out;
}

std::optional<std::string> ShortcutDisplay::formatFor(const std::string& actionId, bool requireEnabled) {
  auto read = calls_.mainGetLocalOption(kShortcutOptionKey);
  const std::string text = read.ok() ? read.value() : std::string();
  if (text.empty()) return std::nullopt;
  if (!remembered_ || text != lastText_) {
    object_ = decodeObject(text);
    lastText_ = text;
    remembered_ = true;
  }
  if (!object_) return std::nullopt;
  if (requireEnabled && (!shortcutSettingsIsTrue(*object_, "enabled") || shortcutSettingsIsTrue(*object_, "pass_through"))) return std::nullopt;
  auto bindings = object_->find("bindings");
  if (bindings == object_->end()) return std::nullopt;
  for (const auto& b : shortcutBindingMapsFrom(*bindings)) {
    if (b["action"] != actionId) continue;
    std::vector<std::string> mods;
    for (const auto& m : b["mods"]) mods.push_back(m.get<std::string>());
    return shortcutComboText(mods, b["key"].get<std::string>());
  }
  return std::nullopt;
}

// ---- writers --------------------------------------------------------------------------------

ShortcutJson ShortcutRecord::readObjectOrEmpty() {
  auto text = valueOrThrow(calls_.mainGetLocalOption(kShortcutOptionKey));
  auto object = decodeObject(text);
  return object ? std::move(*object) : ShortcutJson::object();
}

bool ShortcutRecord::isEnabled() {
  auto text = calls_.mainGetLocalOption(kShortcutOptionKey);
  auto o = decodeObject(text.ok() ? text.value() : std::string());
  return o && shortcutSettingsIsTrue(*o, "enabled");
}

bool ShortcutRecord::isPassThrough() {
  auto text = calls_.mainGetLocalOption(kShortcutOptionKey);
  auto o = decodeObject(text.ok() ? text.value() : std::string());
  return o && shortcutSettingsIsTrue(*o, "pass_through");
}

ShortcutJson ShortcutRecord::defaultsForPlatform() {
  auto list = ShortcutJson::parse(valueOrThrow(calls_.mainGetDefaultKeyboardShortcuts()), nullptr, false);
  if (list.is_discarded() || !list.is_array()) throw std::runtime_error("the default shortcuts are not a list");
  return filterDefaultBindingsForPlatform(list, currentShortcutPlatformCapabilities(calls_));
}

Task<void> ShortcutRecord::store(CoreApi& calls, std::string text) {
  auto stored = co_await calls.mainSetLocalOption(kShortcutOptionKey, text);
  if (!stored.ok()) throw std::runtime_error(stored.error());
  valueOrThrow(calls.mainReloadKeyboardShortcuts());
}

Task<void> ShortcutRecord::setEnabled(bool on) {
  try {
    auto record = readObjectOrEmpty();
    record["enabled"] = on;
    if (on && shouldSeedDefaultShortcutBindings(record)) {
      record["bindings"] = defaultsForPlatform();
    } else if (record.contains("bindings")) {
      record["bindings"] = shortcutBindingMapsFrom(record["bindings"]);
    }
    return store(calls_, record.dump());
  } catch (const std::exception& e) {
    return Task<void>::ready(Err(e.what()));
  }
}

Task<void> ShortcutRecord::setPassThrough(bool on) {
  try {
    auto record = readObjectOrEmpty();
    record["pass_through"] = on;
    return store(calls_, record.dump());
  } catch (const std::exception& e) {
    return Task<void>::ready(Err(e.what()));
  }
}

ShortcutJson ShortcutRecord::read() {
  auto text = valueOrThrow(calls_.mainGetLocalOption(kShortcutOptionKey));
  auto object = decodeObject(text);
  if (!object) return ShortcutJson{{"enabled", false}, {"bindings", ShortcutJson::array()}};
  auto& o = *object;
  if (!o.contains("bindings") || o["bindings"].is_null()) o["bindings"] = ShortcutJson::array();
  if (!o.contains("enabled") || o["enabled"].is_null()) o["enabled"] = false;
  return o;
}

std::vector<ShortcutJson> ShortcutRecord::usableBindings() { return shortcutBindingMapsFrom(read()["bindings"]); }

Task<void> ShortcutRecord::write(ShortcutJson record) { return store(calls_, record.dump()); }

Task<void> ShortcutRecord::setBinding(const std::string& actionId, std::optional<ShortcutJson> binding,
                                      std::optional<std::string> clearActionId) {
  try {
    auto record = read();
    auto bindings = shortcutBindingMapsFrom(record["bindings"]);
    std::erase_if(bindings, [&](const ShortcutJson& b) {
      return b["action"] == actionId || (clearActionId && b["action"] == *clearActionId);
    });
    if (binding) bindings.push_back(std::move(*binding));
    record["bindings"] = bindings;
    return write(std::move(record));
  } catch (const std::exception& e) {
    return Task<void>::ready(Err(e.what()));
  }
}

Task<void> ShortcutRecord::resetToDefaults() {
  try {
    auto record = read();
    record["bindings"] = defaultsForPlatform();
    return write(std::move(record));
  } catch (const std::exception& e) {
    return Task<void>::ready(Err(e.what()));
  }
}

// ---- the recording dialog -------------------------------------------------------------------

bool ShortcutRecording::onKeyDown(const RecordedKeyDown& k) {
  if (k.escape) return false;
  std::set<std::string> held;
  if (k.control) held.insert("primary");
  if (k.alt) held.insert("alt");
  if (k.shift) held.insert("shift");
  held_ = std::move(held);
  if (k.altGr) {
    key_.reset();
    rejected_ = kAltGrLabel;
    return true;
  }
  key_ = canonicalKeyName(k.physical);
  rejected_.reset();
  if (!key_ && !k.modifierKey) rejected_ = k.label.empty() ? std::string("this key") : k.label;
  return true;
}

std::optional<std::string> ShortcutRecording::conflictActionId() const {
  if (!key_ || held_.empty()) return std::nullopt;
  for (const auto& b : existing_) {
    auto action = b.find("action");
    if (action == b.end() || !action->is_string() || *action == actionId_) continue;
    auto key = b.find("key");
    if (key == b.end() || *key != *key_) continue;
    std::set<std::string> mods;
    if (auto m = b.find("mods"); m != b.end() && m->is_array())
      for (const auto& e : *m)
        if (e.is_string()) mods.insert(e.get<std::string>());
    if (mods == held_) return action->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> ShortcutRecording::comboText() const {
  if (!key_ && held_.empty()) return std::nullopt;
  return shortcutComboText({held_.begin(), held_.end()}, key_);
}

RecordingStatus ShortcutRecording::status() const {
  if (rejected_) return RecordingStatus::rejected;
  if (!key_) return RecordingStatus::idle;
  if (held_.empty()) return RecordingStatus::needsModifier;
  if (conflictActionId()) return RecordingStatus::conflict;
  return RecordingStatus::valid;
}

std::string ShortcutRecording::statusMessage(const std::function<std::string(const std::string&)>& translate,
                                             const std::function<std::string(const std::string&)>& labelFor) const {
  auto fill = [](std::string text, const std::string& with) {
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + with.size()))
      text.replace(at, 2, with);
    return text;
  };
  switch (status()) {
    case RecordingStatus::rejected: return fill(translate("shortcut-key-not-supported"), *rejected_);
    case RecordingStatus::needsModifier: return fill(translate("shortcut-must-include-modifiers"), "Ctrl / Alt / Shift");
    case RecordingStatus::conflict:
      return translate("shortcut-already-bound-to") + " \"" + labelFor(*conflictActionId()) + "\"";
    case RecordingStatus::valid: return translate("Valid");
    case RecordingStatus::idle: break;
  }
  return translate("shortcut-recording-instruction");
}

std::optional<RecordingResult> ShortcutRecording::save() const {
  if (!canSave()) return std::nullopt;
  ShortcutJson binding;
  binding["action"] = actionId_;
  binding["mods"] = canonicalShortcutModsForSave(held_);
  binding["key"] = *key_;
  return RecordingResult{std::move(binding), conflictActionId()};
}

}  // namespace app::models
