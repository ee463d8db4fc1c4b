// The notice of a terminal window that offers a clipboard write a remote
// program asked for and the user has not allowed yet. One notice per
// window: a newer blocked write replaces the text of the one on screen, and
// while an action runs (or the notice closes) new ones are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/common/observable.h"
#include "models/common/task.h"

namespace app::models {

// Which tab asked.
struct TerminalTabSource {
  std::string peerId;
  std::string tabKey;
  int terminalId = 0;
  bool operator==(const TerminalTabSource&) const = default;
};

struct TerminalClipboardNoticeRequest {
  TerminalTabSource source;
  std::string text;
  // Waits for consent ("Decline" / "Enable") rather than a plain
  // confirmation ("Dismiss" / "Copy to clipboard").
  bool needsPermission = false;
};

class TerminalClipboardNoticeCoordinator {
 public:
  using CanWrite = std::function<bool(const TerminalTabSource&)>;

  // A request to show, or none (dropped, or taken over by the notice on
  // screen).
  std::optional<TerminalClipboardNoticeRequest> recordBlocked(const CanWrite& canWrite, const std::string& option,
                                                              const TerminalTabSource& source,
                                                              const std::string& text);
  std::optional<TerminalClipboardNoticeRequest> claimCurrentAction();
  void releaseAction();
  bool beginClose();
  std::optional<TerminalClipboardNoticeRequest> currentForSource(const TerminalTabSource& source) const;
  void clear();

  const std::optional<TerminalClipboardNoticeRequest>& current() const { return current_; }
  bool showing() const { return showing_; }
  bool busy() const { return busy_; }
  // The buttons act only now.
  bool actionsEnabled() const { return showing_ && !busy_ && current_.has_value(); }
  Observable<std::uint64_t> changes{0};

 private:
  void notify() { changes.set(changes.get() + 1); }
  std::optional<TerminalClipboardNoticeRequest> current_;
  bool showing_ = false, busy_ = false;
};

// The positive action: writes the clipboard, then (for consent) stores "Y";
// true when both went well.
Task<bool> completeTerminalClipboardWrite(std::function<bool()> canWrite, const std::string& text,
                                          std::function<bool(const std::string&)> writer,
                                          std::function<Task<void>()> enable);

}  // namespace app::models
