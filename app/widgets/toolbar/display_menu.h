// The toolbar's display menu: fitting the window to the remote display, the
// view and scroll styles with the custom scale, image quality, codec,
// resolution, virtual displays, the cursor, display and privacy toggles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "widgets/toolbar/menu_host.h"
#include "models/model_records.h"
#include "models/toolbar_custom_scale.h"
#include "models/toolbar_entries.h"
#include "models/toolbar_screen_adjustor.h"

namespace Gtk {
class Button;
}
namespace app::desktop {
class PopupMenuWindow;
}
namespace app::models {
struct PrivacyFacts;
struct VirtualDisplayFacts;
}

namespace app::desktop::toolbar {

class DisplayMenu {
 public:
  DisplayMenu(ToolbarMenuHost& bar, Scheduler& sched) : bar_(bar), sched_(sched) {}
  DisplayMenu(const DisplayMenu&) = delete;
  DisplayMenu& operator=(const DisplayMenu&) = delete;

  Task<void> open(Gtk::Button& from);

  // The menu's parts that are also session shortcuts (building them
  // registers the shortcuts).
  std::vector<models::TRadioMenu> imageQualityList(const std::string& group);
  std::vector<models::TRadioMenu> codecList(const std::optional<std::string>& alternatives,
                                            const std::string& preference);
  std::vector<models::TToggleMenu> cursorToggles(const std::string& viewStyle);
  std::vector<models::TToggleMenu> displayToggles();
  std::vector<models::TToggleMenu> privacyEntries();
  // The privacy mode the session is in ("" when none).
  std::string privacyState();
  // The shortcuts "privacy_mode_1" ("privacy_mode_impl_mag_tip") and
  // "privacy_mode_2" ("privacy_mode_impl_virtual_display_tip"), and
  // "plug_out_all_virtual_displays".
  void privacyShortcut(const std::string& tipKey);
  void plugOutAllShortcut();

 private:
  const ToolbarSession& s() const { return bar_.session(); }

  std::optional<std::pair<models::ScreenInfo, models::Rect>> windowAndScreen();
  std::optional<models::Rect> adjustedFrame(bool forMenu);
  bool windowCanBeAdjusted(const std::string& viewStyle);
  Task<void> doAdjustWindow();
  Task<void> sleepFor(Millis d);
  void reopenDisplayMenu(const MenuAnchor& anchor);
  Task<void> openDisplayMenuAt(MenuAnchor anchor);
  std::shared_ptr<MenuEntryBase> customScaleEntry();
  std::shared_ptr<MenuEntryBase> edgeThicknessEntry(int value);
  // What the privacy menu and shortcuts read of the session, in `state`.
  models::PrivacyFacts privacyFacts(std::string state);
  models::VirtualDisplayFacts virtualDisplayFacts();
  std::vector<std::shared_ptr<MenuEntryBase>> virtualDisplayMenu();
  void showSwitchToFirstDisplay();
  std::vector<std::shared_ptr<MenuEntryBase>> resolutionEntries();
  Task<void> changeResolution(std::int64_t display, models::Resolution want);
  Task<void> fitAfterResolution(models::Resolution want);

  ToolbarMenuHost& bar_;
  Scheduler& sched_;
  Timer waitTimer_, fitTimer_;
  models::ScreenAdjustorFrame adjustor_;
  Subscription privacySub_;
  PopupMenuWindow* popup_ = nullptr;  // while the menu is open
  int popupGen_ = 0;
  int customScalePercent_ = models::kDefaultCustomScalePercent;
};

}  // namespace app::desktop::toolbar
