// The little state some controls keep: the count-down of the General
// settings' "Test" button and the turns of the peer list's spinning refresh
// control. The views draw them (widgets/count_down_button.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/common/observable.h"
#include "models/common/scheduler.h"

namespace app::models {

// After a press the button is disabled and counts 5 s ... 0 s, one step a
// second, then shows its label again (about six seconds in all).
class CountDown {
 public:
  static constexpr int kSeconds = 5;
  // `sched` must outlive this object; destroying it stops the count.
  explicit CountDown(Scheduler& sched) : sched_(sched) {}

  struct View {
    bool counting = false;
    int secondsLeft = 0;
    friend bool operator==(const View&, const View&) = default;
  };
  const Observable<View>& view() const { return view_; }
  bool enabled() const { return !view_.get().counting; }
  // The text shown: `label` while idle, else "<n> s".
  std::string text(const std::string& label) const;

  // Ignored while counting: runs `action`, then starts counting.
  void press(const std::function<void()>& action);

 private:
  void tick();
  Scheduler& sched_;
  Observable<View> view_;
  Timer timer_;
};

// A refresh control's turns: one more full turn each time the loading flag
// becomes true while the control is shown.
class RefreshTurns {
 public:
  explicit RefreshTurns(const Observable<bool>& loading);
  const Observable<double>& turns() const { return turns_; }
  // At the end of a turn: another one while loading is still true.
  void onTurnEnd();
  void setMounted(bool mounted) { mounted_ = mounted; }

 private:
  const Observable<bool>& loading_;
  Observable<double> turns_{0.0};
  bool mounted_ = true;
  Subscription sub_;
};

}  // namespace app::models
