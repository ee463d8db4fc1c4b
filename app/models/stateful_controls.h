// The little state some controls keep: the count-down of the General
// settings' "Test" button and the turns of the refresh controls (the peer
// lists' and the temporary password's). The views draw them
// (widgets/count_down_button.h, widgets/animated_rotation.h).
#pragma once

#include <cstdint>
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

// A turning control's turns: one more full turn on each press, and, given a
// loading flag, each time it becomes true while the control is shown; at the
// end of a turn another one while the flag is still true.
class RefreshTurns {
 public:
  RefreshTurns() = default;
  explicit RefreshTurns(const Observable<bool>& loading);
  const Observable<double>& turns() const { return turns_; }
  void addTurn();
  // At the end of a turn: another one while loading is still true.
  void onTurnEnd();
  void setMounted(bool mounted) { mounted_ = mounted; }

 private:
  const Observable<bool>* loading_ = nullptr;
  Observable<double> turns_{0.0};
  bool mounted_ = true;
  Subscription sub_;
};

// The angle a turning control is drawn at: a change of its target turns
// moves it there in a straight line over 200 ms of frame time, from where
// it is drawn at that moment.
class TurnAnimation {
 public:
  static constexpr std::int64_t kDurationUs = 200000;
  // `now` in microseconds of the frame clock.
  void setTarget(double turns, std::int64_t now);
  // The turns to draw at `now`.
  double at(std::int64_t now) const;
  // True once, at the first frame at or after the end of a movement.
  bool finishedAt(std::int64_t now);
  bool running() const { return running_; }
  double target() const { return to_; }

 private:
  double from_ = 0, to_ = 0;
  std::int64_t start_ = 0;
  bool running_ = false;
};

}  // namespace app::models
