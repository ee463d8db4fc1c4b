// Recording of the remote screen on the controlling side: whether the session
// records (the user's wish and the peer's permission, both in the login
// context), the announcement of each change to the display threads, the UI
// and the peer, and each display thread's own recording of the frames it
// receives (files named "outgoing_...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/core/login_context.h"
#include "client/core/session.h"
#include "client/core/ui_handler.h"
#include "client/features/media_message.h"
#include "message.pb.h"
#include "scrap/common/record/record.h"

namespace client {

// One display thread's recording: a record flag and a recorder slot whose
// recorder opens its first file on the first frame written.
class DisplayRecording {
 public:
  // With `start` a new slot replaces the current one (finishing any file);
  // without it the slot is emptied.
  void record_screen(bool start, const std::string& peer_id, std::size_t display, bool camera,
                     std::shared_ptr<vexo_common::Clock> clock = nullptr);
  // Writes a received frame at the decoded picture's size while recording;
  // the recorder's errors are dropped.
  void write(const jqb::VideoFrame& frame, std::uint32_t width, std::uint32_t height);
  bool recording() const { return record_; }

 private:
  bool record_ = false;
  scrap::record::RecorderHolder slot_ = std::make_shared<scrap::record::RecorderSlot>();
};

// Who hears of a change of the recording state.
struct RecordingAudience {
  std::vector<std::shared_ptr<MediaChannel>> displays;  // each display's decoder thread
  const UiHandler* ui = nullptr;                        // the event "record_status"
  std::shared_ptr<CommandChannel> loop;                 // the loop's own inbox: the peer's notice
};

// Recomputes the state: recording is on while the user wants it and the peer
// permits it (a wish without permission is cleared). A change is stored in
// `recording` and announced once to every display thread, the UI and the
// peer (a Misc client_record_status queued as a SendMessage). True when it
// changed.
bool update_recording(const SharedLoginContext& lc, bool& recording, const RecordingAudience& audience);

}  // namespace client
