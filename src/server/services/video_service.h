// The per-source video services: one service per captured display
// ("monitor" + index) or camera ("camera" + index). A run of the service
// captures, converts, encodes once and broadcasts each frame to every
// subscribed connection's video queue, then waits until the connections that
// got the frame have passed it on (flow control, at most 3 s per frame) and
// paces itself to the frame rate of the quality controller. Whatever the
// capturer or the encoder was built for changing (codec, quality the encoder
// cannot apply, recording, display geometry, a new viewer next to others, a
// refresh request) ends the run with an error of kind NeedSwitch (the text
// "SWITCH"); the worker starts a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "scrap/common/codec.h"
#include "server/services/service.h"
#include "server/services/video_capturer_ahead.h"
#include "server/services/video_encoder_ahead.h"
#include "server/services/video_encoder_config.h"
#include "server/services/video_fetch_wait.h"
#include "server/services/video_log_targets.h"
#include "server/services/video_service_options.h"
#include "server/services/video_service_record.h"
#include "server/services/video_source.h"
#include "server/services/video_still_refresh.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace server {
class Server;
}

namespace server::video_service {

// The log targets are video_log_targets.h's; the fetch notices and the flow
// control video_fetch_wait.h's; what an encoder is built for
// video_encoder_config.h's; the still refresh's budget video_still_refresh.h's;
// what is built ahead of a run video_encoder_ahead.h's and
// video_capturer_ahead.h's; the options video_service_options.h's.

// The sources' kinds and keys are video_source.h's.
const char* video_source_name(VideoSource s);  // "Monitor", "Camera"

// "monitor0", "camera1", ...
std::string service_name(VideoSource kind, std::size_t index);

// ---- screenshots ------------------------------------------------------------------

// The pending requests (SCREENSHOT_REQUESTS) are video_source.h's.
// Records a viewer's screenshot request for a source; a later one replaces it.
void set_take_screenshot(bool is_camera, std::size_t index, std::string sid, MessageSender tx);

// ---- encoder ------------------------------------------------------------------------

// Builds the encoder for the negotiated codec at the given size and quality
// (VP9 when the negotiated codec has no usable encoder). For a display, an
// encoder built ahead in `ahead` (none when null) for the same configuration
// (apart from the quality, which is then applied to it) is taken instead of
// building a new one.
vexo_common::Result<EncoderBundle> create_encoder(std::uint32_t width, std::uint32_t height, const std::string& name,
                                                  bool viewer_record, bool record_incoming, float ratio,
                                                  bool is_camera, std::size_t display, BuiltAhead* ahead,
                                                  vexo_common::Clock& clock = *vexo_common::system_clock());

// ---- the service ------------------------------------------------------------------------

// Creates the service of a source with its worker thread (and the source's
// notice channel when it has none yet). The caller registers it.
std::unique_ptr<CoreService> new_video_service(bool is_camera, std::size_t index, VideoServiceOptions options = {});

// Makes sure the server has the service of the source (creating and
// registering it when missing). The caller holds the server's write lock.
void ensure_video_service(Server& server, bool is_camera, std::size_t index);

// One run: start-up and the frame loop. Success when the service is no
// longer ok; an error of kind NeedSwitch ("SWITCH") or another error
// otherwise.
vexo_common::Status run(const std::shared_ptr<ServiceCore>& core, std::size_t index, VideoSource source,
                        const VideoServiceOptions& options);

}  // namespace server::video_service
