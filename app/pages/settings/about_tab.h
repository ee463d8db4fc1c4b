// The settings window's About tab: the program's version, build date,
// fingerprint and ID once the core has told them all, and the product's
// addresses.
#pragma once

#include <gtkmm.h>

#include "pages/settings/settings_tab_context.h"

namespace app::desktop {

// Empty without the core's calls; a failed request leaves it empty too.
Gtk::Widget* buildAboutTab(const SettingsTabContext& ctx);

}  // namespace app::desktop
