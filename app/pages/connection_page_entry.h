// Puts the connection page into the main window: the page over the window's
// binding, connecting through the window's multi-window manager, toasts in
// the window's toast overlay.
#pragma once

#include <gtkmm.h>

#include <functional>

#include "host/engine.h"
#include "models/peer_model.h"
#include "models/platform_model.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

// The manager's connect options for a request. The administrator terminal
// travels as a flag of the options into the terminal's start argument, never
// as a process variable.
utils::ConnectOptions connectOptionsOf(const models::ConnectRequest& r);

// The builder of the page for the home page's right pane. The window's
// sign-in pulls the page's address books and groups, its sign-out empties them. `manager` answers
// the window's manager (null before it exists: nothing is opened then).
std::function<Gtk::Widget*()> connectionPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                    std::function<utils::NorValisMultiWindowManager*()> manager);

// A session started through the window's manager from elsewhere (a link, the
// command line, another window) writes its ID into the ID field of the
// window's connection page, while one exists.
void showIdInConnectionPage(host::Engine& engine, utils::NorValisMultiWindowManager& manager);

}  // namespace app::desktop
