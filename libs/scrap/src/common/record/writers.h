// The two file writers of the recorder and the rule that keeps or deletes a
// finished file.
#pragma once

#include <functional>
#include <memory>

#include "scrap/common/record/recording_writer.h"
#include "vexo_common/result.h"

namespace scrap::record {

vexo_common::Result<std::unique_ptr<RecordingWriter>> create_webm_writer(const RecordingContext& ctx,
                                                                         const RecordingTarget& target);
vexo_common::Result<std::unique_ptr<RecordingWriter>> create_mp4_writer(const RecordingContext& ctx,
                                                                        const RecordingTarget& target);

// What both writers keep about their file.
struct WriterState {
  RecordingContext ctx;
  std::string path;
  vexo_common::Instant created;
  bool key_seen = false;
  bool written = false;

  // The key-frame gate: false for frames before the first key frame.
  bool admit(bool key) {
    if (key) key_seen = true;
    return key_seen;
  }
  // Keeps the file when it holds a frame and is at least a second old, else
  // deletes it (after `before_delete`); then tells the listener.
  void finish(const std::function<void()>& before_delete = {}) const;
};

void send_notice(const RecordingContext& ctx, RecordingNotice notice);

}  // namespace scrap::record
