#include "models/toolbar_custom_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "models/common/debug_print.h"

namespace app::models {

int clampCustomScalePercent(long long percent) {
  return static_cast<int>(std::clamp<long long>(percent, kMinCustomScalePercent, kMaxCustomScalePercent));
}

int parseCustomScalePercent(const std::optional<std::string>& text) {
  if (!text) return kDefaultCustomScalePercent;
  const std::string& s = *text;
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return kDefaultCustomScalePercent;
  const auto e = s.find_last_not_of(" \t\r\n");
  const std::string t = s.substr(b, e - b + 1);
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return kDefaultCustomScalePercent;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return kDefaultCustomScalePercent;
  }
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  // Digits beyond the range still say "very large" or "very small".
  return clampCustomScalePercent(v);
}

double percentToScale(long long percent) { return clampCustomScalePercent(percent) / 100.0; }

double customScalePosOfPercent(int percent) {
  const int p = clampCustomScalePercent(percent);
  if (p <= 100) return (p - 5) / 95.0 / 3.0;
  return 1.0 / 3.0 + (p - 100) / 900.0 * 2.0 / 3.0;
}

int customScalePercentOfPos(double pos) {
  if (!std::isfinite(pos) || pos <= 0) return kMinCustomScalePercent;
  if (pos >= 1) return kMaxCustomScalePercent;
  const double p = pos > 1.0 / 3.0 ? 100 + (pos - 1.0 / 3.0) / (2.0 / 3.0) * 900 : 5 + pos / (1.0 / 3.0) * 95;
  return clampCustomScalePercent(std::llround(p));
}

double snapCustomScalePos(double pos) {
  if (!std::isfinite(pos) || pos < 0) return 0.0;
  if (pos > 1) return 1.0;
  if (std::abs(pos - 1.0 / 3.0) <= 0.006) return 1.0 / 3.0;
  return pos;
}

std::string customScaleLabel(double pos) { return std::to_string(customScalePercentOfPos(pos)) + "%"; }

CustomScaleControls::CustomScaleControls(Deps deps) : deps_(std::make_shared<Deps>(std::move(deps))) {}

CustomScaleControls::~CustomScaleControls() { dispose(); }

void CustomScaleControls::setShown(int percent, double pos) {
  percent_ = percent;
  position_ = pos;
  if (deps_->changed) deps_->changed();
}

Task<void> CustomScaleControls::load() {
  std::weak_ptr<bool> alive = alive_;
  auto deps = deps_;
  if (!deps->core) co_return;
  auto r = co_await deps->core->sessionGetUiOption(deps->sessionId, kCustomScalePercentOption);
  if (alive.expired() || disposed_) co_return;
  if (!r) {
    debugPrint("[CustomScale] Failed to get initial value: " + r.error());
    co_return;
  }
  const int p = parseCustomScalePercent(*r);
  // The pause rule compares with what the session holds: a later move back
  // to the stored percent is no change.
  lastGiven_ = p;
  setShown(p, customScalePosOfPercent(p));
}

void CustomScaleControls::debounce(int percent) {
  if (percent == lastGiven_) return;
  lastGiven_ = percent;
  if (!deps_->sched) return;
  pendingTimer_ = true;
  timer_ = Timer(*deps_->sched, deps_->sched->schedule(kApplyDelay, [this] {
                   pendingTimer_ = false;
                   applyScale(lastGiven_).detachLogged();
                 }));
}

void CustomScaleControls::onSliderChanged(double pos) {
  if (disposed_) return;
  const double snapped = snapCustomScalePos(pos);
  const int p = customScalePercentOfPos(snapped);
  if (p == percent_ && snapped == position_) return;
  setShown(p, snapped);
  if (deps_->onScaleChanged) deps_->onScaleChanged(p);
  debounce(p);
}

void CustomScaleControls::nudgeScale(int step) {
  if (disposed_) return;
  const int p = clampCustomScalePercent(static_cast<long long>(percent_) + step);
  setShown(p, customScalePosOfPercent(p));
  if (deps_->onScaleChanged) deps_->onScaleChanged(p);
  debounce(p);
}

Task<void> CustomScaleControls::applyScale(int percent) {
  const int p = clampCustomScalePercent(percent);
  if (!disposed_) setShown(p, position_);
  return apply(deps_, alive_, disposed_ ? nullptr : this, p);
}

Task<void> CustomScaleControls::apply(std::shared_ptr<Deps> deps, std::weak_ptr<bool> alive,
                                      CustomScaleControls* self, int percent) {
  const auto failed = [](const std::string& e) { debugPrint("[CustomScale] Apply failed: " + e); };
  if (deps->core) {
    CoreApi& core = *deps->core;
    auto r = co_await core.sessionSetUiOption(deps->sessionId, kCustomScalePercentOption, std::to_string(percent));
    if (!r) {
      failed(r.error());
      co_return;
    }
    auto vs = co_await core.sessionGetViewStyle(deps->sessionId);
    if (!vs) {
      failed(vs.error());
      co_return;
    }
    if (!*vs || **vs != "custom") {
      auto set = co_await core.sessionSetViewStyle(deps->sessionId, "custom");
      if (!set) {
        failed(set.error());
        co_return;
      }
    }
  }
  if (deps->updateViewStyle) {
    auto r = co_await deps->updateViewStyle();
    if (!r) {
      failed(r.error());
      co_return;
    }
  }
  // A control that went meanwhile has nobody to tell.
  if (self && !alive.expired() && !self->disposed_ && deps->onScaleChanged) deps->onScaleChanged(percent);
}

void CustomScaleControls::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (pendingTimer_) {
    timer_.cancel();
    pendingTimer_ = false;
    apply(deps_, alive_, nullptr, lastGiven_).detachLogged();
  }
}

}  // namespace app::models
