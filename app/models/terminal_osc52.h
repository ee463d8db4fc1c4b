// Clipboard writes asked by a program in a remote terminal (OSC 52: ESC ] 52
// ; selections ; Base64 text, ended by BEL or ESC \). The terminal view we
// use does not handle them, so the output stream is filtered before it is
// drawn: every OSC 52 command is cut out (also when it is split across
// chunks) and handed to the policy below; everything else passes unchanged.
// Queries are never answered; a write is honoured only as the user's option
// and the session's clipboard permission allow.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "models/common/task.h"

namespace app::models {

// Cuts OSC 52 commands out of a byte stream. Keeps at most one command's
// worth of bytes between chunks; a command longer than the largest payload
// we would accept is dropped whole and reported as oversized.
class Osc52Filter {
 public:
  // The command's text after ESC ] (for example "52;c;aGk="); `oversized`
  // when its bytes were dropped on the way.
  using Command = std::function<void(const std::string& body, bool oversized)>;
  explicit Osc52Filter(Command onCommand) : onCommand_(std::move(onCommand)) {}

  // The bytes to draw of this chunk (held bytes of an unfinished escape come
  // out with a later chunk).
  std::string feed(const std::string& chunk);
  void reset();

  // Longest command kept: the Base64 limit below plus the prefix.
  static constexpr std::size_t kMaxCommand = 22369625 + 64;

 private:
  enum class State { text, esc, prefix, body, bodyEsc, discard, discardEsc };
  void textByte(char c, std::string& out);
  Command onCommand_;
  State state_ = State::text;
  std::string held_;  // ESC ] and the prefix while it may still be "52;"
  std::string body_;
};

enum class TerminalClipboardWritePermission { allowed, denied, unconfigured };

// denied without the clipboard permission; allowed with the option "Y";
// unconfigured with an empty option when the user can be asked; else denied.
TerminalClipboardWritePermission terminalClipboardWritePermission(const std::string& option, bool canAsk,
                                                                  bool clipboardAllowed);

// Base64 of 22369625 characters or more, or more than 16 MiB decoded, is
// too large; not Base64 or not UTF-8 is malformed.
inline constexpr std::size_t kMaxClipboardBase64 = 22369625;
inline constexpr std::size_t kMaxClipboardBytes = 16777216;
Result<std::string> decodeTerminalClipboardPayload(const std::string& base64);

enum class Osc52Outcome {
  notClipboard,   // another OSC code
  malformed,      // arguments or selection list
  query,          // "?": never answered
  unauthorized,   // the permission is denied
  unsupportedSelection,
  oversized,
  malformedPayload,
  blocked,        // waits for the user's consent
  written,
  writeFailed,    // turned into a blocked write
};

struct Osc52Policy {
  std::function<TerminalClipboardWritePermission()> permission;
  std::function<bool(const std::string&)> write;  // the system clipboard
  std::function<void(const std::string&)> blocked, succeeded;
};

// Handles one command cut out by the filter.
Osc52Outcome handleOsc52Command(const std::string& body, bool oversized, const Osc52Policy& policy);

}  // namespace app::models
