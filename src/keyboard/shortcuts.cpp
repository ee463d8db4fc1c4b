#include "keyboard/shortcuts.h"

#include <nlohmann/json.hpp>

#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace keyboard {

std::atomic<bool>& CORE_KEY_HOOK_ACTIVE() {
  static std::atomic<bool> v{false};
  return v;
}

namespace shortcuts {

vexo_common::Locked<std::vector<Binding>>& CACHE() {
  static vexo_common::Locked<std::vector<Binding>> v;
  return v;
}

vexo_common::Locked<std::map<ViewId, std::set<std::string>>>& HELD_CHORDS() {
  static vexo_common::Locked<std::map<ViewId, std::set<std::string>>> v;
  return v;
}

vexo_common::Locked<std::set<std::string>>& FIRED_ACTIONS() {
  static vexo_common::Locked<std::set<std::string>> v;
  return v;
}

void reload_keyboard_shortcuts() {
  const std::string text = vexo_common::config::LocalConfig::get_option("keyboard-shortcuts");
  std::vector<Binding> bindings;
  if (!text.empty()) {
    try {
      const auto j = nlohmann::json::parse(text);
      if (!j.is_array()) throw std::runtime_error("not an array");
      for (const auto& b : j) {
        Binding x;
        x.action = b.at("action").get<std::string>();
        x.mods = b.at("mods").get<std::vector<std::string>>();
        x.key = b.at("key").get<std::string>();
        bindings.push_back(std::move(x));
      }
    } catch (const std::exception& e) {
      NV_WARN("libnorvalis::keyboard::shortcuts", "Failed to parse keyboard shortcut config: {}", e.what());
      bindings.clear();
    }
  }
  CACHE().set(std::move(bindings));
}

void remove_session(const ViewId& view) {
  HELD_CHORDS().with([&](auto& m) { m.erase(view); });
}

}  // namespace shortcuts
}  // namespace keyboard
