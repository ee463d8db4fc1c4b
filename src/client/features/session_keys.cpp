#include "client/features/session_keys.h"

#include <cctype>

#include "client/core/session_registry.h"
#include "keyboard/shortcuts.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/locked.h"

namespace client::session_keys {

namespace shortcuts = keyboard::shortcuts;

namespace {

std::string lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

bool view_allows_swap(const ViewId& view) {
  auto s = client::get_session_by_session_id(view);
  return s && s->get_toggle_option("allow_swap_key");
}

void push_triggered(const ViewId& view, const std::string& action) {
  if (auto s = client::get_session_by_session_id(view))
    s->ui_handler().push_event_to("shortcut_triggered", {{"action", action}}, view);
}

}  // namespace

bool match_shortcut(const ViewId& view, const LocalKeyEvent& ev, const std::string& mode,
                    const client::Session& session) {
  shortcuts::MatchTarget target;
  target.peer_platform = lower(session.peer_platform());
  target.send = [&session](jqb::KeyEvent k) { session.send_key_event(std::move(k)); };
  target.allow_swap_key = view_allows_swap;
  target.push_triggered = push_triggered;
  return shortcuts::match_key_event(session.client().keyboard, view, ev, mode, target);
}

void process_key_event(const std::string& mode, const LocalKeyEvent& ev, std::int32_t lock_modes,
                       const client::Session& session) {
  process_key_event(client::get_cur_session_id(), mode, ev, lock_modes, session);
}

void process_key_event(const ViewId& view, const std::string& mode, const LocalKeyEvent& ev, std::int32_t lock_modes,
                       const client::Session& session) {
  if (auto match = session.client().shortcut_matcher.get()) {
    if (match(mode, ev, session)) return;
  } else if (match_shortcut(view, ev, mode, session)) {
    return;
  }
  const jqb::KeyboardMode m = keyboard::keyboard_mode_from_text(mode);
  if (keyboard::is_held_modifier_press(ev)) return;
  std::string platform = session.peer_platform();
  for (auto& ch : platform)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (auto& k : keyboard::map_key_event(session.client().keyboard, std::move(platform), ev, m, lock_modes))
    session.send_key_event(std::move(k));
}

void use_session_registry(ClientContext& client) {
  // Every hook looks the current session up afresh: the view may change, and
  // its session may close, between two keys.
  auto current = []() { return client::get_session_by_session_id(client::get_cur_session_id()); };
  keyboard::CurrentSessionHooks hooks;
  hooks.platform = [current]() -> std::optional<std::string> {
    if (auto s = current()) return s->peer_platform();
    return std::nullopt;
  };
  hooks.send = [current](jqb::KeyEvent ev) {
    if (auto s = current()) s->send_key_event(std::move(ev));
  };
  hooks.view = []() -> std::optional<ViewId> { return client::get_cur_session_id(); };
  hooks.keyboard_mode = [current]() -> std::optional<std::string> {
    if (auto s = current()) return s->get_keyboard_mode();
    return std::nullopt;
  };
  hooks.takes_exit_gesture = [current]() {
    auto s = current();
    if (!s || !s->is_default() || !s->server_keyboard_enabled().get() || s->get_toggle_option("view-only"))
      return false;
    std::int64_t version = 0;
    {
      std::shared_lock lk(s->login_context()->lock);
      version = s->login_context()->value.version;
    }
    return version >= vexo_common::version_to_number("1.4.5");
  };
  hooks.push_event = [current](const std::string& name) {
    if (auto s = current()) s->ui_handler().push_event(name, {});
  };
  client.keyboard.current.set(std::move(hooks));
  client.keyboard.views.set({view_allows_swap, push_triggered});
}

}  // namespace client::session_keys
