// The io loop's messages to a display's decoder thread, which the display's
// recording hears of too.
#pragma once

#include <cstdint>

#include "message.pb.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"

namespace client {

// What the io loop hands to a display's decoder thread (and, later, to the
// audio thread).
struct MediaMessage {
  enum class Kind { FrameQueued, Frame, AudioFrame, AudioFormat, Reset, RecordScreen, Prepare };
  Kind kind = Kind::FrameQueued;
  jqb::VideoFrame frame;  // Frame
  bool start = false;     // RecordScreen
  vexo_common::Instant received{};  // Frame: when the io loop read it
  std::int32_t width = 0, height = 0;  // Prepare: the display's size as the peer announced it
};

// The io loop's messages to a display's decoder thread: unbounded, first in
// first out; the thread takes them with a blocking receive and ends once the
// channel is closed and drained. Sends after closing are dropped.
using MediaChannel = vexo_common::Channel<MediaMessage>;

}  // namespace client
