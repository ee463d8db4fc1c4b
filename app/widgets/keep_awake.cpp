#include "widgets/keep_awake.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

namespace app::desktop {

namespace {

// The desktop's idle inhibit, asked through the running application; a
// desktop without a session manager or portal to ask gives no cookie.
void inhibitIdle(guint& cookie, bool on) {
  GApplication* app = g_application_get_default();
  if (!app || !GTK_IS_APPLICATION(app)) return;
  if (on && cookie == 0) {
    cookie = gtk_application_inhibit(GTK_APPLICATION(app), nullptr, GTK_APPLICATION_INHIBIT_IDLE,
                                     "A remote session is open");
  } else if (!on && cookie != 0) {
    gtk_application_uninhibit(GTK_APPLICATION(app), cookie);
    cookie = 0;
  }
}

}  // namespace

std::shared_ptr<WakelockManager> windowWakelock(std::shared_ptr<CoreApi> core) {
  CoreApi& calls = *core;
  auto cookie = std::make_shared<guint>(0);
  return std::make_shared<WakelockManager>(calls, [core = std::move(core), cookie](bool on) {
    inhibitIdle(*cookie, on);
  });
}

KeepAwakeKey::KeepAwakeKey(std::shared_ptr<WakelockManager> manager, Gtk::Widget& page, bool followWindow)
    : manager_(std::move(manager)) {
  if (!manager_) return;
  manager_->enable(this);
  if (!followWindow) return;
  follow(page);
  toplevel_ = page.signal_hierarchy_changed().connect([this, &page](Gtk::Widget*) { follow(page); });
}

KeepAwakeKey::~KeepAwakeKey() {
  toplevel_.disconnect();
  state_.disconnect();
  if (manager_) manager_->disable(this);
}

void KeepAwakeKey::follow(Gtk::Widget& page) {
  state_.disconnect();
  auto* window = dynamic_cast<Gtk::Window*>(page.get_toplevel());
  if (!window) return;
  state_ = window->signal_window_state_event().connect(sigc::mem_fun(*this, &KeepAwakeKey::onWindowState), false);
}

bool KeepAwakeKey::onWindowState(GdkEventWindowState* e) {
  const bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && iconified) {
    manager_->disable(this);
  } else if (!iconified && (e->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED))) {
    // Restored, or maximised.
    manager_->enable(this);
  }
  return false;
}

}  // namespace app::desktop
