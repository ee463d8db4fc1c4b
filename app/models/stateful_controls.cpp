#include "models/stateful_controls.h"

namespace app::models {

std::string CountDown::text(const std::string& label) const {
  const View& v = view_.get();
  return v.counting ? std::to_string(v.secondsLeft) + " s" : label;
}

void CountDown::press(const std::function<void()>& action) {
  if (view_.get().counting) return;
  if (action) action();
  view_.set(View{true, kSeconds});
  timer_ = Timer(sched_, sched_.schedule(Millis(1000), [this] { tick(); }, true));
}

void CountDown::tick() {
  View v = view_.get();
  if (v.secondsLeft > 0) {
    --v.secondsLeft;
    view_.set(v);
    return;
  }
  timer_.cancel();
  view_.set(View{false, 0});
}

RefreshTurns::RefreshTurns(const Observable<bool>& loading) : loading_(loading) {
  sub_ = loading_.listen([this](const bool& on) {
    if (on && mounted_) turns_.set(turns_.get() + 1);
  });
}

void RefreshTurns::onTurnEnd() {
  if (loading_.get() && mounted_) turns_.set(turns_.get() + 1);
}

}  // namespace app::models
