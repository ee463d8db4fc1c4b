// The home page's ways into the settings, through the main window's tab page:
// the gear adds the Settings tab at its General page (or selects the open
// one); a named page ("safety" for "Change Password", the empty name for the
// build's first page) is switched to, adding the tab when needed.
#pragma once

#include "pages/desktop_home_page.h"
#include "models/instance_registry.h"

namespace app::desktop {

// `registry` is the window's, where its tab page registers its controller;
// it must outlive the page.
void openSettingsThroughTabs(HomePageDeps& deps, models::InstanceRegistry& registry);

}  // namespace app::desktop
