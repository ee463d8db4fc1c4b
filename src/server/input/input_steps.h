// Steps of the input service that the input backends share (the input
// service implements them).
#pragma once

#include <cstdint>
#include <string>

#include "enigo/tavrel.h"

namespace server::input {
class InputInjector;
}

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

}  // namespace server::input_service
