// Session windows on Wayland get every key, compositor shortcuts included,
// while they have the keyboard focus: on focus-in the window asks the
// compositor to inhibit its shortcuts for the window's surface, and on
// focus-out it withdraws the request. The main window is never armed. On
// X11 nothing here has any effect.
#pragma once

#include <gtk/gtk.h>

namespace runner {

// Window data keys.
inline constexpr const char* kShortcutsInhibitRealizeKey = "shortcuts-inhibit-realize-handler-connected";
inline constexpr const char* kShortcutsInhibitFocusKey = "shortcuts-inhibit-focus-handlers-connected";
inline constexpr const char* kShortcutsInhibitDataKey = "shortcuts-inhibit-data";

// Arms the inhibitor for the widget's top-level window: now when the window
// is realized, else on its "realize". A window is armed once.
void wayland_shortcuts_inhibit_init_for_subwindow(GtkWidget* widget);

// Signal handlers of the window. The focus handlers let the event go on.
void on_window_realize(GtkWidget* widget, gpointer data);
gboolean on_window_focus_in(GtkWidget* widget, GdkEventFocus* event, gpointer data);
gboolean on_window_focus_out(GtkWidget* widget, GdkEventFocus* event, gpointer data);

// Makes the inhibitor for the window when its display is a Wayland one whose
// compositor offers it; the window keeps it under kShortcutsInhibitDataKey.
void inhibit_keyboard_shortcuts(GtkWindow* window);

struct ShortcutsInhibitData;
// Destroys the inhibitor, then the manager, then frees the record.
void shortcuts_inhibit_data_free(gpointer data);

}  // namespace runner
