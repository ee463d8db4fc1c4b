// The session's own zoom ("Scale custom"): a whole percent from 5 to 1000,
// kept by the core per peer as the UI option "custom_scale_percent". The
// display menu's control for it (a slider with a decrease and an increase
// button) maps percents onto the slider so that 5..100 % takes its first
// third and 100..1000 % the rest, and applies a change to the session once
// the user paused for 300 ms. No widgets: the view draws the percent and the
// position and forwards the user's moves here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/core_api.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace app::models {

inline constexpr const char* kCustomScalePercentOption = "custom_scale_percent";
inline constexpr int kMinCustomScalePercent = 5;
inline constexpr int kMaxCustomScalePercent = 1000;
inline constexpr int kDefaultCustomScalePercent = 100;

int clampCustomScalePercent(long long percent);
// A whole number (surrounding blanks allowed), clamped; none or anything
// else gives 100.
int parseCustomScalePercent(const std::optional<std::string>& text);
// Clamped, divided by 100.
double percentToScale(long long percent);

// The slider: 5 % at 0, 100 % at one third, 1000 % at 1.
double customScalePosOfPercent(int percent);
int customScalePercentOfPos(double pos);
// Within 0.006 of one third the slider rests on 100 %; kept inside 0..1.
double snapCustomScalePos(double pos);
// The thumb's label: the position's percent and "%".
std::string customScaleLabel(double pos);

class CustomScaleControls {
 public:
  static constexpr Millis kApplyDelay{300};

  struct Deps {
    Scheduler* sched = nullptr;
    // The core that keeps the session's "custom_scale_percent" and view
    // style; shared, as a change applied when the control goes outlives it.
    std::shared_ptr<CoreApi> core;
    std::string sessionId;
    // The session's canvas takes the stored percent.
    std::function<Task<void>()> updateViewStyle;
    // Every change, at once and again once applied (the display menu keeps it).
    std::function<void(int)> onScaleChanged;
    // The percent or the position the view shows changed.
    std::function<void()> changed;
  };

  explicit CustomScaleControls(Deps deps);
  ~CustomScaleControls();
  CustomScaleControls(const CustomScaleControls&) = delete;
  CustomScaleControls& operator=(const CustomScaleControls&) = delete;

  int percent() const { return percent_; }
  double position() const { return position_; }
  bool pending() const { return pendingTimer_; }

  // Reads the stored percent once the control shows; a failure keeps 100 at
  // position 0 (logged).
  Task<void> load();
  // The slider moved to `pos`.
  void onSliderChanged(double pos);
  // A button: +1 or -1 percent.
  void nudgeScale(int step);
  // Stores the percent, switches the session to "custom" when it is not,
  // and lets the canvas take it. Failures are logged; the later steps are
  // skipped.
  Task<void> applyScale(int percent);
  // The control goes. A change still waiting for its pause is applied
  // rather than lost: the menu closing right after a drag keeps the scale
  // the user saw.
  void dispose();

 private:
  void setShown(int percent, double pos);
  void debounce(int percent);
  static Task<void> apply(std::shared_ptr<Deps> deps, std::weak_ptr<bool> alive, CustomScaleControls* self,
                          int percent);

  std::shared_ptr<Deps> deps_;
  int percent_ = kDefaultCustomScalePercent;
  double position_ = 0.0;
  int lastGiven_ = kDefaultCustomScalePercent;  // the debouncer's last value
  Timer timer_;
  bool pendingTimer_ = false;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
