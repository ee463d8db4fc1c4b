#include "scrap/common/io_error.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace scrap {

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Unsupported: return "Unsupported";
  }
  return "Other";
}

IoError IoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case ENOMEM:
    case ENOSPC: kind = IoErrorKind::OutOfMemory; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    default: break;
  }
  return {kind, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")", code};
}

std::string IoError::to_string() const { return message; }

namespace {
struct HookSlot {
  std::shared_mutex lock;
  std::optional<CaptureErrorHook> hook;
};
HookSlot& CAPTURE_ERROR_HOOK() {
  static HookSlot slot;
  return slot;
}
}  // namespace

IoError map_capture_error(const std::string& text) {
  auto& slot = CAPTURE_ERROR_HOOK();
  std::shared_lock guard(slot.lock);
  if (slot.hook && *slot.hook) return (*slot.hook)(text);
  return IoError::other(text);
}

void set_capture_error_hook(CaptureErrorHook hook) {
  auto& slot = CAPTURE_ERROR_HOOK();
  std::unique_lock guard(slot.lock);
  slot.hook = std::move(hook);
}

}  // namespace scrap
