#include "session_info.h"

namespace scrap::wayland {

RdpSessionSlot& RDP_SESSION_INFO() {
  static RdpSessionSlot slot;
  return slot;
}

bool has_screencast_session() {
  auto& slot = RDP_SESSION_INFO();
  std::unique_lock lock(slot.mu, std::try_to_lock);
  return lock.owns_lock() && slot.info && slot.info->session;
}

}  // namespace scrap::wayland
