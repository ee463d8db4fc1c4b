// The session's shortcut actions: a registry from action ids to the code that
// performs them in this session, with optional refreshers that bring a
// handler's state up to date just before it runs (the toolbar rebuilds its
// menu state, which registers fresh handlers). Shortcuts fire in the core
// ("shortcut_triggered") or in the UI's own dispatcher; both end in
// `onTriggered`.
//
// Also here: the UI's reading of the local option "keyboard-shortcuts", the
// text of a bound combination, and the rules of the session-level actions
// that need no widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "models/common/task.h"
#include "models/local_shortcut_dispatcher.h"
#include "models/shortcut_settings.h"
#include "models/toolbar_menus.h"

namespace app::models {

class ShortcutModel {
 public:
  using Handler = std::function<Task<void>()>;
  // Whether the session still lives and is not closed.
  using Alive = std::function<bool()>;

  explicit ShortcutModel(Alive alive) : alive_(std::move(alive)) {}

  // Registering an id again replaces its handler; nothing after the close.
  void registerAction(const std::string& id, Handler handler);
  void registerRefresher(const std::string& id, Handler refresher);
  void unregisterAction(const std::string& id) { handlers_.erase(id); }
  void clear();
  bool has(const std::string& id) const { return handlers_.count(id) > 0; }

  // Runs the action: its refresher first (and only when that refresher is
  // still the registered one afterwards), then its handler. Errors are
  // logged; an unknown id logs "shortcut_triggered: no handler for <id>".
  Task<void> onTriggered(const std::string& id);

  // The stored configuration, parsed again only when its text changed; with
  // `active` the bindings this platform can bind (the platform is asked
  // only when the text changed; without `caps`, an X11 session's).
  const ShortcutConfig& config(const std::string& optionText, bool active = false,
                               const std::function<ShortcutPlatformCapabilities()>& caps = {});
  // The same, reading the option through the core on every call (once per
  // key press of a session).
  const ShortcutConfig& config(CoreApi& calls, bool active = false);

 private:
  struct Entry {
    std::uint64_t serial = 0;
    Handler fn;
  };
  static Task<void> run(std::weak_ptr<bool> token, ShortcutModel* self, std::string id);

  Alive alive_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Entry> refreshers_;
  std::uint64_t nextSerial_ = 0;
  std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
  std::string lastText_;
  bool parsed_ = false;
  ShortcutConfig config_;
  ShortcutConfig activeConfig_;
};

// A menu entry that is also a shortcut action: `apply` does what choosing
// the entry does (a radio entry sets its own value, a checkbox entry the
// negated one); none when the entry cannot be changed.
struct MenuShortcut {
  std::optional<std::string> actionId;
  std::function<void()> apply;
};
// Re-registers a menu group's actions on every build: every id of `allIds`
// is removed first, so an action of an entry not built now is gone, then
// each entry with an id registers its `apply` (or stays removed without).
void registerMenuShortcuts(ShortcutModel& model, const std::vector<MenuShortcut>& entries,
                           const std::vector<std::string>& allIds);

// "Ctrl+Alt+Shift+Right" style text of the binding of `action`; none when
// shortcuts are off, passed through (with `requireEnabled`) or unbound.
std::optional<std::string> formatShortcutFor(const ShortcutConfig& config, const std::string& action,
                                             bool requireEnabled = true);

// ---- rules of the session actions ------------------------------------------------------------

// The display a step (+1 or -1) switches to; none when nothing switches
// (one display or fewer). `current` -1 means all displays are shown.
std::optional<int> displayStepTarget(int current, int count, int step);
// The tab index a step selects; none with one tab or when this tab is absent.
std::optional<int> tabStepTarget(int index, int count, int step);

struct KeyboardModeShortcutFacts {
  bool keyboardPerm = true;
  bool viewOnly = false;
  bool supported = true;       // the core supports the mode for this peer
  bool waylandPeer = false;
  bool inputSourceUi = false;  // "Input source 2"
  bool coreSupportsMap = true;
};
// Whether the keyboard-mode shortcut may set `mode` ("map", "translate",
// "legacy").
bool keyboardModeShortcutAllowed(const std::string& mode, const KeyboardModeShortcutFacts& f);

// What the two privacy-mode shortcuts know of the session: what the
// toolbar's privacy menu knows (`impls` hold the tip keys), and more.
struct PrivacyShortcutFacts : PrivacyFacts {
  bool desktop = true;  // a plain remote-desktop connection
  bool keyboardPerm = true;
  bool peerHasPrivacyMode = false;  // the peer announces the feature
};
// What a privacy-mode shortcut does: nothing, toggles `key` (`on`: whether
// it turns it on; `sessionOption`: through the session option
// "privacy-mode", for a peer that lists no implementations), or refuses
// with "Please switch to Display 1 first".
struct PrivacyShortcutStep {
  enum class Kind { nothing, toggle, refuse } kind = Kind::nothing;
  std::string key;
  bool on = false;
  bool sessionOption = false;
};
// `tipKey`: "privacy_mode_impl_mag_tip" for the first shortcut,
// "privacy_mode_impl_virtual_display_tip" for the second.
PrivacyShortcutStep privacyShortcutStep(const std::string& tipKey, const PrivacyShortcutFacts& f);

// Whether "plug_out_all_virtual_displays" removes the peer's virtual
// displays now.
struct PlugOutAllFacts {
  bool desktop = true;
  bool virtualDisplayMenu = false;  // the toolbar shows the menu
  bool privacyOn = false;
  std::string iddImpl;
  std::int64_t amyuniCount = 0;
};
bool plugOutAllAllowed(const PlugOutAllFacts& f);

// A toggle accepted at most once per 150 ms.
class ToggleDebounce {
 public:
  bool accept(std::int64_t nowMs);
  void reset() { last_.reset(); }

 private:
  std::optional<std::int64_t> last_;
};

}  // namespace app::models
