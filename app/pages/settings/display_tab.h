// The settings window's Display tab: the defaults of new sessions (view and
// scroll style, image quality with its custom bitrate and frame rate, codec,
// trackpad speed and the other default options), stored as the user's.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/settings_model.h"
#include "pages/settings/settings_tab_context.h"

namespace app::desktop {

class DisplaySettingsTab {
 public:
  explicit DisplaySettingsTab(SettingsTabContext& ctx) : ctx_(ctx) {}

  // Empty without the core's calls.
  Gtk::Widget* build();

 private:
  Gtk::Widget* customQualityBlock();
  Gtk::Widget* radioGroup(const std::vector<std::pair<std::string, std::string>>& choices, const std::string& current,
                          bool enabled, std::function<void(const std::string&)> onPick);
  // Stores a default of new sessions; with `rebuild` the tab is built again
  // once it is stored.
  void storeUserDefault(const std::string& key, const std::string& value, bool rebuild);

  SettingsTabContext& ctx_;
  // The trackpad speed and custom quality, for one build of the tab.
  int trackpadSpeed_ = 100;
  std::unique_ptr<models::CustomQualityModel> customQuality_;
};

}  // namespace app::desktop
