#include "models/local_shortcut_dispatcher.h"

#include <algorithm>
#include <array>


#include "models/common/debug_print.h"

namespace app::models {

bool isModifierUsage(PhysicalKeyId key) { return key >= 0x700E0 && key <= 0x700E7; }

std::optional<std::string> canonicalKeyName(PhysicalKeyId key) {
  if ((key >> 16) != 0x7) return std::nullopt;
  const std::uint32_t id = key & 0xFFFF;
  if (id >= 0x04 && id <= 0x1D) return std::string(1, static_cast<char>('a' + (id - 0x04)));
  if (id >= 0x1E && id <= 0x26) return "digit" + std::to_string(id - 0x1E + 1);
  if (id >= 0x3A && id <= 0x45) return "f" + std::to_string(id - 0x3A + 1);
  switch (id) {
    case 0x27: return "digit0";
    case 0x28: case 0x58: return "enter";
    case 0x2A: return "backspace";
    case 0x2B: return "tab";
    case 0x2C: return "space";
    case 0x49: return "insert";
    case 0x4A: return "home";
    case 0x4B: return "page_up";
    case 0x4C: return "delete";
    case 0x4D: return "end";
    case 0x4E: return "page_down";
    case 0x4F: return "arrow_right";
    case 0x50: return "arrow_left";
    case 0x51: return "arrow_down";
    case 0x52: return "arrow_up";
    default: return std::nullopt;
  }
}

std::optional<std::string> matchShortcut(const ShortcutConfig& config, PhysicalKeyId key, bool alt, bool control,
                                         bool shift, bool isCamera) {
  if (isCamera) return std::nullopt;
  const auto name = canonicalKeyName(key);
  if (!name || !config.enabled || config.passThrough) return std::nullopt;
  std::vector<std::string> pressed;
  if (control) pressed.push_back("primary");
  if (alt) pressed.push_back("alt");
  if (shift) pressed.push_back("shift");
  static const std::array<std::string, 4> kOrder = {"primary", "ctrl", "alt", "shift"};
  for (const auto& b : config.bindings) {
    if (b.action.empty() || b.key != *name) continue;
    std::vector<std::string> mods;
    for (const auto& m : kOrder)
      if (std::find(b.mods.begin(), b.mods.end(), m) != b.mods.end()) mods.push_back(m);
    if (!mods.empty() && mods == pressed) return b.action;
  }
  return std::nullopt;
}

bool isKeyUpAction(const std::string& action) {
  static const std::set<std::string> k = {"close_tab",   "switch_tab_next", "switch_tab_prev",          "restart_remote",
                                          "switch_sides", "toggle_chat",    "send_clipboard_keystrokes"};
  return k.count(action) > 0;
}

bool releasesForwardedKeys(const std::string& action) {
  static const std::set<std::string> k = {"toggle_view_only", "toggle_show_my_cursor", "keyboard_mode_map",
                                          "keyboard_mode_translate", "keyboard_mode_legacy"};
  return k.count(action) > 0 || isKeyUpAction(action);
}

bool needsShortcutMenuGuard(const std::string& peerPlatform, const std::set<PhysicalKeyId>& pressed, bool swap) {
  if (peerPlatform != "Windows") return false;
  auto any = [&](std::initializer_list<PhysicalKeyId> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](PhysicalKeyId k) { return pressed.count(k) > 0; });
  };
  const bool winKey = swap ? any({usage::controlLeft, usage::controlRight}) : any({usage::metaLeft, usage::metaRight});
  const bool ctrlKey = swap ? any({usage::metaLeft, usage::metaRight}) : any({usage::controlLeft, usage::controlRight});
  return (any({usage::altLeft, usage::altRight}) || winKey) && !ctrlKey &&
         !any({usage::shiftLeft, usage::shiftRight});
}

// ---- the dispatcher -----------------------------------------------------------------------

namespace {

struct KeyUpAction {
  std::weak_ptr<LocalShortcutDispatcher> owner;
  std::string action;
};
struct PendingRelease {
  std::weak_ptr<LocalShortcutDispatcher> owner;
  Task<void> done;
};
struct Shared {
  std::set<PhysicalKeyId> firedKeys;
  std::map<PhysicalKeyId, KeyUpAction> keyUpActions;
  std::map<PhysicalKeyId, PendingRelease> clipboardModifierReleases;
};
// Shared by the dispatchers of every session view of the window (the UI
// runs on one thread).
Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

std::shared_ptr<LocalShortcutDispatcher> LocalShortcutDispatcher::create(Trigger trigger) {
  return std::shared_ptr<LocalShortcutDispatcher>(new LocalShortcutDispatcher(std::move(trigger)));
}

void LocalShortcutDispatcher::resetShared() { shared() = Shared{}; }

bool LocalShortcutDispatcher::tryDispatchRaw(PhysicalKeyId key, Phase phase, const Match& match,
                                             const Release& releaseModifiers, bool viewOnly) {
  return dispatch(key, phase == Phase::down, phase == Phase::up, match, releaseModifiers, viewOnly);
}

bool LocalShortcutDispatcher::tryDispatch(PhysicalKeyId key, Phase phase, const Match& match, bool viewOnly) {
  return dispatch(key, phase == Phase::down, phase == Phase::up, match, nullptr, viewOnly);
}

bool LocalShortcutDispatcher::dispatch(PhysicalKeyId key, bool down, bool up, const Match& match,
                                       const Release& releaseModifiers, bool viewOnly) {
  auto& s = shared();
  if (up) {
    if (!s.firedKeys.erase(key)) return false;
    std::optional<KeyUpAction> action;
    if (auto it = s.keyUpActions.find(key); it != s.keyUpActions.end()) {
      action = std::move(it->second);
      s.keyUpActions.erase(it);
    }
    std::optional<PendingRelease> pending;
    if (auto it = s.clipboardModifierReleases.find(key); it != s.clipboardModifierReleases.end()) {
      pending = std::move(it->second);
      s.clipboardModifierReleases.erase(it);
    }
    if (action) {
      Release before;
      if (pending) before = [done = pending->done]() -> Task<void> { return done; };
      runTrigger(action->owner, action->action, before).detachLogged();
    }
    return true;
  }
  if (s.firedKeys.count(key)) return true;
  if (!down || !match) return false;
  const auto action = match();
  if (!action) return false;
  s.firedKeys.insert(key);
  if (viewOnly) viewOnlyFired_ = true;
  const bool keyUp = isKeyUpAction(*action);
  if (keyUp)
    s.keyUpActions[key] = KeyUpAction{weak_from_this(), *action};
  else
    s.keyUpActions.erase(key);
  if (*action == "send_clipboard_keystrokes" && releaseModifiers) {
    Task<void> done = releaseModifiers();
    s.clipboardModifierReleases[key] = PendingRelease{weak_from_this(), done};
    runTrigger(weak_from_this(), std::nullopt, [done]() -> Task<void> { return done; }).detachLogged();
  } else if (keyUp) {
    runTrigger(weak_from_this(), std::nullopt, releaseModifiers).detachLogged();
  } else {
    runTrigger(weak_from_this(), *action, releaseModifiers).detachLogged();
  }
  return true;
}

Task<void> LocalShortcutDispatcher::runTrigger(std::weak_ptr<LocalShortcutDispatcher> weak,
                                               std::optional<std::string> action, Release before) {
  auto self = weak.lock();
  if (!self) co_return;
  const std::uint64_t generation = self->generation_;
  self.reset();
  auto fail = [&](const std::string& error) {
    debugPrint("Local shortcut failed for " + action.value_or("null") + ": " + error + "\n" + currentStack());
  };
  try {
    if (before) {
      auto r = co_await before();
      if (!r.ok()) {
        fail(r.error());
        co_return;
      }
    }
    self = weak.lock();
    if (!self || !action || self->generation_ != generation) co_return;
    if (releasesForwardedKeys(*action) && !self->forwarded_.empty()) {
      auto releases = std::exchange(self->forwarded_, {});
      std::vector<Task<void>> started;
      for (auto& [key, release] : releases)
        if (release) started.push_back(release());
      self.reset();
      for (auto& t : started) {
        auto r = co_await t;
        if (!r.ok()) {
          fail(r.error());
          co_return;
        }
      }
      self = weak.lock();
      if (!self) co_return;
    }
    if (self->generation_ != generation) co_return;
    if (self->trigger_) self->trigger_(*action);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void LocalShortcutDispatcher::recordForwardedKey(PhysicalKeyId key, bool down, Release release) {
  if (isModifierUsage(key)) return;
  if (down)
    forwarded_.try_emplace(key, std::move(release));
  else
    forwarded_.erase(key);
}

std::set<PhysicalKeyId> LocalShortcutDispatcher::takeModifiersToRestore(PhysicalKeyId key, bool down,
                                                                        const std::set<PhysicalKeyId>& pressed) {
  std::erase_if(heldBack_, [&](PhysicalKeyId k) { return pressed.count(k) == 0; });
  if (!down || isModifierUsage(key)) return {};
  return std::exchange(heldBack_, {});
}

bool LocalShortcutDispatcher::resumeModifiersAfterViewOnly(PhysicalKeyId key, const std::set<PhysicalKeyId>& pressed) {
  if (!viewOnlyFired_) return false;
  viewOnlyFired_ = false;
  for (PhysicalKeyId k : pressed)
    if (k != key && isModifierUsage(k)) heldBack_.insert(k);
  return true;
}

void LocalShortcutDispatcher::forgetFiredPresses() {
  auto& s = shared();
  std::erase_if(s.firedKeys, [&](PhysicalKeyId k) { return !s.keyUpActions.count(k); });
}

void LocalShortcutDispatcher::clear() {
  auto& s = shared();
  auto mine = [&](const auto& kv) {
    auto owner = kv.second.owner.lock();
    return !owner || owner.get() == this;
  };
  std::erase_if(s.keyUpActions, mine);
  std::erase_if(s.clipboardModifierReleases, mine);
  heldBack_.clear();
  forwarded_.clear();
  viewOnlyFired_ = false;
  ++generation_;
}

}  // namespace app::models
