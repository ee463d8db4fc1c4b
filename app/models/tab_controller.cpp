#include "models/tab_controller.h"

#include <algorithm>

#include "models/common/debug_print.h"

namespace app::models {

// ---- strip scrolling ------------------------------------------------------------------

void StripScrollController::attach(std::function<Metrics()> metrics, Animate animate) {
  metrics_ = std::move(metrics);
  animate_ = std::move(animate);
}

void StripScrollController::detachView() {
  metrics_ = nullptr;
  animate_ = nullptr;
}

double StripScrollController::maxScrollExtent() const { return metrics_ ? std::max(0.0, metrics_().maxExtent) : 0.0; }

double StripScrollController::offset() const { return metrics_ ? metrics_().offset : 0.0; }

std::optional<double> StripScrollController::targetFor(int index, int itemCount, const Metrics& m) {
  if (itemCount < 1) return std::nullopt;
  const double itemWidth = (m.viewport + m.maxExtent) / itemCount;
  std::optional<double> target;
  const double rightEdge = (index + 1) * itemWidth - m.viewport;
  const double leftEdge = index * itemWidth;
  if (rightEdge > m.offset) {
    target = rightEdge;
  } else if (leftEdge < m.offset) {
    target = leftEdge;
  }
  if (!target) return std::nullopt;
  return std::clamp(*target, 0.0, std::max(0.0, m.maxExtent));
}

void StripScrollController::scrollToItem(int index) {
  if (!metrics_) return;
  if (auto t = targetFor(index, itemCount_, metrics_())) animateTo(*t, Millis(300));
}

void StripScrollController::animateTo(double target, Millis duration) {
  if (animate_) animate_(target, duration);
}

void PageController::jumpToPage(int index) {
  page_ = index;
  if (jump_) jump_(index);
}

// ---- the controller -----------------------------------------------------------------------

DesktopTabController::DesktopTabController(DesktopTabType type, Scheduler& sched, TabBuildFlags flags)
    : type_(type), sched_(sched), flags_(flags) {}

void DesktopTabController::add(TabInfo info) {
  auto& tabs = state_.tabs;
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return t.key == info.key; });
  int index = static_cast<int>(it - tabs.begin());
  if (it == tabs.end()) {
    tabs.push_back(std::move(info));
    scroll_.setItemCount(length());
    index = length() - 1;
    refresh();
  }
  try {
    jumpTo(index, false);
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to jumpTo: ") + e.what());
  }
}

void DesktopTabController::remove(int index) {
  const int len = length();
  if (index < 0 || index >= len) return;
  const std::string key = state_.tabs[index].key;
  const int selected = state_.selected;
  int next;
  if (index == len - 1 || index < selected) {
    next = std::max(0, selected - 1);
  } else {
    next = 0;
  }
  state_.tabs.erase(state_.tabs.begin() + index);
  scroll_.setItemCount(length());
  refresh();
  jumpTo(next);
  if (onRemoved) onRemoved(index, key);
}

void DesktopTabController::closeBy(std::optional<std::string> key) {
  if (!key) {
    if (state_.selected < length()) remove(state_.selected);
    return;
  }
  for (int i = 0; i < length(); ++i) {
    if (state_.tabs[i].key == *key) {
      remove(i);
      return;
    }
  }
}

bool DesktopTabController::jumpTo(int index, bool callOnSelected) {
  if (index < 0) return false;
  state_.selected = index;
  refresh();
  pendingJump_ = Timer(sched_, sched_.schedule(Millis(100), [this, index] {
    pages_.jumpToPage(index);
    scroll_.setItemCount(length());
    if (scroll_.attached() && index < scroll_.itemCount()) scroll_.scrollToItem(index);
  }));
  const bool always = flags_.incomingOnly || flags_.outgoingOnly;
  if ((callOnSelected || always) && index < length() && onSelected) onSelected(state_.tabs[index].key);
  return true;
}

bool DesktopTabController::jumpToByKey(const std::string& key) {
  for (int i = 0; i < length(); ++i) {
    if (state_.tabs[i].key == key) return jumpTo(i);
  }
  return false;
}

bool DesktopTabController::jumpToByKeyAndDisplay(const std::string& key, int display, bool isCamera) {
  if (!pageDisplay) return false;
  for (int i = 0; i < length(); ++i) {
    const TabInfo& t = state_.tabs[i];
    if (t.key != key) continue;
    if (pageDisplay(t, isCamera) == std::optional<int>(display)) return jumpTo(i);
  }
  return false;
}

TabPage DesktopTabController::widget(const std::string& key) const {
  for (const TabInfo& t : state_.tabs) {
    if (t.key == key) return t.page;
  }
  return nullptr;
}

void DesktopTabController::clear() {
  state_.tabs.clear();
  refresh();
}

// ---- rules of the views ---------------------------------------------------------------------

bool isMainWindowType(DesktopTabType type) {
  return type == DesktopTabType::main || type == DesktopTabType::cm || type == DesktopTabType::install;
}

bool isHideSingleItem(const DesktopTabController& c) {
  return (c.tabType() == DesktopTabType::main && c.length() == 1) || c.tabType() == DesktopTabType::install;
}

int tabHeight(DesktopTabType type) {
  return type == DesktopTabType::main || type == DesktopTabType::install ? 27 : 28;
}

bool showDividerAfter(int index, int selected) { return index != selected && index + 1 != selected; }

void onTabVisibilityChanged(std::vector<std::string>& keys, const std::string& key, double fraction,
                            const DesktopTabController& c) {
  if (fraction >= kVisibleFraction) {
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
    return;
  }
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  const auto& tabs = c.state().tabs;
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [&](const std::string& k) {
                              return std::none_of(tabs.begin(), tabs.end(),
                                                  [&](const TabInfo& t) { return t.key == k; });
                            }),
             keys.end());
}

std::vector<std::string> existingInvisibleTab(const std::vector<std::string>& keys, const DesktopTabController& c) {
  std::vector<std::string> out;
  const auto& tabs = c.state().tabs;
  for (const std::string& k : keys) {
    if (std::any_of(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return t.key == k; })) out.push_back(k);
  }
  return out;
}

bool showTabDropDown(const DesktopTabController& c) {
  switch (c.tabType()) {
    case DesktopTabType::remoteScreen:
    case DesktopTabType::fileTransfer:
    case DesktopTabType::viewCamera:
    case DesktopTabType::portForward:
    case DesktopTabType::cm:
      return c.length() > 1;
    default:
      return false;
  }
}

std::string dropDownItemText(const DesktopTabController& c, const std::string& key,
                             const std::function<std::string(const std::string&)>& label) {
  const auto& tabs = c.state().tabs;
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return t.key == key; });
  const int position = static_cast<int>(it - tabs.begin()) + 1;
  std::string text = it == tabs.end() ? key : it->label;
  if (label) text = label(key);
  return std::to_string(position) + ". " + text;
}

bool toggleMaximize(WindowControl& w) {
  if (w.isMaximized()) {
    w.unmaximize();
    return false;
  }
  w.maximize();
  return true;
}

}  // namespace app::models
