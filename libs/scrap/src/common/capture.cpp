/*
 * Turns errno values into typed errors, opens a display's frame grabber, and passes capture errors
 * through one process-wide hook before the host reports them.
 */
#include "scrap/common/capture.h"

#include <cerrno>
#include <cstring>

#include "vexo_common/locked.h"

namespace scrap {

using vexo_common::ErrorKind;

namespace {

// EAGAIN must stay WouldBlock: callers take that kind as "no new frame", while every other kind
// ends the capturer.
ErrorKind kind_of_errno(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ENOENT: return ErrorKind::NotFound;
    case ENOMEM:
    case ENOSPC: return ErrorKind::OutOfMemory;
    case EINVAL: return ErrorKind::InvalidInput;
    case EAGAIN: return ErrorKind::WouldBlock;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ETIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
  }
}

vexo_common::HookSlot<CaptureErrorHook>& CAPTURE_ERROR_HOOK() {
  static vexo_common::HookSlot<CaptureErrorHook> slot;
  return slot;
}

}  // namespace

vexo_common::Err from_errno(int code) {
  return vexo_common::Err(kind_of_errno(code),
                          std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")", code);
}

vexo_common::Err would_block() { return vexo_common::Err(ErrorKind::WouldBlock, "operation would block"); }

// `display` is taken by value and destroyed on return, on success too, so a grabber must not point
// back into its DisplayBackend.
Result<std::unique_ptr<Capturer>> Capturer::create(CaptureDisplay display) {
  return display.backend_->open_capturer();
}

vexo_common::Err map_capture_error(const vexo_common::Err& error) {
  if (auto hook = CAPTURE_ERROR_HOOK().get()) return hook(error);
  // Only the text survives here, so test for WouldBlock before mapping.
  return vexo_common::Err(error.text);
}

void set_capture_error_hook(CaptureErrorHook hook) { CAPTURE_ERROR_HOOK().set(std::move(hook)); }

}  // namespace scrap
