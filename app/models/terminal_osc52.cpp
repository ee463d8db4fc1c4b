#include "models/terminal_osc52.h"

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "models/common/debug_print.h"

namespace app::models {

namespace {

constexpr char kTerminalOsc52Esc = '\x1b', kBel = '\x07', kCan = '\x18', kSub = '\x1a';
constexpr const char* kPrefix = "52;";

using vexo_common::ErrorKind;

void log(const std::string& line) { debugPrint("[NorValisTerminal] " + line); }

// UTF-8 with NUL characters allowed (GLib's check refuses them).
bool validUtf8(const std::string& text) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t nul = std::min(text.find('\0', from), text.size());
    if (!g_utf8_validate(text.data() + from, static_cast<gssize>(nul - from), nullptr)) return false;
    from = nul + 1;
  }
  return true;
}

}  // namespace

void Osc52Filter::reset() {
  state_ = State::text;
  held_.clear();
  body_.clear();
}

// A byte met in plain text: an ESC may start a sequence and is held, any
// other byte goes to the view.
void Osc52Filter::textByte(char c, std::string& out) {
  if (c == kTerminalOsc52Esc) {
    held_.assign(1, c);
    state_ = State::esc;
  } else {
    out.push_back(c);
    state_ = State::text;
  }
}

std::string Osc52Filter::feed(const std::string& chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (char c : chunk) {
    switch (state_) {
      case State::text:
        textByte(c, out);
        break;
      case State::esc:
        if (c == ']') {
          held_.push_back(c);
          state_ = State::prefix;
        } else {
          // Not an OSC: the escape goes on to the view as it came.
          out += held_;
          held_.clear();
          textByte(c, out);
        }
        break;
      case State::prefix: {
        const std::size_t at = held_.size() - 2;  // prefix characters seen
        if (c == kPrefix[at]) {
          held_.push_back(c);
          if (at + 1 == 3) {
            held_.clear();
            body_ = "52;";
            state_ = State::body;
          }
        } else {
          // Another OSC (a title, a colour): the view handles it.
          out += held_;
          held_.clear();
          textByte(c, out);
        }
        break;
      }
      case State::body:
        if (c == kBel) {
          onCommand_(body_, false);
          body_.clear();
          state_ = State::text;
        } else if (c == kTerminalOsc52Esc) {
          state_ = State::bodyEsc;
        } else if (c == kCan || c == kSub) {
          body_.clear();  // the sequence is cancelled
          state_ = State::text;
        } else if (body_.size() >= kMaxCommand) {
          body_.clear();
          state_ = State::discard;
        } else {
          body_.push_back(c);
        }
        break;
      case State::bodyEsc:
        // ESC \ ends it; an ESC followed by anything else also ends the
        // string, as a terminal does, and that byte starts what follows.
        onCommand_(body_, false);
        body_.clear();
        state_ = State::text;
        if (c != '\\') textByte(c, out);
        break;
      case State::discard:
        if (c == kBel) {
          onCommand_("52;", true);
          state_ = State::text;
        } else if (c == kTerminalOsc52Esc) {
          state_ = State::discardEsc;
        } else if (c == kCan || c == kSub) {
          state_ = State::text;
        }
        break;
      case State::discardEsc:
        onCommand_("52;", true);
        state_ = State::text;
        if (c != '\\') textByte(c, out);
        break;
    }
  }
  return out;
}

TerminalClipboardWritePermission terminalClipboardWritePermission(const std::string& option, bool canAsk,
                                                                  bool clipboardAllowed) {
  if (!clipboardAllowed) return TerminalClipboardWritePermission::denied;
  if (option == "Y") return TerminalClipboardWritePermission::allowed;
  if (option.empty() && canAsk) return TerminalClipboardWritePermission::unconfigured;
  return TerminalClipboardWritePermission::denied;
}

Result<std::string> decodeTerminalClipboardPayload(const std::string& base64) {
  if (base64.size() >= kMaxClipboardBase64) return Err(ErrorKind::OutOfMemory, "oversized");
  if (sodium_init() < 0) return Err(ErrorKind::InvalidData, "malformed");
  std::vector<unsigned char> bytes(base64.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (!base64.empty() &&
      (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &n, &end,
                         sodium_base64_VARIANT_ORIGINAL) != 0 ||
       end != base64.data() + base64.size()))
    return Err(ErrorKind::InvalidData, "malformed");
  if (n > kMaxClipboardBytes) return Err(ErrorKind::OutOfMemory, "oversized");
  std::string text(reinterpret_cast<const char*>(bytes.data()), n);
  if (!validUtf8(text)) return Err(ErrorKind::InvalidData, "malformed");
  return text;
}

Osc52Outcome handleOsc52Command(const std::string& body, bool oversized, const Osc52Policy& policy) {
  const auto semi = body.find(';');
  if (body.substr(0, semi) != "52") return Osc52Outcome::notClipboard;
  if (oversized) {
    log("Rejected oversized OSC 52 payload");
    return Osc52Outcome::oversized;
  }
  std::vector<std::string> args;
  if (semi != std::string::npos) {
    std::size_t from = semi + 1;
    while (true) {
      const auto next = body.find(';', from);
      args.push_back(body.substr(from, next == std::string::npos ? std::string::npos : next - from));
      if (next == std::string::npos) break;
      from = next + 1;
    }
  }
  bool selectionOk = args.size() == 2;
  if (selectionOk) {
    for (char c : args[0]) {
      if (!(c == 'c' || c == 'p' || c == 'q' || c == 's' || (c >= '0' && c <= '7'))) selectionOk = false;
    }
  }
  if (!selectionOk) {
    log("Rejected malformed OSC 52 command");
    return Osc52Outcome::malformed;
  }
  const std::string& selection = args[0];
  const std::string& data = args[1];
  if (data == "?") {
    log("Rejected OSC 52 clipboard query");
    return Osc52Outcome::query;
  }
  const auto permission = policy.permission ? policy.permission() : TerminalClipboardWritePermission::denied;
  if (permission == TerminalClipboardWritePermission::denied) {
    log("Rejected unauthorized OSC 52 write");
    return Osc52Outcome::unauthorized;
  }
  if (!selection.empty()) {
    if (selection.find('c') == std::string::npos) {
      log("Ignored unsupported OSC 52 selection");
      return Osc52Outcome::unsupportedSelection;
    }
    if (selection.find_first_not_of('c') != std::string::npos) log("Ignored unsupported OSC 52 selections");
  }
  auto text = decodeTerminalClipboardPayload(data);
  if (!text) {
    if (text.is(ErrorKind::OutOfMemory)) {
      log("Rejected oversized OSC 52 payload");
      return Osc52Outcome::oversized;
    }
    log("Rejected malformed OSC 52 payload");
    return Osc52Outcome::malformedPayload;
  }
  if (permission == TerminalClipboardWritePermission::unconfigured) {
    log("Blocked OSC 52 write pending consent");
    if (policy.blocked) policy.blocked(*text);
    return Osc52Outcome::blocked;
  }
  if (policy.write && policy.write(*text)) {
    if (policy.succeeded) policy.succeeded(*text);
    return Osc52Outcome::written;
  }
  log("OSC 52 clipboard write requires interaction");
  if (policy.blocked) policy.blocked(*text);
  return Osc52Outcome::writeFailed;
}

}  // namespace app::models
