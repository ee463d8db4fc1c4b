// The send of one frame of a video run: newcomers are admitted (or the run
// restarts for them), the input is encoded once and the frame goes to every
// viewer and into the host's recording; repeated encode failures end the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "message.pb.h"
#include "scrap/common/codec.h"
#include "server/services/service.h"
#include "server/services/video_service_record.h"
#include "vexo_common/result.h"

namespace server::video_service {

inline bool has_encoded_frames(const jqb::VideoFrame& f) {
  switch (f.union_case()) {
    case jqb::VideoFrame::kVp9S: return f.vp9s().frames_size() > 0;
    case jqb::VideoFrame::kVp8S: return f.vp8s().frames_size() > 0;
    case jqb::VideoFrame::kAv1S: return f.av1s().frames_size() > 0;
    case jqb::VideoFrame::kH264S: return f.h264s().frames_size() > 0;
    case jqb::VideoFrame::kH265S: return f.h265s().frames_size() > 0;
    default: return false;
  }
}

SharedMessage frame_message(jqb::VideoFrame frame, std::size_t index);

struct Delivery {
  bool first = true;        // no encode attempt yet in this run
  bool frame_sent = false;  // a frame was encoded in this run
  std::uint64_t failures = 0;
  RecorderHolder recorder;  // the run's recording, at the capture size
  std::uint32_t width = 0, height = 0;
};

struct SendResult {
  std::set<std::int32_t> ids;
  bool no_output = false;
  std::size_t bytes = 0;  // of the frame sent
};

// Admits new viewers, encodes one input and sends the frame to the viewers.
vexo_common::Result<SendResult> encode_and_send(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                                const scrap::codec::EncoderInput& input, std::int64_t ms,
                                                scrap::codec::Encoder& encoder, Delivery& d);

}  // namespace server::video_service
