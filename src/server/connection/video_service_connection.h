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
class OptionMessage;
}

namespace server::connection {

class Connection;

// Handles a misc request about video (switch_display, capture_displays,
// refresh_video, refresh_video_display, video_received, auto_adjust_fps,
// client_record_status, message_query). None for any other kind; otherwise
// whether the connection goes on. An `option` message gets its video part
// applied (apply_video_options) and still answers none: its other fields
// belong to the connection.
vexo_common::Task<std::optional<bool>> on_video_misc(Connection& conn, const jqb::Misc& misc);

// The video part of a peer's option message, from the login or a later misc
// message: image quality and frame rate go to the quality controller (the
// video services pass a new ratio on to their encoders), supported decodings
// to the codec negotiation.
void apply_video_options(const Connection& conn, const jqb::OptionMessage& options);

// Asks the video service of `display` (every video service without one) to
// restart its run with a fresh picture.
void refresh_video_display(Connection& conn, std::optional<std::size_t> display);

}  // namespace server::connection
