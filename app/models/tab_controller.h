// The tabs of a window: every window of the UI (main window, connection
// manager, install page, the session windows) is a tab bar whose model is a
// DesktopTabController. The controller keeps the ordered tabs and the
// selected index, tells its views on every change, and drives the strip's
// scrolling and the page area through two small controllers that the views
// attach to. No widgets here: a tab's page is an opaque view handle that the
// views library makes and the controller only keeps alive.
//
// Also here, without widgets so they are tested headless: the rules the tab
// bar views apply (hidden tabs, the drop-down, dividers, double clicks on the
// title strip, maximise toggling through a window seam).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace Gtk {
class Widget;
}  // namespace Gtk

namespace app::models {

// Compared by identity only.
enum class DesktopTabType { main, cm, remoteScreen, fileTransfer, viewCamera, portForward, terminal, install };

// The page a tab shows: a view made (and destroyed) by the views library; the
// tab keeps it alive, so the page keeps its identity and its state while the
// tab exists.
using TabPage = std::shared_ptr<Gtk::Widget>;

// One tab. Immutable once added.
struct TabInfo {
  std::string key;    // unique within a controller: a peer ID, "Home", "Settings", ...
  std::string label;  // shown, or handed to the tab bar's label getter
  // Material Icons glyph names; an icon is shown only when both are set.
  std::optional<std::string> selectedIcon;
  std::optional<std::string> unselectedIcon;
  bool closable = true;
  std::function<void()> onTabCloseButton;  // replaces plain removal when set
  std::function<void()> onTap;             // after the tab was selected by a click
  TabPage page;
};

// Horizontal scrolling of the tab strip, for items of equal width. The strip
// view attaches itself: it reports its metrics and performs the animations.
class StripScrollController {
 public:
  struct Metrics {
    double viewport = 0;   // visible width
    double maxExtent = 0;  // content width minus viewport, >= 0
    double offset = 0;
  };
  using Animate = std::function<void(double target, Millis duration)>;

  int itemCount() const { return itemCount_; }
  void setItemCount(int n) { itemCount_ = n; }

  void attach(std::function<Metrics()> metrics, Animate animate);
  void detachView();
  bool attached() const { return static_cast<bool>(metrics_); }
  // 0 while not attached.
  double maxScrollExtent() const;
  double offset() const;
  bool canScroll() const { return maxScrollExtent() > 0; }

  // The offset that brings item `index` into view, clamped to 0..maxExtent;
  // none when it is in view already (or the count is below 1).
  static std::optional<double> targetFor(int index, int itemCount, const Metrics& m);
  // Animates to targetFor() over 300 ms; nothing when not attached.
  void scrollToItem(int index);
  // Animates to an offset (unclamped: the strip's physics settle it).
  void animateTo(double target, Millis duration);

 private:
  int itemCount_ = 0;
  std::function<Metrics()> metrics_;
  Animate animate_;
};

// The page area's switcher; the page view attaches the jump.
class PageController {
 public:
  void attach(std::function<void(int)> jump) { jump_ = std::move(jump); }
  void detachView() { jump_ = nullptr; }
  bool attached() const { return static_cast<bool>(jump_); }
  int page() const { return page_; }
  void jumpToPage(int index);

 private:
  int page_ = 0;
  std::function<void(int)> jump_;
};

struct DesktopTabState {
  std::vector<TabInfo> tabs;
  int selected = 0;
};

// Build flags that change when onSelected is called (incoming-only and
// outgoing-only builds always call it).
struct TabBuildFlags {
  bool incomingOnly = false;
  bool outgoingOnly = false;
};

class DesktopTabController {
 public:
  // `sched` runs the delayed page switch; it must outlive the controller.
  DesktopTabController(DesktopTabType type, Scheduler& sched, TabBuildFlags flags = {});
  DesktopTabController(const DesktopTabController&) = delete;
  DesktopTabController& operator=(const DesktopTabController&) = delete;

  DesktopTabType tabType() const { return type_; }
  const DesktopTabState& state() const { return state_; }
  // Runs after every update or refresh of the state (also when nothing
  // visible changed: views rebuild from state()).
  [[nodiscard]] Subscription listen(std::function<void()> onChange) const {
    return revision_.listen([f = std::move(onChange)](const std::uint64_t&) { f(); });
  }
  StripScrollController& scrollController() { return scroll_; }
  PageController& pageController() { return pages_; }

  // Appends a tab (or, when its key is present, selects the present tab and
  // changes nothing else) and selects it without calling onSelected.
  void add(TabInfo info);
  // Ignores an index outside the list. Selects the neighbour it computes
  // (with onSelected), then calls onRemoved.
  void remove(int index);
  // No key: removes the selected tab; a key: the first tab with it.
  void closeBy(std::optional<std::string> key = std::nullopt);
  // Below 0: false, nothing changes. Otherwise selects the index at once and
  // 100 ms later switches the page and scrolls the strip to it.
  bool jumpTo(int index, bool callOnSelected = true);
  bool jumpToByKey(const std::string& key);
  // Selects the tab with that key whose session shows `display` (asked of
  // `pageDisplay`, which the session pages set).
  bool jumpToByKeyAndDisplay(const std::string& key, int display, bool isCamera = false);
  int length() const { return static_cast<int>(state_.tabs.size()); }
  // The page of the first tab with that key, or null.
  TabPage widget(const std::string& key) const;
  // Empties the list; selection, item count and callbacks stay; no onRemoved.
  void clear();
  // Tells the views to rebuild without a change.
  void refresh() { revision_.set(revision_.get() + 1); }

  std::function<void(int index, const std::string& key)> onRemoved;
  std::function<void(const std::string& key)> onSelected;
  // The display shown by a tab's session page (none when it has no session).
  std::function<std::optional<int>(const TabInfo& tab, bool isCamera)> pageDisplay;

 private:
  DesktopTabType type_;
  Scheduler& sched_;
  TabBuildFlags flags_;
  DesktopTabState state_;
  Observable<std::uint64_t> revision_{0};
  StripScrollController scroll_;
  PageController pages_;
  Timer pendingJump_;
};

// ---- rules of the tab bar views -----------------------------------------------------

// Main windows (main, cm, install) are moved and sized as the main window.
bool isMainWindowType(DesktopTabType type);
// The strip shows no chips: a main controller with only its Home tab, or an
// install page.
bool isHideSingleItem(const DesktopTabController& c);
// A chip's height: 27 for main and install, else 28.
int tabHeight(DesktopTabType type);
// The divider after chip `index` shows unless it or the next chip is selected.
bool showDividerAfter(int index, int selected);

// The keys of tabs less than 75 % visible in the strip, kept from the chips'
// visibility reports.
inline constexpr double kVisibleFraction = 0.75;
void onTabVisibilityChanged(std::vector<std::string>& invisibleKeys, const std::string& key, double fraction,
                            const DesktopTabController& c);
// The hidden keys that still belong to a tab, in list order.
std::vector<std::string> existingInvisibleTab(const std::vector<std::string>& invisibleKeys,
                                              const DesktopTabController& c);
// More than one tab and a session or connection-manager window.
bool showTabDropDown(const DesktopTabController& c);
// A drop-down entry: the tab's position counted from 1, ". " and its label
// (the key when no tab has it; `label` replaces the tab's label when given).
std::string dropDownItemText(const DesktopTabController& c, const std::string& key,
                             const std::function<std::string(const std::string&)>& label = {});

// Double clicks on the title strip: remembers each tap (shared by the tab
// bars of one engine) and answers true when it came within the system's
// double-click time of the previous one.
class BarClickDetector {
 public:
  bool tap(std::int64_t nowMs, std::int64_t doubleClickMs) {
    const std::int64_t previous = last_;
    last_ = nowMs;
    return nowMs - previous < doubleClickMs;
  }
  std::int64_t lastBarClickTime() const { return last_; }

 private:
  std::int64_t last_ = 0;
};

// What the tab bar does to its window. The views implement it over the
// window host for the window's id.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void startDragging() = 0;
  virtual bool isMaximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  virtual void close() = 0;
};
// Restores a maximised window (answers false) or maximises it (true).
bool toggleMaximize(WindowControl& w);

// What a session window asks before it closes, however the close came: its
// own close button or the window manager's (Alt+F4, a taskbar's close). The
// window's tab bar registers it in the window's instance registry. Answers
// true when the window may go, its sessions ended by then; false keeps the
// window and its sessions (a question the user declined).
class WindowCloseCheck {
 public:
  virtual ~WindowCloseCheck() = default;
  virtual Task<bool> mayClose() = 0;
};

}  // namespace app::models
