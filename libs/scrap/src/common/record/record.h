// Recording of one encoded video stream (one display or camera of one
// session) into files: VP8, VP9 and AV1 into WebM, H.264 and H.265 into MP4.
// A new file starts whenever the codec, the frame size or the timestamp
// sequence breaks; a file finished less than one second after it was opened,
// or without any frame in it, is deleted again. An optional listener is told
// about every file opened, every batch of frames written and whether each
// finished file was kept.
//
// A recorder has no lock of its own: its holder keeps it in a mutex-guarded
// slot (`RecorderHolder`) and holds the lock for every call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "message.pb.h"
#include "scrap/common/record/recording_writer.h"
#include "vexo_common/result.h"

namespace scrap::record {

// The recording file's path for a new target: the directory (created with
// its parents when missing) joined with
// "{incoming|outgoing}_{id}_{YYYYmmddHHMMSSmmm}_{display|camera}{n}_{codec}.{webm|mp4}".
vexo_common::Result<std::string> recording_file_name(const RecordingContext& ctx, CodecFormat codec);
// The device ID as it goes into a file name: control characters and
// " * / : < > ? \ | become "_".
std::string sanitize_file_id(const std::string& id);

class Recorder {
 public:
  explicit Recorder(RecordingContext ctx);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Writes the frames of one video frame message; anything else is ignored,
  // and so is an error (write_frame logs what matters).
  void write_message(const jqb::Message& msg, std::uint32_t width, std::uint32_t height);
  // Writes the encoded frames of one VideoFrame recorded at width x height.
  vexo_common::Status write_frame(const jqb::VideoFrame& frame, std::uint32_t width, std::uint32_t height);

  const std::optional<RecordingTarget>& target() const { return target_; }

 private:
  vexo_common::Status ensure_writer(std::uint32_t width, std::uint32_t height, CodecFormat codec);
  vexo_common::Status check_pts(std::int64_t pts, bool key, std::uint32_t width, std::uint32_t height,
                                CodecFormat codec);
  void fail(const vexo_common::Err& e);

  RecordingContext ctx_;
  std::optional<std::int64_t> last_pts_;
  std::optional<RecordingTarget> target_;
  std::unique_ptr<RecordingWriter> writer_;
  bool check_failed_ = false;
};

// The shared, mutex-guarded slot a recorder lives in; empty when nothing is
// recorded. Dropping the recorder (reset) finishes its file.
struct RecorderSlot {
  std::mutex mu;
  std::optional<Recorder> recorder;
};
using RecorderHolder = std::shared_ptr<RecorderSlot>;

}  // namespace scrap::record
