// What the terminal window does to typed and pasted text before it goes to
// the peer's shell (Control and Alt on one character, bracketed paste, the
// paste shortcut), and how pointer reports to a program that tracks the
// mouse are encoded. Pure text functions: no state, no core call.
#pragma once

#include <cstdint>
#include <string>

namespace app::models {

enum class TerminalInputSource { keyboard, paste };

// ESC "[200~" text ESC "[201~" with bracketed paste on; the text otherwise.
std::string terminalPastePayload(const std::string& text, bool bracketedPaste);
// One user-perceived character whose first UTF-16 unit is 32 or more and
// not 127.
bool shouldApplyTerminalInputModifiers(const std::string& text);
// Control first (letters, space and [ \ ] ^ _ / to their control codes;
// anything else unchanged), then ESC in front with Alt.
std::string applyTerminalInputModifiers(const std::string& text, bool alt, bool control);
std::string prepareTerminalInputPayload(const std::string& text, bool altModifier, bool bracketedPaste,
                                        bool controlModifier, TerminalInputSource source);

enum class TerminalKeyEventKind { down, repeat, up };
// Ctrl+Shift+V (no Alt, no Meta) on a key-down or repeat, when enabled.
bool shouldHandleTerminalPasteShortcut(bool alt, bool control, TerminalKeyEventKind kind, char32_t logicalKey,
                                       bool meta, bool enabled, bool shift);

// How a program asked for mouse reports: X10/X11 (normal), UTF-8 (1005),
// SGR (1006) or urxvt (1015).
enum class TerminalMouseReportMode { normal, utf8, sgr, urxvt };
// Report code bits.
inline constexpr int kMouseShift = 4, kMouseAlt = 8, kMouseControl = 16, kMouseMotion = 32;
// The standard wheel codes, whatever the emulator numbers its wheel buttons.
inline constexpr int kMouseWheelUp = 64, kMouseWheelDown = 65;

// One report for the cell (column, row, both from 0). A release in the
// X10-style encodings keeps only the modifier bits with button 3; SGR keeps
// the code and ends in "m".
std::string encodeTerminalMouseReport(TerminalMouseReportMode mode, int code, int column, int row,
                                      bool release = false);

}  // namespace app::models
