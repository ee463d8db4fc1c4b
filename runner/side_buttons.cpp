#include "side_buttons.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include "host/engine.h"

namespace runner {

namespace {
void side_buttons_channel_destroy(gpointer channel) { delete static_cast<host::MethodChannel*>(channel); }
}  // namespace

std::unique_ptr<host::MethodChannel> side_buttons_create_channel(host::Engine& engine) {
  return std::make_unique<host::MethodChannel>(engine.messenger(), host::kSideButtonsChannel,
                                              host::ChannelEnd::Platform);
}

void side_buttons_init_for_window(Gtk::Window& window, std::unique_ptr<host::MethodChannel> channel) {
  GObject* object = G_OBJECT(window.gobj());
  if (!channel || g_object_get_data(object, kSideButtonsChannelKey)) return;
  gtk_widget_add_events(GTK_WIDGET(window.gobj()), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  host::MethodChannel* raw = channel.release();
  g_object_set_data_full(object, kSideButtonsChannelKey, raw, side_buttons_channel_destroy);
  g_signal_connect(object, "button-press-event", G_CALLBACK(on_side_button_event), raw);
  g_signal_connect(object, "button-release-event", G_CALLBACK(on_side_button_event), raw);
}

gboolean on_side_button_event(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (!event || (event->button != 8 && event->button != 9)) return FALSE;
  // Double and triple clicks come as extra events after their single
  // presses; only the single presses and the releases are reported.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
  auto* channel = static_cast<host::MethodChannel*>(data);
  if (!channel) return FALSE;
  host::ValueMap arguments{
      {"button", host::Value(event->button == 8 ? "back" : "forward")},
      {"type", host::Value(event->type == GDK_BUTTON_PRESS ? "down" : "up")},
  };
  channel->invoke_method("onSideMouseButton", host::Value(std::move(arguments)));
  return TRUE;
}

}  // namespace runner
