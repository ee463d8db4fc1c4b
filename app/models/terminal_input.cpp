#include "models/terminal_input.h"

#include <glib.h>

namespace app::models {

namespace {

constexpr char kEsc = '\x1b';

std::string utf8Of(char32_t c) {
  char buf[8];
  const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The code points of a valid UTF-8 text; empty when it is not valid.
std::u32string codePoints(const std::string& text) {
  std::u32string out;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return out;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
    out.push_back(g_utf8_get_char(p));
  return out;
}

// Marks and joiners that extend the character before them into one
// user-perceived character.
bool extendsCluster(char32_t c) {
  if (c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F))
    return true;
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK: return true;
    default: return false;
  }
}

bool isSingleCluster(const std::u32string& cps) {
  if (cps.empty()) return false;
  for (std::size_t i = 1; i < cps.size(); ++i) {
    if (extendsCluster(cps[i]) || cps[i - 1] == 0x200D) continue;
    // A pair of regional indicators is one flag.
    if (i == 1 && cps.size() == 2 && cps[0] >= 0x1F1E6 && cps[0] <= 0x1F1FF && cps[1] >= 0x1F1E6 && cps[1] <= 0x1F1FF)
      continue;
    return false;
  }
  return true;
}

std::string applyControl(const std::string& text) {
  const std::u32string cps = codePoints(text);
  if (cps.size() != 1) return text;
  const char32_t c = cps[0];
  int code = -1;
  if (c >= 'a' && c <= 'z') code = static_cast<int>(c) - 96;
  else if (c >= 'A' && c <= 'Z') code = static_cast<int>(c) - 64;
  else if (c == ' ') code = 0;
  else if (c == '/' || c == '_') code = 31;
  else if (c == '[') code = 27;
  else if (c == '\\') code = 28;
  else if (c == ']') code = 29;
  else if (c == '^') code = 30;
  if (code < 0) return text;
  return std::string(1, static_cast<char>(code));
}

// A coordinate of the X10-style encodings: value + 32, or the character 0
// past the encoding's limit.
std::string coordinate(int v, int limit, bool utf8) {
  if (v > limit) return std::string(1, '\0');
  const int c = v + 32;
  return utf8 ? utf8Of(static_cast<char32_t>(c)) : std::string(1, static_cast<char>(c));
}

}  // namespace

std::string terminalPastePayload(const std::string& text, bool bracketedPaste) {
  if (!bracketedPaste) return text;
  return std::string(1, kEsc) + "[200~" + text + kEsc + "[201~";
}

bool shouldApplyTerminalInputModifiers(const std::string& text) {
  const std::u32string cps = codePoints(text);
  if (!isSingleCluster(cps)) return false;
  // The first UTF-16 unit: the code point itself below U+10000, else a
  // high surrogate (always 32 or more).
  const char32_t first = cps[0];
  return first >= 32 && first != 127;
}

std::string applyTerminalInputModifiers(const std::string& text, bool alt, bool control) {
  std::string out = control ? applyControl(text) : text;
  if (alt) out.insert(out.begin(), kEsc);
  return out;
}

std::string prepareTerminalInputPayload(const std::string& text, bool altModifier, bool bracketedPaste,
                                        bool controlModifier, TerminalInputSource source) {
  if (source == TerminalInputSource::paste) return terminalPastePayload(text, bracketedPaste);
  if ((controlModifier || altModifier) && shouldApplyTerminalInputModifiers(text))
    return applyTerminalInputModifiers(text, altModifier, controlModifier);
  return text;
}

bool shouldHandleTerminalPasteShortcut(bool alt, bool control, TerminalKeyEventKind kind, char32_t logicalKey,
                                       bool meta, bool enabled, bool shift) {
  if (!enabled || kind == TerminalKeyEventKind::up) return false;
  if (logicalKey != 'v' && logicalKey != 'V') return false;
  return control && shift && !alt && !meta;
}

std::string encodeTerminalMouseReport(TerminalMouseReportMode mode, int code, int column, int row, bool release) {
  const int x = column + 1, y = row + 1;
  const int b = release ? ((code & 28) | 3) : code;
  switch (mode) {
    case TerminalMouseReportMode::normal:
      return std::string(1, kEsc) + "[M" + static_cast<char>(b + 32) + coordinate(x, 223, false) +
             coordinate(y, 223, false);
    case TerminalMouseReportMode::utf8:
      return std::string(1, kEsc) + "[M" + utf8Of(static_cast<char32_t>(b + 32)) + coordinate(x, 2015, true) +
             coordinate(y, 2015, true);
    case TerminalMouseReportMode::sgr:
      return std::string(1, kEsc) + "[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) +
             (release ? "m" : "M");
    case TerminalMouseReportMode::urxvt:
      return std::string(1, kEsc) + "[" + std::to_string(b + 32) + ";" + std::to_string(x) + ";" + std::to_string(y) +
             "M";
  }
  return {};
}

}  // namespace app::models
