// The host's recording of the screens it sends: with "allow-auto-record-incoming"
// on, each run of a video service writes the frames it sends into a recording
// of its own (files named "incoming_..."), through the codec layer's recorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "media/recording_directory.h"
#include "message.pb.h"
#include "scrap/common/record/record.h"

namespace server::video_service {

using scrap::record::RecorderHolder;

// Where recordings go (shared with the controlling side's recordings).
using media::recording::recording_directory;
using media::recording::set_recording_directory_source;

// The recorder slot of one run: empty unless incoming sessions are recorded.
// `clock` times the files (the system clock when null). With
// RECORDING_UPLOAD_ENABLED the recorder's notices go to an upload thread of
// its own that mirrors each file to the account's API server.
RecorderHolder make_host_recorder(bool record_incoming, bool is_camera, std::size_t display,
                                  std::shared_ptr<vexo_common::Clock> clock = nullptr);

// Writes a frame as it is sent, at the capture size; frames without encoded
// data and the recorder's errors are left out.
void record_sent_frame(const RecorderHolder& holder, const jqb::VideoFrame& frame, std::uint32_t width,
                       std::uint32_t height);

}  // namespace server::video_service
