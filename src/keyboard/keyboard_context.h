// The key pipeline's working state for one client core (its ClientContext
// holds it): the links to the sessions that the client's session registry
// installs, the test seams, and the local keyboard grab with its threads.
// The pipeline's entry points take it, so a test runs on a context of its
// own and the grab ends, its threads joined, with the context.
//
// The records the program names for the whole process (MODIFIER_STATE,
// PRESSED_KEYS, GRAB_OWNER, GRAB_ACTIVE, KEYBOARD_GRAB_ENABLED, ...) keep
// their names and stay where their code is.
#pragma once

#include <chrono>
#include <memory>

#include "keyboard/context_hooks.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"

namespace keyboard {

struct GrabRuntime;

class KeyboardContext {
 public:
  KeyboardContext();
  // Ends the grab (its X thread joined) and a deferred release still waiting.
  ~KeyboardContext();
  KeyboardContext(const KeyboardContext&) = delete;
  KeyboardContext& operator=(const KeyboardContext&) = delete;

  // What the pipeline asks of the current session (none installed: as if
  // there were no current session).
  vexo_common::Locked<CurrentSessionHooks> current;
  // How the grabbed path reaches a view's toggle and its windows.
  vexo_common::Locked<shortcuts::ViewHooks> views;

  // Test seams. The local key state (none: CLIENT_TAVREL); the first look
  // at a grabbed event (none: the session shortcut matcher); whether right
  // Alt is AltGr (none: the X server's keyboard state).
  vexo_common::HookSlot<LocalKeyStateFn> key_state;
  vexo_common::HookSlot<GrabbedShortcutMatcher> grabbed_matcher;
  vexo_common::HookSlot<shortcuts::AltGrQuery> altgr;

  // The AltGr question failing is said once per five seconds.
  vexo_common::config::LogThrottle altgr_warning{std::chrono::seconds(5)};

  // The grab's start, commands and debounce (grab.cpp).
  GrabRuntime& grab() { return *grab_; }

 private:
  // Last: it goes first, so its threads end before the hooks they call.
  std::unique_ptr<GrabRuntime> grab_;
};

// A copy of one hook, taken under the lock and called after it.
template <class F>
F current_hook(KeyboardContext& kb, F CurrentSessionHooks::*member) {
  return kb.current.with([&](const CurrentSessionHooks& h) { return h.*member; });
}

}  // namespace keyboard
