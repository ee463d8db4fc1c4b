#include "server/services/video_frame_send.h"

#include <string>
#include <utility>

#include "server/services/video_log_targets.h"
#include "server/services/video_run_helpers.h"
#include "vexo_common/log.h"

namespace server::video_service {

using vexo_common::ErrorKind;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

SharedMessage frame_message(jqb::VideoFrame frame, std::size_t index) {
  auto msg = std::make_shared<jqb::Message>();
  *msg->mutable_video_frame() = std::move(frame);
  msg->mutable_video_frame()->set_display(static_cast<std::int32_t>(index));
  return msg;
}

Result<SendResult> encode_and_send(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                   const scrap::codec::EncoderInput& input, std::int64_t ms,
                                   scrap::codec::Encoder& encoder, Delivery& d) {
  const bool sent_before = d.frame_sent;
  auto st = ServiceCore::snapshot(core, [sent_before](NewSubscribers& waiting) -> Status {
    // A run that has sent nothing yet gives its first frame, a key frame, to
    // the newcomer too. Otherwise everybody starts over with a new encoder, so
    // the newcomer's first frame is a key frame: also when every earlier
    // viewer has left while this run went on, whose next frame would depend
    // on pictures the newcomer never got.
    if (!waiting.has_live_subscribers() && !sent_before) return Ok();
    NV_INFO(LOG_TARGET, "switch due to new subscriber");
    return need_switch();
  });
  if (!st) return st.err();
  const bool first = std::exchange(d.first, false);
  auto frame = encoder.encode_frame(input, ms);
  if (frame) {
    d.failures = 0;
    // The run's first frame is a key frame, sent to every viewer: a refresh
    // asked for until now (a viewer asks one with its first display request)
    // is answered by it, not by a restart that would capture and encode a
    // key frame once more.
    if (!d.frame_sent && has_encoded_frames(*frame) && core->get_option("refresh") == "1") {
      (void)core->set_option("refresh", "0");
    }
    d.frame_sent = true;
    record_sent_frame(d.recorder, *frame, d.width, d.height);
    const std::size_t bytes = frame->ByteSizeLong();
    return SendResult{core->broadcast_with_ids(frame_message(std::move(*frame), index)), false, bytes};
  }
  const std::string& e = frame.error();
  ++d.failures;
  NV_ERROR(LOG_TARGET, "encode fail: {}, times: {}", e, d.failures);
  if ((first && (d.failures >= 3 || encoder.is_latency_free())) || (!first && d.failures >= 3)) {
    d.failures = 0;
    if (encoder.is_hardware()) {
      encoder.disable();
      NV_ERROR(LOG_TARGET, "switch due to encoding fails, first frame: {}, error: {}", first, e);
      return need_switch();
    }
  }
  if (frame.is(ErrorKind::NeedSwitch)) {
    encoder.disable();
    NV_ERROR(LOG_TARGET, "switch due to encoder need switch");
    return need_switch();
  }
  return SendResult{{}, frame.is(ErrorKind::NoValidFrame)};
}

}  // namespace server::video_service
