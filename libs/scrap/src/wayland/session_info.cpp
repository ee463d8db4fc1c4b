#include "session_info.h"

namespace scrap::wayland {

RdpSessionSlot& RDP_SESSION_INFO() {
  static RdpSessionSlot slot;
  return slot;
}

}  // namespace scrap::wayland
