#include "pages/home_settings_entries.h"

#include <string>
#include <utility>
#include <vector>

#include "models/common/debug_print.h"
#include "pages/desktop_tab_page.h"

namespace app::desktop {

namespace {

constexpr std::pair<const char*, SettingsTabKey> kPageNames[] = {
    {"general", SettingsTabKey::general}, {"safety", SettingsTabKey::safety},   {"network", SettingsTabKey::network},
    {"display", SettingsTabKey::display}, {"account", SettingsTabKey::account}, {"about", SettingsTabKey::about},
};

}  // namespace

void openSettingsThroughTabs(HomePageDeps& deps, models::InstanceRegistry& registry) {
  deps.openSettings = [&registry] { DesktopTabPage::onAddSetting(registry); };
  deps.openSettingsPage = [&registry](const std::string& page) {
    if (page.empty()) {
      const auto& keys = settingsTabKeys(registry);
      if (!keys.empty()) switch2page(registry, keys.front());
      return;
    }
    for (const auto& [name, key] : kPageNames)
      if (page == name) return switch2page(registry, key);
    debugPrint("no settings page named " + page);
  };
}

}  // namespace app::desktop
