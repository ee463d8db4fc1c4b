// Puts the home page into a window: its core operations over the window's
// binding, the window's state, the UI's translations and the window's own
// services (clipboard, browser, size).
#pragma once

#include <gtkmm.h>

#include <functional>

#include "host/engine.h"
#include "models/platform_model.h"

namespace app::desktop {

// The builder of the Home tab's page for the main window of `engine`, whose
// core binding is `ffi` (both outlive the page). `connectionPage` builds the
// right pane (an empty box when it is empty or answers null).
std::function<Gtk::Widget*()> homePageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                              std::function<Gtk::Widget*()> connectionPage = {});

}  // namespace app::desktop
