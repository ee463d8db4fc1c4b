// The mouse's back and forward buttons (8 and 9) of each window, reported to
// that window's application on the side-button channel as
// "onSideMouseButton" {"button": "back"|"forward", "type": "down"|"up"}.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "host/method_channel.h"

namespace Gtk {
class Window;
}  // namespace Gtk

namespace host {
class Engine;
}  // namespace host

namespace runner {

// The window data key that holds a window's channel once it is hooked.
inline constexpr const char* kSideButtonsChannelKey = "side-buttons-channel";

// A new side-button channel (platform end) on the engine's messenger.
std::unique_ptr<host::MethodChannel> side_buttons_create_channel(host::Engine& engine);
// Hooks the window's button presses and releases to `channel`, which the
// window then keeps until it is finalised. A window that has a channel
// already keeps it; the new one is dropped.
void side_buttons_init_for_window(Gtk::Window& window, std::unique_ptr<host::MethodChannel> channel);
// The window's "button-press-event" / "button-release-event" handler: reports
// single presses and releases of buttons 8 and 9 and stops them there; every
// other event goes on to the normal handling.
gboolean on_side_button_event(GtkWidget* widget, GdkEventButton* event, gpointer channel);

}  // namespace runner
