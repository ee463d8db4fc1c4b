#include "keyboard/grabbed_keys.h"

#include <cctype>

#include "keyboard/keyboard_context.h"
#include "keyboard/shortcuts.h"
#include "vexo_common/log.h"

namespace keyboard {

bool process_grabbed_key_event(KeyboardContext& kb, const std::string& mode, const LocalKeyEvent& ev) {
  if (auto match = kb.grabbed_matcher.get()) {
    if (match(ev, mode)) return true;
  } else if (shortcuts::match_grabbed_shortcut(kb, ev, mode)) {
    return true;
  }
  const jqb::KeyboardMode m = keyboard_mode_from_text(mode);
  if (is_held_modifier_press(ev)) return true;
  std::string platform = current_session_platform(kb);
  for (auto& ch : platform) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (auto& k : map_key_event(kb, std::move(platform), ev, m, std::nullopt)) send_to_current_session(kb, std::move(k));
  return false;
}

void release_pressed_keys(KeyboardContext& kb, const std::string& mode,
                          const std::map<PhysicalKey, LocalKeyEvent>& keys) {
  for (const auto& entry : keys) {
    // Named references, not a structured binding: the lambdas below capture
    // `key`, which clang before 16 refuses for a binding.
    const PhysicalKey& key = entry.first;
    const LocalKeyEvent& press = entry.second;
    if (current_session_platform(kb) == "Windows") {
      const auto view_fn = current_hook(kb, &CurrentSessionHooks::view);
      const auto view = view_fn ? view_fn() : std::nullopt;
      const bool suppressed = view && SUPPRESSED_MODIFIERS().with([&](auto& book) {
        auto it = book.find(*view);
        if (it == book.end() || !it->second.erase(key)) return false;
        if (it->second.empty()) book.erase(it);
        return true;
      });
      if (suppressed) {
        MODIFIER_STATE().with([&](ModifierState& m) {
          if (auto it = m.find(key); it != m.end()) it->second = false;
        });
        continue;
      }
    }
    LocalKeyEvent release = press;
    release.kind = LocalKeyEvent::Kind::Release;
    process_grabbed_key_event(kb, mode, release);
    if (key.code == Code::AltLeft || key.code == Code::AltRight) {
      // A lone Alt press and release at the peer would open its menu bar;
      // another tap of the key leaves the peer as it was.
      LocalKeyEvent again = press;
      again.kind = LocalKeyEvent::Kind::Press;
      process_grabbed_key_event(kb, mode, again);
      process_grabbed_key_event(kb, mode, release);
    }
  }
}

std::optional<LocalKeyEvent> on_grabbed_event(KeyboardContext& kb, const LocalKeyEvent& ev) {
  if (!ev.is_key()) return ev;
  if (ev.key.code == Code::Unknown) {
    NV_ERROR(LOG_TARGET, "Grabbed key has no name, raw keycode {}", ev.key.raw);
    return std::nullopt;
  }
  if (GRAB_ACTIVE().load()) {
    const bool is_alt = ev.key.code == Code::AltLeft || ev.key.code == Code::AltRight;
    const bool is_ctrl = ev.key.code == Code::ControlLeft || ev.key.code == Code::ControlRight;
    if (ev.is_release() && (is_alt || is_ctrl) && RELATIVE_MOUSE_EXIT_PENDING().exchange(false)) return std::nullopt;
    // The state before this event's own update.
    const ModifierFlags held = MODIFIER_STATE().held();
    const bool other = is_alt ? held.ctrl : is_ctrl && held.alt;
    if (other && RELATIVE_MOUSE_MODE_ON().load()) {
      auto takes = current_hook(kb, &CurrentSessionHooks::takes_exit_gesture);
      if (takes && takes()) {
        if (ev.is_press() && !RELATIVE_MOUSE_EXIT_PENDING().exchange(true)) {
          if (auto push = current_hook(kb, &CurrentSessionHooks::push_event)) push("exit_relative_mouse_mode");
        }
        return std::nullopt;
      }
    }
  }
  std::string mode = "legacy";
  if (auto f = current_hook(kb, &CurrentSessionHooks::keyboard_mode))
    if (auto m = f()) mode = *m;
  process_grabbed_key_event(kb, mode, ev);
  return std::nullopt;
}

}  // namespace keyboard
