// The overlay state of a session page: whether presses on the page are
// blocked while a floating view (the chat window) has the focus, and what a
// blocked press does. A fresh state is bound when the first frame shows,
// unless privacy mode was toggled in the last 3 seconds (its dialogs stay).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "models/common/observable.h"
#include "models/common/scheduler.h"

namespace app::models {

class FFI;
class SessionUi;

class BlockableOverlayState {
 public:
  BlockableOverlayState();
  // Each state has a key of its own: a new state is a new dialog host.
  std::int64_t key() const { return key_; }
  const Observable<bool>& middleBlocked() const { return middleBlocked_; }
  // Writes only a change.
  void setMiddleBlocked(bool v) { middleBlocked_.set(v); }
  [[nodiscard]] Subscription addMiddleBlockedListener(std::function<void(bool)> cb) const;
  // What a press on the blocked page does.
  const std::function<void()>& onMiddleBlockedClick() const { return onBlockedClick_; }
  void setOnMiddleBlockedClick(std::function<void()> f) { onBlockedClick_ = std::move(f); }
  // Binds the state to the session: a press on the blocked page unblocks it.
  void applyFfi(FFI& ffi);

 private:
  std::int64_t key_;
  Observable<bool> middleBlocked_{false};
  std::function<void()> onBlockedClick_;
};

// The time of the last privacy-mode toggle of this process (the toolbar
// sets it), in monotonic milliseconds of `sched`; an hour before the first
// read when nothing toggled yet.
std::int64_t togglePrivacyModeTime(const Scheduler& sched);
void setTogglePrivacyModeTime(std::int64_t ms);

// The first-frame rule of a session page: more than 3 s after the last
// privacy-mode toggle, the session's dialogs go and `state` becomes a fresh
// state bound to the session (answers true); otherwise nothing changes.
bool renewOverlayOnFirstFrame(std::shared_ptr<BlockableOverlayState>& state, FFI& ffi, const Scheduler& sched);

}  // namespace app::models
