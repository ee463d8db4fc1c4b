#include "models/toolbar_entries.h"

#include <charconv>
#include <cmath>

namespace app::models {

bool ShortcutActionMap::trigger(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  auto action = it->second;  // the action may re-register itself
  action();
  return true;
}

void registerToggleMenuShortcuts(ShortcutActions* actions, const std::vector<TToggleMenu>& entries,
                                 const std::vector<std::string>& ids) {
  if (!actions) return;
  for (const auto& id : ids) actions->removeAction(id);
  for (const auto& e : entries) {
    if (!e.actionId) continue;
    if (!e.onChanged) {
      actions->removeAction(*e.actionId);
      continue;
    }
    // The opposite of the value read when the list was built.
    actions->registerAction(*e.actionId, [fn = e.onChanged, v = !e.value] { fn(v); });
  }
}

void registerRadioMenuShortcuts(ShortcutActions* actions, const std::vector<TRadioMenu>& entries,
                                const std::vector<std::string>& ids) {
  if (!actions) return;
  for (const auto& id : ids) actions->removeAction(id);
  for (const auto& e : entries) {
    if (!e.actionId) continue;
    if (!e.onChanged) {
      actions->removeAction(*e.actionId);
      continue;
    }
    actions->registerAction(*e.actionId, [fn = e.onChanged, v = e.value] { fn(v); });
  }
}

void registerTextMenuShortcuts(ShortcutActions* actions, const std::vector<TTextMenu>& entries,
                               const std::vector<std::string>& ids) {
  if (!actions) return;
  for (const auto& id : ids) actions->removeAction(id);
  for (const auto& e : entries) {
    if (!e.actionId) continue;
    if (!e.onPressed) {
      actions->removeAction(*e.actionId);
    } else {
      actions->registerAction(*e.actionId, e.onPressed);
    }
  }
}

// ---- view style ----

std::vector<TRadioMenu> toolbarViewStyle(const std::string& groupValue,
                                         std::function<void(const std::string&)> onChanged,
                                         ShortcutActions* actions) {
  std::vector<TRadioMenu> out;
  const std::pair<const char*, const char*> rows[] = {
      {"Scale original", "original"}, {"Scale adaptive", "adaptive"}, {"Scale custom", "custom"}};
  for (const auto& [label, value] : rows) {
    TRadioMenu e;
    e.label = label;
    e.value = value;
    e.groupValue = groupValue;
    e.onChanged = onChanged;
    e.actionId = std::string("view_mode_") + value;
    e.closeOnActivate = e.value != "custom" || groupValue == "custom";
    out.push_back(std::move(e));
  }
  registerRadioMenuShortcuts(actions, out, {"view_mode_original", "view_mode_adaptive", "view_mode_custom"});
  return out;
}

// ---- keyboard modes ----

std::vector<TRadioMenu> keyboardModeEntries(const KeyboardModeFacts& f, const toolbar_core::Session& core,
                                            const std::string& current,
                                            std::function<void(const std::string&)> onChanged) {
  const auto supported = [&](const std::string& m) {
    return toolbar_core::read("sessionIsKeyboardModeSupported",
                              core.calls.sessionIsKeyboardModeSupported(core.sessionId, m));
  };
  std::optional<std::string> only;
  if (f.inputSource == "Input source 2") {
    if (supported("map")) {
      only = "map";
    } else if (supported("legacy")) {
      only = "legacy";
    }
  }
  std::vector<TRadioMenu> out;
  const std::pair<const char*, const char*> modes[] = {
      {"legacy", "Legacy mode"}, {"map", "Map mode"}, {"translate", "Translate mode"}};
  for (const auto& [mode, label] : modes) {
    if (only && *only != mode) continue;
    if (!supported(mode)) continue;
    if (f.waylandPeer && std::string(mode) != "map") continue;
    TRadioMenu e;
    e.label = label;
    if (std::string(mode) == "translate") e.suffix = " beta";
    e.value = mode;
    e.groupValue = current;
    if (!f.viewOnly) e.onChanged = onChanged;
    out.push_back(std::move(e));
  }
  return out;
}

// ---- display toggles ----

namespace {
bool allowed(const std::map<std::string, bool>& perms, const char* key) {
  auto it = perms.find(key);
  return it == perms.end() || it->second;
}
}  // namespace

std::vector<TToggleMenu> toolbarDisplayToggle(const DisplayToggleFacts& f, const DisplayToggleActions& a,
                                              const toolbar_core::Session& core, ShortcutActions* actions) {
  std::vector<TToggleMenu> out;
  const auto opt = [&](const char* name) { return toolbar_core::toggleOn(core.calls, core.sessionId, name); };
  const auto toggler = [&](const char* name) -> std::function<void(bool)> {
    return [core, check = a.checkQualityMonitor, n = std::string(name)](bool) {
      std::function<void(bool)> then;
      if (n == "show-quality-monitor" && check) then = [check](bool) { check(); };
      // The chroma is a codec choice: the peer renegotiates it only when asked.
      if (n == "i444") {
        then = [core](bool) {
          toolbar_core::fire("sessionChangePreferCodec", core.calls.sessionChangePreferCodec(core.sessionId));
        };
      }
      toolbar_core::toggleOption(core, n, std::move(then));
    };
  };
  const auto add = [&](const char* label, bool value, std::function<void(bool)> on, std::optional<std::string> id) {
    out.push_back({label, value, std::move(on), std::move(id)});
  };
  const bool v124 = versionCmp(f.version, "1.2.4") >= 0;
  add("Show quality monitor", opt("show-quality-monitor"), toggler("show-quality-monitor"), "toggle_quality_monitor");
  if (f.desktop && allowed(f.permissions, "audio")) {
    add("Mute", opt("disable-audio"), toggler("disable-audio"), "toggle_mute");
  }
  if (f.desktop && f.keyboard && allowed(f.permissions, "file") && v124 && f.localFileClipboard &&
      f.peerHasFileClipboard) {
    add("Enable file copy and paste", opt("enable-file-copy-paste"),
        f.viewOnly ? nullptr : toggler("enable-file-copy-paste"), "toggle_enable_file_copy_paste");
  }
  if (f.desktop && f.keyboard && allowed(f.permissions, "clipboard")) {
    add("Disable clipboard", f.viewOnly ? true : opt("disable-clipboard"),
        f.viewOnly ? nullptr : toggler("disable-clipboard"), "toggle_disable_clipboard");
  }
  if (f.desktop && f.keyboard && f.platform != "Android") {
    add("Lock after session end", opt("lock-after-session-end"),
        f.viewOnly ? nullptr : toggler("lock-after-session-end"), "toggle_lock_after_session_end");
  }
  if (f.multiUiSession && f.privacyAllowsDisplaySwitch && f.displayCount > 1 && f.showMonitorsToolbar) {
    add("Show displays as individual windows", f.displaysAsIndividualWindows,
        [core](bool v) {
          toolbar_core::fire("sessionSetDisplaysAsIndividualWindows",
                             core.calls.sessionSetDisplaysAsIndividualWindows(core.sessionId, v ? "Y" : "N"));
        },
        std::nullopt);
  }
  if (f.multiUiSession && f.localScreens > 1) {
    add("Use all my displays for the remote session", f.useAllMyDisplays,
        [core](bool v) {
          toolbar_core::fire("sessionSetUseAllMyDisplaysForTheRemoteSession",
                             core.calls.sessionSetUseAllMyDisplaysForTheRemoteSession(core.sessionId, v ? "Y" : "N"));
        },
        std::nullopt);
  }
  if (v124 && (f.codecFormat == "AV1" || f.codecFormat == "VP9")) {
    add("True color (4:4:4)", opt("i444"), toggler("i444"), "toggle_true_color");
  }
  registerToggleMenuShortcuts(actions, out,
                              {"toggle_quality_monitor", "toggle_mute", "toggle_enable_file_copy_paste",
                               "toggle_disable_clipboard", "toggle_lock_after_session_end", "toggle_true_color"});
  return out;
}

// ---- control actions ----

const std::vector<std::string>& controlActionIds() {
  static const std::vector<std::string> ids{"send_ctrl_alt_del", "restart_remote", "insert_lock",
                                            "toggle_block_input", "switch_sides", "refresh",
                                            "screenshot", "reset_canvas", "send_clipboard_keystrokes"};
  return ids;
}

std::vector<TTextMenu> toolbarControls(const ControlFacts& f, const ControlActions& a, ShortcutActions* actions) {
  std::vector<TTextMenu> out;
  const bool kb = allowed(f.permissions, "keyboard");
  const auto add = [&](std::string label, const std::function<void()>& on, std::optional<std::string> id = {}) {
    out.push_back({std::move(label), on, false, std::move(id), {}, {}});
  };
  if (f.desktop && kb && f.canElevate && !f.portableServiceRunning) add("Request Elevation", a.requestElevation);
  if (f.desktop && kb) {
    add("OS Password", a.osPassword);
    out.back().onTrailing = a.osPasswordEdit;
  }
  if (f.desktop && f.platform != "Android" && kb) {
    add("Send clipboard keystrokes", a.sendClipboardKeystrokes, "send_clipboard_keystrokes");
  }
  if (f.desktop && f.waylandPeer && f.waylandKeyboardAllowedOrSuppressed) {
    add("wayland-keyboard-input-reset-choice-tip", a.resetWaylandChoice);
  }
  if (f.desktop) {
    add("Transfer file", a.transferFile);
    add("View camera", a.viewCamera);
    add("Terminal", a.terminal);
    out.back().suffix = " (beta)";
    add("TCP tunneling", a.tcpTunneling);
    if (!f.accountsDisabled) add("Note", a.note);
    out.push_back({"", [] {}, true, std::nullopt, {}, {}});
  }
  if (f.desktop && !f.viewOnly && kb && (f.platform == "Linux" || f.sasEnabled)) {
    add("Insert Ctrl + Alt + Del", a.ctrlAltDel, "send_ctrl_alt_del");
  }
  if (f.desktop && allowed(f.permissions, "restart") &&
      (f.platform == "Linux" || f.platform == "Windows" || f.platform == "Mac OS")) {
    add("Restart remote device", a.restart, "restart_remote");
  }
  if (f.desktop && !f.viewOnly && kb) add("Insert Lock", a.lock, "insert_lock");
  if (f.desktop && kb && allowed(f.permissions, "block_input") && f.platform == "Windows") {
    add(f.blockInput ? "Unblock user input" : "Block user input", a.toggleBlockInput, "toggle_block_input");
  }
  if (f.desktop && kb && f.platform != "Android" && versionCmp(f.version, "1.2.0") >= 0 && f.sessionsToPeer == 1) {
    add("Switch Sides", a.switchSides, "switch_sides");
  }
  if (!f.version.empty()) add("Refresh", a.refresh, "refresh");
  if ((f.desktop || f.viewCamera) && f.screenshotSupported) {
    if (f.screenshotPending) {
      add("Taking screenshot", nullptr, "screenshot");
      out.back().suffix = " ...";
    } else {
      add("Take screenshot", a.screenshot, "screenshot");
    }
  }
  registerTextMenuShortcuts(actions, out, controlActionIds());
  return out;
}

std::string blockInputToggleOption(bool blocked) { return std::string(blocked ? "un" : "") + "block-input"; }

// ---- displays ----

std::optional<std::int64_t> MonitorCycle::next() const {
  if (total <= 1) return std::nullopt;
  const std::int64_t start = inRange() ? current : -1;
  return ((start + 1) % total + total) % total;
}

std::vector<std::int64_t> monitorButtonIndices(std::int64_t total, bool multiSession) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < total; ++i) out.push_back(i);
  if (multiSession && total > 1) out.push_back(-1);
  return out;
}

std::string monitorCycleTooltip(const MonitorCycle& c, const std::string& switchDisplay) {
  return switchDisplay + " (" + c.label() + "/" + std::to_string(c.total) + ")";
}

std::string monitorButtonTooltipKey(std::int64_t index, bool rowForm) {
  if (rowForm) return "";
  if (index == -1) return "All monitors";
  return "#{" + std::to_string(index + 1) + "} monitor";
}

MonitorPress monitorPress(std::int64_t index, std::int64_t current, bool multiSession, bool individualWindows) {
  if (index == current) return MonitorPress::nothing;
  return multiSession && individualWindows ? MonitorPress::newWindow : MonitorPress::sameTab;
}

int monitorMenuQuarterTurns(const std::string& edge) {
  if (edge == "right") return 3;
  if (edge == "left") return 1;
  return 0;
}

std::optional<Rect> globalDisplaysRect(const std::vector<Display>& displays) {
  return displaysBoundingRect(displays, true);
}

MiniatureLayout monitorMiniature(const std::vector<Display>& displays) {
  MiniatureLayout m;
  const auto r = globalDisplaysRect(displays);
  if (!r || r->height() <= 0) return m;
  constexpr double kHigh = 32;
  const double s = kHigh / r->height() * 0.75;
  const double margin = (kHigh - r->height() * s) * 0.5;
  for (const auto& d : displays) {
    const auto [w, h] = d.scaledSize();
    const double left = (d.x - r->left) * s + margin, top = (d.y - r->top) * s + margin;
    m.rects.push_back(Rect{left, top, left + w * s, top + h * s});
  }
  m.width = r->width() * s + 2 * margin;
  m.height = r->height() * s + 2 * margin;
  return m;
}

// ---- resolutions ----

namespace {
std::optional<std::int64_t> parseDigits(const std::string& t) {
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}
std::string sizeText(const Resolution& r) { return std::to_string(r.width) + "x" + std::to_string(r.height); }
bool isVirtual(const ResolutionFacts& f) {
  return f.display && f.display->originalWidth == 0 && f.display->originalHeight == 0;
}
}  // namespace

std::optional<Resolution> scaledSize(const ResolutionFacts& f) {
  if (!f.rect) return std::nullopt;
  const double s = f.scale > 1.0 ? f.scale : 1.0;
  return Resolution{static_cast<std::int64_t>(std::trunc(f.rect->width() / s)),
                    static_cast<std::int64_t>(std::trunc(f.rect->height() / s))};
}

std::optional<Resolution> bestFitResolution(const ResolutionFacts& f) {
  if (!f.local) return std::nullopt;
  if (isVirtual(f)) return f.local;
  for (const auto& r : f.supported) {
    if (r == *f.local) return r;
  }
  return std::nullopt;
}

std::optional<ResolutionMenu> resolutionMenu(const ResolutionFacts& f) {
  if (!f.keyboard || f.currentDisplay == -1) return std::nullopt;
  const bool virt = isVirtual(f);
  if (!virt && f.supported.size() < 2) return std::nullopt;
  ResolutionMenu m;
  const auto scaled = scaledSize(f);
  m.groupValue = f.remembered && *f.remembered == "custom" ? "custom" : sizeText(scaled.value_or(Resolution{0, 0}));
  const bool originalSet = f.display && f.display->originalWidth != -1 && f.display->originalHeight != -1;
  bool isOriginal = false;
  if (f.display) {
    const double s = f.display->scale > 1.0 ? f.display->scale : 1.0;
    isOriginal = f.display->width == std::llround(f.display->originalWidth * s) &&
                 f.display->height == std::llround(f.display->originalHeight * s);
  }
  m.showOriginal = originalSet && !isOriginal;
  if (f.display) {
    const Resolution orig{f.display->originalWidth, f.display->originalHeight};
    for (const auto& r : f.supported) {
      if (r == orig) m.original = orig;
    }
  }
  const auto best = bestFitResolution(f);
  const bool fitsLocal = !f.local || !best || (scaled && *best == *scaled);
  m.showFitLocal = !fitsLocal;
  m.fitLocal = f.local.value_or(Resolution{0, 0});
  m.showCustom = virt;
  m.divider = m.showOriginal || m.showFitLocal || virt;
  for (const auto& r : f.supported) m.supported.push_back(sizeText(r));
  return m;
}

std::optional<Resolution> resolutionRequest(const ResolutionFacts& f, const std::optional<std::string>& value,
                                            const std::string& customW, const std::string& customH) {
  if (f.currentDisplay == -1 || !value) return std::nullopt;
  std::optional<std::int64_t> w, h;
  if (*value == "custom") {
    w = parseDigits(customW);
    h = parseDigits(customH);
  } else {
    const auto x = value->find('x');
    if (x != std::string::npos && value->find('x', x + 1) == std::string::npos) {
      w = parseDigits(value->substr(0, x));
      h = parseDigits(value->substr(x + 1));
    }
  }
  if (!w || !h) return std::nullopt;
  const Resolution want{*w, *h};
  if (auto s = scaledSize(f); s && *s == want) return std::nullopt;
  return want;
}

}  // namespace app::models

namespace app::models {

std::vector<TTextMenu> tabMenuEntries(const TabMenuFacts& f, const TabMenuActions& a) {
  std::vector<TTextMenu> out;
  out.push_back({f.toolbarHidden ? "Show Toolbar" : "Hide Toolbar", a.switchHide, false, std::nullopt, {}, {}});
  if (f.tabCount > 1) out.push_back({"Move tab to new window", a.moveToNewWindow, false, std::nullopt, {}, {}});
  const bool desktopPeer = f.platform == "Linux" || f.platform == "Windows" || f.platform == "Mac OS";
  if (!f.camera && allowed(f.permissions, "restart") && desktopPeer) {
    out.push_back({"Restart remote device", a.restart, false, std::nullopt, {}, {}});
  }
  const bool keys = !f.camera && allowed(f.permissions, "keyboard") && !f.viewOnly;
  if (keys) out.push_back({"Insert Lock", a.lock, false, std::nullopt, {}, {}});
  if (keys && (f.platform == "Linux" || f.sasEnabled)) {
    out.push_back({"Insert Ctrl + Alt + Del", a.ctrlAltDel, false, std::nullopt, {}, {}});
  }
  out.push_back({"", nullptr, true, std::nullopt, {}, {}});
  out.push_back({"Copy Fingerprint", a.copyFingerprint, false, std::nullopt, {}, {}});
  out.push_back({"Close", a.close, false, std::nullopt, {}, {}});
  return out;
}

}  // namespace app::models

namespace app::models {

std::vector<TToggleMenu> toolbarKeyboardToggles(const KeyboardToggleFacts& f, const KeyboardToggleActions& a,
                                                const toolbar_core::Session& core, ShortcutActions* actions) {
  std::vector<TToggleMenu> out;
  const auto opt = [&](const char* n) { return toolbar_core::toggleOn(core.calls, core.sessionId, n); };
  const auto flip = [&](const char* n) -> std::function<void(bool)> {
    if (f.viewOnly) return nullptr;
    return [core, name = std::string(n)](bool) { toolbar_core::toggleOption(core, name); };
  };
  if (f.keyboard && f.platform == "Mac OS") {
    out.push_back({"Swap control-command key", opt("allow_swap_key"), flip("allow_swap_key"), "toggle_swap_ctrl_cmd"});
  }
  if (f.desktop && !f.localWayland && f.keyboard && !f.viewOnly && f.relativeMouseSupported) {
    out.push_back({"Relative mouse mode", f.relativeMouseMode,
                   [set = a.setRelativeMouseMode](bool v) {
                     if (set) set(v);
                   },
                   std::nullopt});
  }
  if (f.keyboard) {
    std::function<void(bool)> on;
    if (!f.viewOnly) {
      on = [core](bool v) {
        toolbar_core::fire("sessionSetReverseMouseWheel",
                           core.calls.sessionSetReverseMouseWheel(core.sessionId, v ? "Y" : "N"));
      };
    }
    out.push_back({"Reverse mouse wheel", (f.reverseWheel.empty() ? f.reverseWheelDefault : f.reverseWheel) == "Y",
                   std::move(on), std::nullopt});
    out.push_back({"swap-left-right-mouse", opt("swap-left-right-mouse"), flip("swap-left-right-mouse"),
                   "toggle_swap_left_right_mouse"});
  }
  registerToggleMenuShortcuts(actions, out, {"toggle_swap_ctrl_cmd", "toggle_swap_left_right_mouse"});
  return out;
}

}  // namespace app::models
