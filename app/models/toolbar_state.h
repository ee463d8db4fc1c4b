// Whether a session's toolbar is pinned, collapsed to its handle or hidden.
// The pin is one setting for every session ("remoteMenubarState", a JSON
// object {"pin": bool} among the UI's local options); collapse and hide are
// the session's toggle options "collapse_toolbar" and "hide-toolbar".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/core_api.h"

namespace app::models {

class ToolbarState {
 public:
  // Reads the pin; an unreadable "remoteMenubarState" leaves it off (logged).
  explicit ToolbarState(CoreApi& calls);

  bool pin() const { return pin_.get(); }
  Observable<bool>& pinObservable() { return pin_; }
  Observable<bool> collapse{false};
  Observable<bool> hide{false};
  Observable<bool> initialized{false};

  // Loads collapse and hide once (both asked at the same time). A failed
  // request leaves them as they were, still marks the state initialised and
  // answers the error.
  Task<void> init(const std::string& sessionId);
  // Flips the pin and stores it for every toolbar made afterwards.
  void switchPin();
  // Flip at once and ask the core to toggle the stored option.
  void switchHide(const std::string& sessionId);
  void switchCollapse(const std::string& sessionId);

 private:
  CoreApi& calls_;
  Observable<bool> pin_{false};
  bool initializing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The automatic collapse: every trigger restarts a 5-second countdown; when
// it runs out an unpinned, expanded toolbar whose pointer is over the remote
// view and that is not being dragged collapses (only the observable: the
// stored "collapse_toolbar" keeps its value).
class ToolbarAutoHide {
 public:
  static constexpr Millis kDelay{5000};
  ToolbarAutoHide(Scheduler& sched, ToolbarState& state, std::function<bool()> dragging)
      : sched_(sched), state_(state), dragging_(std::move(dragging)) {}

  void trigger();
  // The page's enter/leave report for the remote view.
  void pointerInView(bool inView);
  bool pointerIsInView() const { return pointerInView_; }
  std::int64_t value() const { return value_; }

 private:
  void fire();

  Scheduler& sched_;
  ToolbarState& state_;
  std::function<bool()> dragging_;
  std::int64_t value_ = 0;
  bool pointerInView_ = false;
  Timer timer_;
};

}  // namespace app::models
