// What the recorder and its file writers share: the notices to the listener,
// the recorder's fixed context, the file being written and the writer's
// interface. The writers build on this and not on the recorder, which picks
// and drives them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "message.pb.h"
#include "scrap/common/codec.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"

namespace scrap::record {

using codec::CodecFormat;

// What the listener is told; the numbers are the kinds' tags.
struct RecordingNotice {
  enum class Kind : int { FileOpened = 0, FramesWritten = 1, FileCompleted = 2, FileRemoved = 3 };
  Kind kind = Kind::FramesWritten;
  std::string path;  // FileOpened
  bool operator==(const RecordingNotice&) const = default;
};
using NoticeChannel = vexo_common::Channel<RecordingNotice>;

// What the caller fixes for the life of a recorder.
struct RecordingContext {
  std::shared_ptr<NoticeChannel> notices;  // the listener; none on the client side
  std::string id;                          // device ID in file names (host: own; client: peer's)
  std::string directory;                   // the recordings directory
  std::uint32_t display = 0;               // index of the display or camera
  bool server = false;                     // host side: names begin "incoming", else "outgoing"
  bool camera = false;                     // "camera" in names, else "display"
  // Times the one-second rule and gives the names' local time.
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
};

// The file being written.
struct RecordingTarget {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CodecFormat codec = CodecFormat::VP9;
};

// A writer of one file; destroying it finishes the file (kept or deleted,
// with the listener's notice).
class RecordingWriter {
 public:
  virtual ~RecordingWriter() = default;
  // True when the frame went into the file.
  virtual bool write_video(const jqb::EncodedVideoFrame& frame) = 0;
};

}  // namespace scrap::record
