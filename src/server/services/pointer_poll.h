// The local pointer poller's part of the host's context: its thread and the
// wake-ups around it. A peer's input that may have moved the pointer notes
// it on the activity descriptor, and the poller samples at once; a change of
// the sampled position is told to the position service ("mouse_pos"), whose
// worker then sends it. The poller itself is cursor_service's.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "vexo_common/locked.h"
#include "vexo_common/thread.h"

namespace server::cursor_service {

class PointerPoll {
 public:
  PointerPoll();
  // Stops the poller and waits for it, then closes the descriptor.
  ~PointerPoll();
  PointerPoll(const PointerPoll&) = delete;
  PointerPoll& operator=(const PointerPoll&) = delete;

  // Readable after each note (-1 when it could not be made); the poller
  // drains it.
  int activity_fd() const { return fd_; }
  void note_activity();
  // Told after each change of the sampled position; "mouse_pos" sets it.
  vexo_common::HookSlot<std::function<void()>> on_moved;
  // Whether the running poller hears the X server's cursor changes: while it
  // does, "mouse_cursor" runs when told (and at least once per idle limit).
  std::atomic<bool> cursor_events_watched{false};
  // Told on each cursor change the poller hears, and when it stops hearing
  // them; "mouse_cursor" sets it.
  vexo_common::HookSlot<std::function<void()>> on_cursor_changed;

 private:
  friend void start_pointer_poll(PointerPoll& poll);
  friend void stop_pointer_poll(PointerPoll& poll);
  int fd_ = -1;
  std::mutex lock_;          // around the start of a poller
  vexo_common::Thread thread_;  // the running poller, or the last one
};

}  // namespace server::cursor_service
