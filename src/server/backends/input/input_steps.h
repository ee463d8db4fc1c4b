// Steps of key and pointer input that the input backends and the input
// service share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "enigo/tavrel.h"
#include "server/backends/input/input_injector.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server::input {

// Writes a text to the desktop clipboard for a paste (the error when it
// could not). No clipboard back-end is built in; without a hook the paste
// fails.
vexo_common::HookSlot<std::function<vexo_common::Status(const std::string&)>>& CLIPBOARD_TEXT_WRITER();

// Texts the host pasted through the clipboard on a Wayland desktop in the
// last second (their first 1024 characters), so that the clipboard sync does
// not send such a paste back to the peer as a clipboard change.
struct RecentInputText {
  vexo_common::Instant at{};
  std::string key;
};
vexo_common::Locked<std::vector<RecentInputText>>& RECENT_INPUT_TEXTS();
// Whether a clipboard text is one of those (always false on X11).
bool is_recent_input_text(const std::string& text);

bool is_printable_ascii(std::uint32_t c);
// The characters of a text, invalid UTF-8 made valid first.
std::u32string decode_utf8(const std::string& s);
// Whether Control, Alt or Meta (either side) is held.
bool is_shortcut_modifier_held(enigo::Tavrel& sim);
// Releases the Shift keys before text, unless a shortcut modifier is held.
void release_shift_for_text(enigo::Tavrel& sim, const InputInjector& injector);
// Pastes a text with Shift+Insert after putting it on the clipboard.
void input_text_via_clipboard(enigo::Tavrel& sim, const std::string& text);
// A key by its key code through the simulator, under its lock.
void send_simulated_raw_key(std::uint32_t code, bool down);
// Wall-clock milliseconds on the input clock (0 before 1970).
std::uint64_t input_now_ms();
// Writes an absolute move for the caller to flush and notes it as the peer's.
void move_pointer_deferred(enigo::Tavrel& sim, std::int32_t x, std::int32_t y, std::int32_t conn_id);

// The backends that type text and move the pointer through the simulator
// alone (x11 and portal).
class SimulatorInjector : public InputInjector {
 public:
  void type_text(enigo::Tavrel&, const std::string& text, TextPieces& pieces) const override {
    pieces.type(text, [](enigo::Tavrel& sim, const std::string& piece) { sim.key_sequence(piece); });
  }
  bool legacy_char_key(enigo::Tavrel&, std::uint32_t, bool) const override { return false; }
  void move_pointer(enigo::Tavrel& sim, std::int32_t x, std::int32_t y, std::int32_t conn_id) const override {
    move_pointer_deferred(sim, x, y, conn_id);
  }
};

}  // namespace server::input
