// An area of a window through which the local configuration can be
// changed, guarded against a remote user who drives this machine's pointer.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "models/common.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"

namespace app::desktop {

// A protected area: while its flag is true the content takes no pointer
// input and no keyboard focus, under a dark mask when `mask` is set. The
// pointer entering the area runs the 120 ms check (shouldBeBlocked) with
// `check`; leaving it clears the flag at once. Only the latest check sets
// the flag, and none that was running when the pointer left; the window
// coming back to the foreground runs the check again unless
// `recheckOnFront` is off (its owner tests then). Used by the home page, by
// the settings page without a mask and by the connection manager's areas
// without a check.
class RemoteBlock : public Gtk::EventBox {
 public:
  RemoteBlock(CoreApi& core, Scheduler& sched, std::shared_ptr<Observable<bool>> flag, Gtk::Widget& content,
              bool mask, BlockCheck check = {}, bool recheckOnFront = true);
  ~RemoteBlock() override;
  // The check that runs on pointer entry and when the window comes back to
  // the foreground.
  void recheck();
  bool blocked() const { return flag_->get(); }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  void on_realize() override;

 private:
  void apply(bool blocked);
  bool onWindowKey(GdkEventKey* event);

  CoreApi& core_;
  Scheduler& sched_;
  std::shared_ptr<Observable<bool>> flag_;
  BlockCheck check_;
  LatestCheck checks_;
  bool maskShown_;
  bool recheckOnFront_;
  Gtk::Overlay overlay_;
  Gtk::EventBox absorber_;
  Subscription sub_;
  std::vector<sigc::connection> windowConnections_;
};

}  // namespace app::desktop
