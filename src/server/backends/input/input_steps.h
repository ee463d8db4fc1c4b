// Steps of the input service that the input backends share (the input
// service implements them).
#pragma once

#include <cstdint>
#include <string>

#include "enigo/tavrel.h"
#include "server/backends/input/input_injector.h"

namespace server::input_service {

bool is_printable_ascii(std::uint32_t c);
// The characters of a text, invalid UTF-8 made valid first.
std::u32string decode_utf8(const std::string& s);
// Whether Control, Alt or Meta (either side) is held.
bool is_shortcut_modifier_held(enigo::Tavrel& sim);
// Releases the Shift keys before text, unless a shortcut modifier is held.
void release_shift_for_text(enigo::Tavrel& sim, input::InputInjector& injector);
// Pastes a text with Shift+Insert after putting it on the clipboard.
void input_text_via_clipboard(enigo::Tavrel& sim, const std::string& text);
// A key by its key code through the simulator, under its lock.
void send_simulated_raw_key(std::uint32_t code, bool down);
// Wall-clock milliseconds on the input clock (0 before 1970).
std::uint64_t input_now_ms();
// Writes an absolute move for the caller to flush and notes it as the peer's.
void move_pointer_deferred(enigo::Tavrel& sim, std::int32_t x, std::int32_t y, std::int32_t conn_id);

}  // namespace server::input_service

namespace server::input {

// The backends that type text and move the pointer through the simulator
// alone (x11 and portal).
class SimulatorInjector : public InputInjector {
 public:
  void type_text(enigo::Tavrel& sim, const std::string& text) override { sim.key_sequence(text); }
  bool legacy_char_key(enigo::Tavrel&, std::uint32_t, bool) override { return false; }
  void move_pointer(enigo::Tavrel& sim, std::int32_t x, std::int32_t y, std::int32_t conn_id) override {
    input_service::move_pointer_deferred(sim, x, y, conn_id);
  }
};

}  // namespace server::input
