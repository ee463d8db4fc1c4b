#include "models/other_windows.h"

#include "models/common/debug_print.h"

namespace app::models {

OtherWindowsSnapshot::~OtherWindowsSnapshot() {
  if (timer_ != 0) sched_.cancel(timer_);
}

void OtherWindowsSnapshot::fetch() {
  if (!windows_) return;
  if (timer_ != 0) sched_.cancel(timer_);
  std::weak_ptr<bool> alive = alive_;
  timer_ = sched_.schedule(Millis(0), [this, alive] {
    timer_ = 0;
    windows_->otherWindowCoords().then([this, alive](const Result<std::optional<OtherWindowCoords>>& r) {
      if (alive.expired()) return;
      if (!r.ok()) {
        debugPrint("Failed to get the other windows' coordinates: " + r.error());
        return;
      }
      if (!r.value()) {
        frame_.reset();
        return;
      }
      frame_ = r.value()->frame;
      for (const auto& c : r.value()->others) others_.push_back(c);
    });
  });
}

void OtherWindowsSnapshot::clear() {
  frame_.reset();
  others_.clear();
}

const RemoteWindowCoords* OtherWindowsSnapshot::windowUnder(Point p) const {
  if (others_.empty() || !frame_) return nullptr;
  // The frames are in the view's logical pixels, as the pointer's position.
  if (isPointInRect(p, rectLTWH(0, 0, frame_->width(), frame_->height()))) return nullptr;
  return findRemoteCoords(p, others_);
}

}  // namespace app::models
