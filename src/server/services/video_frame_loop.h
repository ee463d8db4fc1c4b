// The frame loop of one video run: each pass checks the conditions the run
// was built for, captures, converts, encodes and sends a frame (or refines a
// still one), waits for the viewers to pass it on and paces itself to the
// frame rate.
#pragma once

#include <cstddef>
#include <memory>

#include "server/services/service.h"
#include "server/services/video_capture_target.h"
#include "server/services/video_encoder_config.h"
#include "server/services/video_source.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace server::video_service {

// What a run's start-up settles: the encoder and the conditions it was built for.
struct RunSetup {
  EncoderBundle bundle;
  float quality = 0;
  bool record_at_start = false;
};

// Runs the frame loop on the run's capturer and encoder until the service is
// no longer ok (success) or a pass ends the run.
vexo_common::Status run_frame_loop(std::shared_ptr<ServiceCore> core, std::size_t index, VideoSource source,
                                   vexo_common::Clock& clock, CaptureTarget target, RunSetup setup);

}  // namespace server::video_service
