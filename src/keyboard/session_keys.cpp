#include "keyboard/session_keys.h"

#include <cctype>

#include "vexo_common/locked.h"

namespace keyboard {

namespace {

vexo_common::HookSlot<ShortcutMatcher>& matcher_hook() {
  static vexo_common::HookSlot<ShortcutMatcher> h;
  return h;
}

}  // namespace

void set_shortcut_matcher(ShortcutMatcher matcher) { matcher_hook().set(std::move(matcher)); }

void process_key_event(const std::string& mode, const LocalKeyEvent& ev, std::int32_t lock_modes,
                       const client::Session& session) {
  if (auto match = matcher_hook().get(); match && match(mode, ev, session)) return;
  const jqb::KeyboardMode m = keyboard_mode_from_text(mode);
  if (is_held_modifier_press(ev)) return;
  std::string platform = session.peer_platform();
  for (auto& ch : platform)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (auto& k : map_key_event(std::move(platform), ev, m, lock_modes)) session.send_key_event(std::move(k));
}

void set_current_session(std::optional<client::Session> session) {
  if (!session) {
    set_current_session_hooks({});
    return;
  }
  auto shared = std::make_shared<const client::Session>(std::move(*session));
  CurrentSessionHooks hooks;
  hooks.platform = [shared]() -> std::optional<std::string> { return shared->peer_platform(); };
  hooks.send = [shared](jqb::KeyEvent ev) { shared->send_key_event(std::move(ev)); };
  set_current_session_hooks(std::move(hooks));
}

}  // namespace keyboard
