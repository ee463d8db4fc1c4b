#include "models/terminal_clipboard_notice.h"

namespace app::models {

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::recordBlocked(
    const CanWrite& canWrite, const std::string& option, const TerminalTabSource& source, const std::string& text) {
  if (!canWrite || !canWrite(source)) return std::nullopt;
  if (option != "Y" && !option.empty()) return std::nullopt;
  if (showing_ && busy_) return std::nullopt;
  bool needsPermission = option.empty();
  // The request keeps the mode of the notice on screen.
  if (showing_ && current_) needsPermission = current_->needsPermission;
  current_ = TerminalClipboardNoticeRequest{source, text, needsPermission};
  if (showing_) {
    notify();
    return std::nullopt;
  }
  showing_ = true;
  return current_;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::claimCurrentAction() {
  if (!showing_ || busy_ || !current_) return std::nullopt;
  busy_ = true;
  notify();
  return current_;
}

void TerminalClipboardNoticeCoordinator::releaseAction() {
  if (!busy_) return;
  busy_ = false;
  notify();
}

bool TerminalClipboardNoticeCoordinator::beginClose() {
  if (!showing_) return false;
  busy_ = true;
  notify();
  return true;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::currentForSource(
    const TerminalTabSource& source) const {
  if (current_ && current_->source == source) return current_;
  return std::nullopt;
}

void TerminalClipboardNoticeCoordinator::clear() {
  current_.reset();
  showing_ = false;
  busy_ = false;
}

Task<bool> completeTerminalClipboardWrite(std::function<bool()> canWrite, const std::string& text,
                                          std::function<bool(const std::string&)> writer,
                                          std::function<Task<void>()> enable) {
  if (!canWrite || !canWrite()) co_return false;
  if (!writer || !writer(text)) co_return false;
  if (enable) {
    auto r = co_await enable();
    if (!r) co_return false;
  }
  co_return true;
}

}  // namespace app::models
