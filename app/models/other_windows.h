// What a session window knows of the peer's other session windows while a
// mouse drag or a touch pan lasts: its own frame and the others' canvases,
// asked through the main window when the gesture starts and dropped when it
// ends, so that the gesture can go on in the window under the pointer.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/input_geometry.h"

namespace app::models {
namespace touch {

// The peer's other session windows as this window learns of them (through
// the main window, which asks each).
class SessionWindows {
 public:
  virtual ~SessionWindows() = default;
  // This window's frame and the other windows' coordinates; none when this
  // window's frame cannot be read.
  virtual Task<std::optional<OtherWindowCoords>> otherWindowCoords() = 0;
};

}  // namespace touch

class OtherWindowsSnapshot {
 public:
  // `windows` none: nothing is ever fetched and every point stays here.
  OtherWindowsSnapshot(Scheduler& sched, touch::SessionWindows* windows) : sched_(sched), windows_(windows) {}
  ~OtherWindowsSnapshot();
  OtherWindowsSnapshot(const OtherWindowsSnapshot&) = delete;
  OtherWindowsSnapshot& operator=(const OtherWindowsSnapshot&) = delete;

  // Asks on a later turn of the loop (the gesture's own first moves go
  // first); the records are added to what an earlier unfinished gesture
  // left.
  void fetch();
  void clear();
  // The other window whose frame holds the window position `p` when `p` is
  // outside this window; none otherwise, and before the answer came.
  const RemoteWindowCoords* windowUnder(Point p) const;

  const std::optional<Rect>& frame() const { return frame_; }
  const std::vector<RemoteWindowCoords>& others() const { return others_; }

 private:
  Scheduler& sched_;
  touch::SessionWindows* windows_;
  std::optional<Rect> frame_;
  std::vector<RemoteWindowCoords> others_;
  Scheduler::TimerId timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
