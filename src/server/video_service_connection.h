// The host connection's side of the video services: the peer's requests that
// choose, refresh and acknowledge video, and the delay reports it gives the
// quality controller. Runs on the connection task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vexo_common/async_fwd.h"

namespace jqb {
class Misc;
}

namespace server::connection {

class Connection;

// Handles a misc request about video (switch_display, capture_displays,
// refresh_video, refresh_video_display, video_received, auto_adjust_fps,
// client_record_status, message_query). None for any other kind; otherwise
// whether the connection goes on.
vexo_common::Task<std::optional<bool>> on_video_misc(Connection& conn, const jqb::Misc& misc);

// Asks the video service of `display` (every video service without one) to
// restart its run with a fresh picture.
void refresh_video_display(Connection& conn, std::optional<std::size_t> display);

}  // namespace server::connection
