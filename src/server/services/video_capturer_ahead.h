// The capturer of a display's next run, opened ahead at a viewer's login and
// taken by the run while the display still is as it was opened for.
#pragma once

#include <cstddef>
#include <optional>

#include "server/services/built_ahead_slots.h"
#include "server/services/video_capture_target.h"
#include "server/services/video_service_options.h"
#include "vexo_common/clock.h"

namespace server::video_service {

// The capturer opened ahead for the display (waiting for an opening under
// way) when the display still fits it; the slot is free afterwards.
std::optional<CaptureTarget> take_prepared_capture(AheadSlots& ahead, std::size_t index, vexo_common::Clock& clock);

// Opens the capturer of a display's next run ahead of it, on a thread of its
// own, so that the first picture of a new viewer does not wait for its
// opening (10-30 ms at 1080p): called when a viewer has logged in. The run
// takes it while the synchronised display list still shows the display as
// it was opened for (else the run opens its own); one not taken within 10 s
// is dropped. At most one per display at a time; X11 displays only. Kept in
// `options.host`, as the encoders are.
void prepare_capturer_ahead(std::size_t display, VideoServiceOptions options);

}  // namespace server::video_service
