// Session shortcuts that the UI matches itself: keys forwarded by name
// ("legacy" and "translate" with the UI delivering keys) and every key of a
// view-only session. (In "map" mode and with the core's own keyboard grab the
// core matches them and reports "shortcut_triggered".)
//
// Per physical key the dispatcher decides whether an event fires a shortcut,
// is swallowed because its key already fired one, or goes on to the peer.
// Before an action runs, the modifiers and keys already pressed at the peer
// are released there; some actions wait for their key to come up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/common/task.h"

namespace app::models {

// A physical key: its USB HID usage (page << 16 | id).
using PhysicalKeyId = std::uint32_t;

// The eight modifier keys (usages 0x700E0 to 0x700E7).
bool isModifierUsage(PhysicalKeyId key);
// "a".."z", "digit0".."digit9", "enter" (also keypad Enter), "backspace",
// "tab", "space", "f1".."f12", "insert", "home", "page_up", "delete", "end",
// "page_down", "arrow_*"; none for every other key.
std::optional<std::string> canonicalKeyName(PhysicalKeyId key);

namespace usage {
inline constexpr PhysicalKeyId controlLeft = 0x700E0, shiftLeft = 0x700E1, altLeft = 0x700E2, metaLeft = 0x700E3;
inline constexpr PhysicalKeyId controlRight = 0x700E4, shiftRight = 0x700E5, altRight = 0x700E6,
                               metaRight = 0x700E7;
}  // namespace usage

// The shortcut configuration as the UI reads it from the local option
// "keyboard-shortcuts".
struct ShortcutBinding {
  std::string action;
  std::string key;
  std::vector<std::string> mods;
};
struct ShortcutConfig {
  bool enabled = false;
  bool passThrough = false;
  std::vector<ShortcutBinding> bindings;
};
// The action bound to `key` with these modifiers held (Meta plays no part;
// "ctrl" in a binding never matches: Control is "primary"); none for a camera
// session.
std::optional<std::string> matchShortcut(const ShortcutConfig& config, PhysicalKeyId key, bool alt, bool control,
                                         bool shift, bool isCamera = false);

// Actions that run when their key comes up, and those that first release the
// keys forwarded to the peer.
bool isKeyUpAction(const std::string& action);
bool releasesForwardedKeys(const std::string& action);

class LocalShortcutDispatcher : public std::enable_shared_from_this<LocalShortcutDispatcher> {
 public:
  using Trigger = std::function<void(const std::string&)>;
  using Match = std::function<std::optional<std::string>()>;
  using Release = std::function<Task<void>()>;

  static std::shared_ptr<LocalShortcutDispatcher> create(Trigger trigger);

  enum class Phase { down, repeat, up };
  // True when the event must not go on to the peer. The raw path may release
  // the modifiers held at the peer before an action.
  bool tryDispatchRaw(PhysicalKeyId key, Phase phase, const Match& match, const Release& releaseModifiers,
                      bool viewOnly);
  bool tryDispatch(PhysicalKeyId key, Phase phase, const Match& match, bool viewOnly);

  // A key sent down to the peer by name (modifiers are not kept); its
  // release function sends the key-up.
  void recordForwardedKey(PhysicalKeyId key, bool down, Release release);
  // The held-back modifiers to press at the peer before this key: keys no
  // longer pressed are dropped; an ordinary key's down takes the rest.
  std::set<PhysicalKeyId> takeModifiersToRestore(PhysicalKeyId key, bool down, const std::set<PhysicalKeyId>& pressed);
  // After view-only: true when a shortcut fired in it (cleared now); the
  // modifiers still pressed, but not `key`, are held back.
  bool resumeModifiersAfterViewOnly(PhysicalKeyId key, const std::set<PhysicalKeyId>& pressed);
  // Forgets this dispatcher's pending work; an action waiting on a release
  // is dropped. Keys that fired stay swallowed until they come up.
  void clear();
  // The view gave the keyboard away (another control took it): the keys
  // down since their press fired a shortcut may come up there, where no
  // view sees it, so they are no longer swallowed and their next press
  // fires again. A key whose action waits for its release still waits.
  static void forgetFiredPresses();

  std::size_t forwardedCount() const { return forwarded_.size(); }
  // The tables shared by the dispatchers of one window (tests).
  static void resetShared();

 private:
  explicit LocalShortcutDispatcher(Trigger trigger) : trigger_(std::move(trigger)) {}
  bool dispatch(PhysicalKeyId key, bool down, bool up, const Match& match, const Release& releaseModifiers,
                bool viewOnly);
  static Task<void> runTrigger(std::weak_ptr<LocalShortcutDispatcher> self, std::optional<std::string> action,
                               Release before);

  Trigger trigger_;
  std::set<PhysicalKeyId> heldBack_;
  std::map<PhysicalKeyId, Release> forwarded_;
  bool viewOnlyFired_ = false;
  std::uint64_t generation_ = 0;
};

// Whether a Control tap must bracket the release of modifiers at a Windows
// peer: Alt or the peer's Windows key is pressed and neither the peer's
// Control key nor Shift is.
bool needsShortcutMenuGuard(const std::string& peerPlatform, const std::set<PhysicalKeyId>& pressed, bool swap);

}  // namespace app::models
