#include "models/model_overlay.h"

#include <atomic>
#include <optional>

#include "models/model.h"

namespace app::models {

namespace {
std::atomic<std::int64_t> nextKey{1};
std::optional<std::int64_t> toggleTime;  // UI thread only
}  // namespace

BlockableOverlayState::BlockableOverlayState() : key_(nextKey.fetch_add(1)) {}

Subscription BlockableOverlayState::addMiddleBlockedListener(std::function<void(bool)> cb) const {
  return middleBlocked_.listen([cb = std::move(cb)](const bool& v) { cb(v); });
}

void BlockableOverlayState::applyFfi(FFI&) {
  // The session's dialogs show in the window's own overlay here; what binds
  // to the session is the way out of the blocked state.
  onBlockedClick_ = [this] { setMiddleBlocked(false); };
}

std::int64_t togglePrivacyModeTime(const Scheduler& sched) {
  if (!toggleTime) toggleTime = sched.monotonic_ms() - 3600 * 1000;
  return *toggleTime;
}

void setTogglePrivacyModeTime(std::int64_t ms) { toggleTime = ms; }

bool renewOverlayOnFirstFrame(std::shared_ptr<BlockableOverlayState>& state, FFI& ffi, const Scheduler& sched) {
  if (sched.monotonic_ms() - togglePrivacyModeTime(sched) <= 3000) return false;
  ffi.ui().dismissAllDialogs();
  state = std::make_shared<BlockableOverlayState>();
  state->applyFfi(ffi);
  return true;
}

}  // namespace app::models
