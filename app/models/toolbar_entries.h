// The entries of the session toolbar's menus, built from what the session
// knows at the moment of building: the control actions, the view styles,
// the keyboard modes, the display toggles, the monitor switch and the
// resolutions. Building a list also re-registers the list's shortcut
// actions: an entry shown with a handler is registered under its action id,
// every other id of the list's group is removed, so a shortcut always acts as
// the menu would at that moment (a toggle flips the value read then).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/model_records.h"
#include "models/toolbar_core.h"

namespace app::models {

// Where a session's shortcut actions are kept.
class ShortcutActions {
 public:
  virtual ~ShortcutActions() = default;
  virtual void registerAction(const std::string& id, std::function<void()> action) = 0;
  virtual void removeAction(const std::string& id) = 0;
};

// A plain table of actions (the session's until the shortcut model takes
// them over).
class ShortcutActionMap : public ShortcutActions {
 public:
  void registerAction(const std::string& id, std::function<void()> action) override { map_[id] = std::move(action); }
  void removeAction(const std::string& id) override { map_.erase(id); }
  bool has(const std::string& id) const { return map_.count(id) != 0; }
  // Runs the action of `id`; false when there is none.
  bool trigger(const std::string& id);
  void clear() { map_.clear(); }

 private:
  std::map<std::string, std::function<void()>> map_;
};

struct TToggleMenu {
  std::string label;
  bool value = false;
  std::function<void(bool)> onChanged;  // none: shown disabled
  std::optional<std::string> actionId;
};

struct TRadioMenu {
  std::string label;   // a translation key
  std::string suffix;  // shown untranslated after the label (" beta")
  std::string value;
  std::string groupValue;
  std::function<void(const std::string&)> onChanged;  // none: shown disabled
  std::optional<std::string> actionId;
  bool closeOnActivate = true;
};

struct TTextMenu {
  std::string label;                // a translation key
  std::function<void()> onPressed;  // none: shown disabled
  bool divider = false;
  std::optional<std::string> actionId;
  std::string suffix;                // shown untranslated after the label
  std::function<void()> onTrailing;  // a pencil button at the row's end
};

// Registration rules shared by the builders (`actions` may be null).
void registerToggleMenuShortcuts(ShortcutActions* actions, const std::vector<TToggleMenu>& entries,
                                 const std::vector<std::string>& ids);
void registerRadioMenuShortcuts(ShortcutActions* actions, const std::vector<TRadioMenu>& entries,
                                const std::vector<std::string>& ids);
void registerTextMenuShortcuts(ShortcutActions* actions, const std::vector<TTextMenu>& entries,
                               const std::vector<std::string>& ids);

// ---- view style ----

// "Scale original", "Scale adaptive", "Scale custom"; "custom" keeps the menu
// open while it is not the group value.
std::vector<TRadioMenu> toolbarViewStyle(const std::string& groupValue,
                                         std::function<void(const std::string&)> onChanged,
                                         ShortcutActions* actions);

// ---- keyboard modes ----

struct KeyboardModeFacts {
  std::string inputSource;  // "Input source 1" / "Input source 2"
  bool waylandPeer = false;
  bool viewOnly = false;
};
// "legacy", "map", "translate" as the session may use them: the core says
// which modes it supports for the session (unreadable: not supported).
std::vector<TRadioMenu> keyboardModeEntries(const KeyboardModeFacts& f, const toolbar_core::Session& core,
                                            const std::string& current,
                                            std::function<void(const std::string&)> onChanged);

// ---- display toggles ----

struct DisplayToggleFacts {
  bool desktop = true;
  bool keyboard = true;
  bool viewOnly = false;
  std::map<std::string, bool> permissions;
  std::string platform;
  std::string version;
  bool localFileClipboard = false;
  bool peerHasFileClipboard = false;
  std::string codecFormat;  // as the quality monitor reports it
  bool multiUiSession = false;
  bool privacyAllowsDisplaySwitch = true;
  std::size_t displayCount = 1;
  bool showMonitorsToolbar = false;  // user default "show_monitors_toolbar" is "Y"
  bool displaysAsIndividualWindows = false;
  std::size_t localScreens = 1;
  bool useAllMyDisplays = false;
};
// The window's part: once the core flipped "show-quality-monitor", the
// quality monitor shows or goes with it.
struct DisplayToggleActions {
  std::function<void()> checkQualityMonitor;
};
// Each entry's option is read from and flipped in the core, as are "displays
// as individual windows" and "use all my displays for the remote session".
std::vector<TToggleMenu> toolbarDisplayToggle(const DisplayToggleFacts& f, const DisplayToggleActions& a,
                                              const toolbar_core::Session& core, ShortcutActions* actions);

// ---- control actions ----

struct ControlFacts {
  bool desktop = true;     // a remote-desktop session
  bool viewCamera = false;  // a camera session
  std::string platform;
  std::string version;
  bool sasEnabled = false;
  std::map<std::string, bool> permissions;
  bool viewOnly = false;
  bool canElevate = false;
  bool portableServiceRunning = false;
  bool waylandPeer = false;
  bool waylandKeyboardAllowedOrSuppressed = false;
  bool accountsDisabled = false;
  std::uint64_t sessionsToPeer = 1;
  bool screenshotSupported = false;
  bool screenshotPending = false;
  bool blockInput = false;
};
struct ControlActions {
  std::function<void()> requestElevation, osPassword, osPasswordEdit, sendClipboardKeystrokes, resetWaylandChoice,
      transferFile, viewCamera, terminal, tcpTunneling, note, ctrlAltDel, restart, lock, toggleBlockInput, switchSides,
      refresh, screenshot;
};
// The nine ids the control list owns.
const std::vector<std::string>& controlActionIds();
std::vector<TTextMenu> toolbarControls(const ControlFacts& f, const ControlActions& a, ShortcutActions* actions);


// The session's "block-input" toggle to send for the current state
// ("unblock-input" while input is blocked).
std::string blockInputToggleOption(bool blocked);

// ---- displays ----

// The "next display" button: label "1".."n" or "*" for all displays.
struct MonitorCycle {
  std::int64_t total = 0;
  std::int64_t current = 0;  // -1: all displays
  bool inRange() const { return current >= 0 && current < total; }
  std::string label() const { return inRange() ? std::to_string(current + 1) : "*"; }
  // The display to go to; none with fewer than two.
  std::optional<std::int64_t> next() const;
};
// The monitor buttons: each display, then -1 (all) with multi-session
// support and more than one display.
std::vector<std::int64_t> monitorButtonIndices(std::int64_t total, bool multiSession);
// "Switch display (2/3)", from the translated "Switch display".
std::string monitorCycleTooltip(const MonitorCycle& c, const std::string& switchDisplay);
// A monitor button's tooltip key: none in the row form, "All monitors" for
// -1, else "#{2} monitor" (the number in the key's placeholder).
std::string monitorButtonTooltipKey(std::int64_t index, bool rowForm);
// What pressing a monitor button (or the next-display step) does.
enum class MonitorPress { nothing, sameTab, newWindow };
MonitorPress monitorPress(std::int64_t index, std::int64_t current, bool multiSession, bool individualWindows);
// Quarter turns (clockwise) of the monitor picker on a toolbar edge.
int monitorMenuQuarterTurns(const std::string& edge);

// The bounding box of the peer's displays, each side divided by the
// display's scale when above 1; none without displays.
std::optional<Rect> globalDisplaysRect(const std::vector<Display>& displays);
// The layout miniature, 32 high: each display's rectangle in order.
struct MiniatureLayout {
  double width = 0, height = 0;
  std::vector<Rect> rects;  // left, top, right, bottom in the miniature
};
MiniatureLayout monitorMiniature(const std::vector<Display>& displays);

// ---- resolutions ----

struct ResolutionFacts {
  bool keyboard = true;
  std::int64_t currentDisplay = 0;  // -1: all displays
  std::optional<Display> display;  // the current display's entry
  std::optional<Rect> rect;        // the current display rectangle (unscaled)
  double scale = 1.0;              // the display's scale when above 1, else 1
  std::vector<Resolution> supported;
  std::optional<Resolution> local;
  std::optional<std::string> remembered;  // the last choice for peer and display
};
struct ResolutionMenu {
  std::string groupValue;
  std::optional<Resolution> original;  // with the original entry
  bool showOriginal = false;
  Resolution fitLocal;  // what the fit-local entry names
  bool showFitLocal = false;
  bool showCustom = false;  // a virtual display
  bool divider = false;
  std::vector<std::string> supported;  // "1920x1080", ...
};
// None when the submenu is not offered.
std::optional<ResolutionMenu> resolutionMenu(const ResolutionFacts& f);
std::optional<Resolution> scaledSize(const ResolutionFacts& f);
std::optional<Resolution> bestFitResolution(const ResolutionFacts& f);
// The size a choice asks the peer for: none for no choice, a text that does
// not parse, or the size the display has now. `customW`/`customH` are the
// custom fields.
std::optional<Resolution> resolutionRequest(const ResolutionFacts& f, const std::optional<std::string>& value,
                                            const std::string& customW, const std::string& customH);

}  // namespace app::models

namespace app::models {

// ---- the session tab's right-click menu ----

struct TabMenuFacts {
  bool toolbarHidden = false;
  std::string platform;
  bool sasEnabled = false;
  std::map<std::string, bool> permissions;
  bool viewOnly = false;
  int tabCount = 1;
  bool camera = false;  // the camera window: no restart, lock or Ctrl+Alt+Del
};
struct TabMenuActions {
  std::function<void()> switchHide, moveToNewWindow, restart, lock, ctrlAltDel, copyFingerprint, close;
};
// "Hide Toolbar"/"Show Toolbar", "Move tab to new window" (several tabs),
// "Restart remote device" (allowed, on a desktop platform), "Insert Lock",
// "Insert Ctrl + Alt + Del", a divider, "Copy Fingerprint", "Close".
std::vector<TTextMenu> tabMenuEntries(const TabMenuFacts& f, const TabMenuActions& a);

}  // namespace app::models

namespace app::models {

// ---- keyboard toggles ----

struct KeyboardToggleFacts {
  bool keyboard = true;
  bool viewOnly = false;
  std::string platform;
  // "Relative mouse mode": a remote-desktop session on a local X11 desktop
  // whose input model supports it.
  bool desktop = true;
  bool localWayland = false;
  bool relativeMouseSupported = false;
  bool relativeMouseMode = false;
  // "Reverse mouse wheel": the session's value ("Y", "N" or empty) and the
  // user default used while it is empty.
  std::string reverseWheel;
  std::string reverseWheelDefault;
};
// The window's part: its input model's relative mouse mode.
struct KeyboardToggleActions {
  // Answers false when the input model refused the switch.
  std::function<bool(bool)> setRelativeMouseMode;
};
// "Swap control-command key" (Mac peers), "Relative mouse mode", "Reverse
// mouse wheel" and "swap-left-right-mouse"; disabled while view-only. The
// options are read from the core, and they and the reverse wheel ("Y" or
// "N") are set there.
std::vector<TToggleMenu> toolbarKeyboardToggles(const KeyboardToggleFacts& f, const KeyboardToggleActions& a,
                                                const toolbar_core::Session& core, ShortcutActions* actions);

}  // namespace app::models
