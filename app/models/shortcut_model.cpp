#include "models/shortcut_model.h"

#include <algorithm>

#include "models/core_api.h"
#include "models/common/debug_print.h"
#include "models/toolbar_menus.h"

namespace app::models {

void ShortcutModel::registerAction(const std::string& id, Handler handler) {
  if (!alive_ || !alive_()) return;
  handlers_[id] = std::move(handler);
}

void ShortcutModel::registerRefresher(const std::string& id, Handler refresher) {
  if (!alive_ || !alive_()) return;
  refreshers_[id] = Entry{++nextSerial_, std::move(refresher)};
}

void ShortcutModel::clear() {
  handlers_.clear();
  refreshers_.clear();
}

Task<void> ShortcutModel::onTriggered(const std::string& id) {
  if (!alive_ || !alive_()) return Task<void>::ready({});
  return run(token_, this, id);
}

Task<void> ShortcutModel::run(std::weak_ptr<bool> token, ShortcutModel* self, std::string id) {
  try {
    if (auto it = self->refreshers_.find(id); it != self->refreshers_.end()) {
      const std::uint64_t serial = it->second.serial;
      auto refresher = it->second.fn;
      auto r = co_await refresher();
      if (token.expired()) co_return;
      if (!r.ok()) throw std::runtime_error(r.error());
      // The registry was cleared or the refresher replaced meanwhile: the
      // handler of the old state must not run.
      auto again = self->refreshers_.find(id);
      if (again == self->refreshers_.end() || again->second.serial != serial) co_return;
    }
    if (!self->alive_ || !self->alive_()) co_return;
    auto h = self->handlers_.find(id);
    if (h == self->handlers_.end()) {
      debugPrint("shortcut_triggered: no handler for " + id);
      co_return;
    }
    auto handler = h->second;
    auto r = co_await handler();
    if (!r.ok()) throw std::runtime_error(r.error());
  } catch (const std::exception& e) {
    debugPrint("shortcut_triggered: handler failed for " + id + ": " + e.what() + "\n" + currentStack());
  }
}

const ShortcutConfig& ShortcutModel::config(const std::string& optionText, bool active,
                                            const std::function<ShortcutPlatformCapabilities()>& caps) {
  if (!parsed_ || optionText != lastText_) {
    lastText_ = optionText;
    parsed_ = true;
    config_ = parseShortcutConfig(optionText);
    activeConfig_ = shortcutConfigForPlatform(config_, caps ? caps() : ShortcutPlatformCapabilities{});
  }
  return active ? activeConfig_ : config_;
}

const ShortcutConfig& ShortcutModel::config(CoreApi& calls, bool active) {
  auto text = calls.mainGetLocalOption(kShortcutOptionKey);
  return config(text.ok() ? text.value() : std::string(), active,
                [&calls] { return currentShortcutPlatformCapabilities(calls); });
}

void registerMenuShortcuts(ShortcutModel& model, const std::vector<MenuShortcut>& entries,
                           const std::vector<std::string>& allIds) {
  for (const auto& id : allIds) model.unregisterAction(id);
  for (const auto& e : entries) {
    if (!e.actionId) continue;
    if (!e.apply) {
      model.unregisterAction(*e.actionId);
      continue;
    }
    model.registerAction(*e.actionId, [apply = e.apply]() -> Task<void> {
      apply();
      return Task<void>::ready({});
    });
  }
}

std::optional<std::string> formatShortcutFor(const ShortcutConfig& config, const std::string& action,
                                             bool requireEnabled) {
  if (requireEnabled && (!config.enabled || config.passThrough)) return std::nullopt;
  for (const auto& b : config.bindings)
    if (b.action == action && !b.key.empty()) return shortcutComboText(b.mods, b.key);
  return std::nullopt;
}

std::optional<int> displayStepTarget(int current, int count, int step) {
  if (count <= 1) return std::nullopt;
  if (current == -1) return step < 0 ? count - 1 : 0;
  return ((current + step) % count + count) % count;
}

std::optional<int> tabStepTarget(int index, int count, int step) {
  if (count <= 1 || index < 0 || index >= count) return std::nullopt;
  return ((index + step) % count + count) % count;
}

bool keyboardModeShortcutAllowed(const std::string& mode, const KeyboardModeShortcutFacts& f) {
  if (!f.keyboardPerm || f.viewOnly || !f.supported) return false;
  if (f.waylandPeer && mode != "map") return false;
  if (f.inputSourceUi && mode != (f.coreSupportsMap ? "map" : "legacy")) return false;
  return true;
}

namespace {

bool privacyToggleAllowed(const std::string& key, const PrivacyShortcutFacts& f) {
  if (!f.desktop || f.viewOnly) return false;
  if (f.state.empty() && !(f.peerHasPrivacyMode && f.keyboardPerm)) return false;
  if (key == f.state) return true;  // turning it off
  return toolbarMenusAllowed(f.permissions, "privacy_mode");
}

}  // namespace

PrivacyShortcutStep privacyShortcutStep(const std::string& tipKey, const PrivacyShortcutFacts& f) {
  using K = PrivacyShortcutStep::Kind;
  PrivacyShortcutStep out;
  std::string key;
  if (!f.impls || f.impls->empty()) {
    // Only the first shortcut has the older peers' single implementation.
    if (tipKey != "privacy_mode_impl_mag_tip") return out;
    key = kPrivacyImplMag;
    out.sessionOption = true;
  } else {
    for (const auto& [k, tip] : *f.impls)
      if (tip == tipKey) {
        key = k;
        break;
      }
    if (key.empty()) return out;
  }
  if (!privacyToggleAllowed(key, f)) return out;
  out.key = key;
  out.on = key != f.state;
  out.kind = !out.on || privacyTurnOnAllowed(f, key) ? K::toggle : K::refuse;
  return out;
}

bool plugOutAllAllowed(const PlugOutAllFacts& f) {
  if (!f.desktop || !f.virtualDisplayMenu || f.privacyOn) return false;
  return f.iddImpl != "amyuni_idd" || f.amyuniCount != 0;
}

bool ToggleDebounce::accept(std::int64_t nowMs) {
  if (last_ && nowMs - *last_ < 150) return false;
  last_ = nowMs;
  return true;
}

}  // namespace app::models
