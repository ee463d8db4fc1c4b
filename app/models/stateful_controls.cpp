#include "models/stateful_controls.h"

#include <algorithm>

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

RefreshTurns::RefreshTurns(const Observable<bool>& loading) : loading_(&loading) {
  sub_ = loading.listen([this](const bool& on) {
    if (on) addTurn();
  });
}

void RefreshTurns::addTurn() {
  if (mounted_) turns_.set(turns_.get() + 1);
}

void RefreshTurns::onTurnEnd() {
  if (loading_ && loading_->get()) addTurn();
}

void TurnAnimation::setTarget(double turns, std::int64_t now) {
  if (turns == to_) return;
  from_ = at(now);
  to_ = turns;
  start_ = now;
  running_ = true;
}

double TurnAnimation::at(std::int64_t now) const {
  if (!running_) return to_;
  const double t = std::clamp(double(now - start_) / double(kDurationUs), 0.0, 1.0);
  return from_ + (to_ - from_) * t;
}

bool TurnAnimation::finishedAt(std::int64_t now) {
  if (!running_ || now - start_ < kDurationUs) return false;
  running_ = false;
  return true;
}

}  // namespace app::models
