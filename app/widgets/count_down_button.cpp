#include "widgets/count_down_button.h"

namespace app::desktop {

CountDownButton::CountDownButton(std::string label, std::function<void()> action, Scheduler& sched)
    : label_(std::move(label)), action_(std::move(action)), countDown_(sched) {
  sub_ = countDown_.view().listen([this](const models::CountDown::View&) { update(); });
  signal_clicked().connect([this] { countDown_.press(action_); });
  update();
}

void CountDownButton::update() {
  set_label(countDown_.text(label_));
  set_sensitive(countDown_.enabled());
}

}  // namespace app::desktop
