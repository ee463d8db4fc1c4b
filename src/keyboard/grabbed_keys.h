// The road of one grabbed key: the shortcut matcher's look first, then the
// key pipeline for the current peer, and the release of what was held when
// the grab ends. It sits above both the pipeline and the matcher, which
// need nothing of it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "keyboard/keyboard.h"

namespace keyboard {

// One grabbed key event to the current session: the shortcut matcher, the
// held-modifier filter, then the conversion for the current peer with the
// local lock states. True when it stopped before the conversion.
bool process_grabbed_key_event(KeyboardContext& kb, const std::string& mode, const LocalKeyEvent& ev);

// Releases at the peer the keys taken from PRESSED_KEYS when the grab ends.
// An Alt key is also pressed and released once more, so that a lone Alt
// release does not open the peer's menu bar. A Windows peer has already seen
// the release of a modifier a shortcut suppressed: that one is only marked up.
void release_pressed_keys(KeyboardContext& kb, const std::string& mode,
                          const std::map<PhysicalKey, LocalKeyEvent>& keys);

// The grab's callback: none consumes the event; other input comes back.
std::optional<LocalKeyEvent> on_grabbed_event(KeyboardContext& kb, const LocalKeyEvent& ev);

}  // namespace keyboard
