// The process-wide record of the open portal session: the screen-cast set-up
// stores it, the input side and the display placement read it, and dropping
// it ends the portal session.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "scrap/wayland/portal.h"

namespace scrap::wayland {

struct RdpSessionInfo {
  std::shared_ptr<portal::PortalSession> session;
  // A size the desktop was set to for this session, in place of the streams'.
  std::optional<std::pair<int32_t, int32_t>> resolution;
};

struct RdpSessionSlot {
  std::mutex mu;
  std::optional<RdpSessionInfo> info;
};
RdpSessionSlot& RDP_SESSION_INFO();

// A portal session is held and its record is not locked at this moment (a
// locked record counts as none: the caller must not wait for it).
bool has_screencast_session();

}  // namespace scrap::wayland
