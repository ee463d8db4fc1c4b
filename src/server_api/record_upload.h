// Mirrors a session recording to the API server while it is written: the
// recorder reports its file's life as events; one upload thread per recorder
// sends what was appended in parts of at least 1 MiB (at most one a second,
// the rest when the recording ends), the file's first 1024 bytes once more at
// the end, and asks the server to drop its copy when the file is deleted.
// The recorder goes back over bytes it wrote (a WebM file's cluster sizes and
// header are written when known): at the end every piece sent that no longer
// reads the same is sent again at its offset, so the server's copy is the file.
// No retry: a failed step stops the mirror of that file.
//
// Dormant unless RECORDING_UPLOAD_ENABLED is set when the recorder is made.
// The recorder's notices are the events: the recorder holds the channel's
// sending end as its listener.
//
//   ctx.notices = server_api::record_upload::start_recording_upload();
//   ... the recorder goes, and with it the last sending end: the thread ends
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scrap/common/record/record.h"
#include "server_api/http_client.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server_api::record_upload {

inline constexpr const char* LOG_TARGET = "libnorvalis::server_api::record_upload";
inline constexpr std::uint64_t kPartBytes = 1 << 20;
inline constexpr std::size_t kTailBytes = 1024;
// What was sent is checked again at the end in pieces of this size.
inline constexpr std::size_t kPieceBytes = 64 << 10;

struct FileCreated {
  std::string path;
};
struct FrameWritten {};
struct FileFinished {};
struct FileDiscarded {};
using RecordingEvent = std::variant<FileCreated, FrameWritten, FileFinished, FileDiscarded>;

// What a recorder's notice means to the upload.
RecordingEvent recording_event(const scrap::record::RecordingNotice& notice);

vexo_common::Locked<bool>& RECORDING_UPLOAD_ENABLED();

// The upload thread's state and its handling of one event.
class RecordUploader {
 public:
  // `api`: the API server's address; the client's TLS mode is settled here.
  RecordUploader(std::string api, std::shared_ptr<vexo_common::Clock> clock);
  void handle(const RecordingEvent& e);
  bool running() const { return running_; }

 private:
  vexo_common::Status on(const FileCreated& e);
  vexo_common::Status on(const FrameWritten&);
  vexo_common::Status on(const FileFinished&);
  vexo_common::Status on(const FileDiscarded&);
  vexo_common::Status upload_new_part(bool flush);
  vexo_common::Status resend_rewritten();
  vexo_common::Status send_part(std::uint64_t offset, std::string body);
  vexo_common::Status send_record_request(std::vector<std::pair<std::string, std::string>> query, std::string body);

  std::string api_;
  std::shared_ptr<vexo_common::Clock> clock_;
  http_client::HttpClient client_;
  std::string path_, name_;
  std::uint64_t uploaded_ = 0;
  // The server's copy of [offset, offset + length), by its digest.
  struct SentPiece {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::array<unsigned char, 16> digest{};
  };
  std::vector<SentPiece> sent_;
  bool running_ = false;
  vexo_common::Instant last_send_;
};

// The upload thread's body: handles the recorder's notices until the channel
// is closed and drained.
void recording_upload_thread(std::shared_ptr<scrap::record::NoticeChannel> notices,
                             std::shared_ptr<vexo_common::Clock> clock);
// Starts a detached upload thread and returns the sending end for a
// recorder's listener. The recorder and its writers share it; when its last
// copy goes the channel closes, and the thread ends once it has handled
// what was sent before.
std::shared_ptr<scrap::record::NoticeChannel> start_recording_upload(
    std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock());

}  // namespace server_api::record_upload
