#include "shortcuts_inhibit.h"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <cstring>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"

namespace runner {

// The objects of one inhibit request. They live on a private event queue so
// that the round trips made here dispatch only this request's events, never
// GDK's own.
struct ShortcutsInhibitData {
  zwp_keyboard_shortcuts_inhibit_manager_v1* manager = nullptr;
  zwp_keyboard_shortcuts_inhibitor_v1* inhibitor = nullptr;
  wl_event_queue* queue = nullptr;
};

namespace {

void registry_handle_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* record = static_cast<ShortcutsInhibitData*>(data);
  if (record->manager || std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) != 0) return;
  record->manager = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
      wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
}

void registry_handle_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {registry_handle_global, registry_handle_global_remove};

void inhibitor_active(void*, zwp_keyboard_shortcuts_inhibitor_v1*) {}
void inhibitor_inactive(void*, zwp_keyboard_shortcuts_inhibitor_v1*) {}

const zwp_keyboard_shortcuts_inhibitor_v1_listener kInhibitorListener = {inhibitor_active, inhibitor_inactive};

}  // namespace

void shortcuts_inhibit_data_free(gpointer data) {
  auto* record = static_cast<ShortcutsInhibitData*>(data);
  if (!record) return;
  if (record->inhibitor) zwp_keyboard_shortcuts_inhibitor_v1_destroy(record->inhibitor);
  if (record->manager) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(record->manager);
  if (record->queue) wl_event_queue_destroy(record->queue);
  delete record;
}

void inhibit_keyboard_shortcuts(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return;
  if (g_object_get_data(G_OBJECT(window), kShortcutsInhibitDataKey)) return;

  auto* record = new ShortcutsInhibitData;
  wl_display* wl = gdk_wayland_display_get_wl_display(display);
  wl_registry* registry = nullptr;
  if (wl) {
    // The registry is made on the private queue from the start, so no event
    // of it can reach GDK's queue.
    record->queue = wl_display_create_queue(wl);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(wl));
    if (wrapper) {
      wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), record->queue);
      registry = wl_display_get_registry(wrapper);
      wl_proxy_wrapper_destroy(wrapper);
    }
  }
  if (registry) {
    wl_registry_add_listener(registry, &kRegistryListener, record);
    wl_display_roundtrip_queue(wl, record->queue);
  }
  if (record->manager) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    wl_surface* surface =
        gdk_window && GDK_IS_WAYLAND_WINDOW(gdk_window) ? gdk_wayland_window_get_wl_surface(gdk_window) : nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    wl_seat* wl_seat = seat ? gdk_wayland_seat_get_wl_seat(seat) : nullptr;
    if (surface && wl_seat) {
      record->inhibitor = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(record->manager, surface, wl_seat);
    }
    if (record->inhibitor) {
      zwp_keyboard_shortcuts_inhibitor_v1_add_listener(record->inhibitor, &kInhibitorListener, window);
      wl_display_roundtrip_queue(wl, record->queue);
      wl_registry_destroy(registry);
      g_object_set_data_full(G_OBJECT(window), kShortcutsInhibitDataKey, record, shortcuts_inhibit_data_free);
      return;
    }
  }
  if (registry) wl_registry_destroy(registry);
  shortcuts_inhibit_data_free(record);
}

gboolean on_window_focus_in(GtkWidget* widget, GdkEventFocus*, gpointer) {
  if (GTK_IS_WINDOW(widget)) inhibit_keyboard_shortcuts(GTK_WINDOW(widget));
  return FALSE;
}

gboolean on_window_focus_out(GtkWidget* widget, GdkEventFocus*, gpointer) {
  // Dropping the record ends the inhibitor.
  if (g_object_get_data(G_OBJECT(widget), kShortcutsInhibitDataKey)) {
    g_object_set_data(G_OBJECT(widget), kShortcutsInhibitDataKey, nullptr);
  }
  return FALSE;
}

void on_window_realize(GtkWidget* widget, gpointer) {
  if (!GTK_IS_WINDOW(widget) || g_object_get_data(G_OBJECT(widget), kShortcutsInhibitFocusKey)) return;
  g_object_set_data(G_OBJECT(widget), kShortcutsInhibitRealizeKey, nullptr);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_window_focus_in), nullptr);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_window_focus_out), nullptr);
  g_object_set_data(G_OBJECT(widget), kShortcutsInhibitFocusKey, GINT_TO_POINTER(1));
  // A window that has the focus already is not told again.
  if (gtk_window_has_toplevel_focus(GTK_WINDOW(widget))) inhibit_keyboard_shortcuts(GTK_WINDOW(widget));
}

void wayland_shortcuts_inhibit_init_for_subwindow(GtkWidget* widget) {
  if (!widget) return;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (!top || !GTK_IS_WINDOW(top)) return;
  if (g_object_get_data(G_OBJECT(top), kShortcutsInhibitFocusKey) ||
      g_object_get_data(G_OBJECT(top), kShortcutsInhibitRealizeKey)) {
    return;
  }
  if (gtk_widget_get_realized(top)) {
    on_window_realize(top, nullptr);
    return;
  }
  g_object_set_data(G_OBJECT(top), kShortcutsInhibitRealizeKey, GINT_TO_POINTER(1));
  g_signal_connect(top, "realize", G_CALLBACK(on_window_realize), nullptr);
}

}  // namespace runner
