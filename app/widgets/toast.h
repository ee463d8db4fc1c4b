// The toast overlay every window's root hosts: one short message at a time
// over the window's content (a new one replaces the one shown), closed by a
// click or when its time is up, red for errors; an empty text shows a
// loading indicator instead.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

class ToastOverlay : public Gtk::Overlay, public VqThemed {
 public:
  ToastOverlay();
  ~ToastOverlay() override;

  // The overlay of the window that holds `widget`, or null.
  static ToastOverlay* of(const Gtk::Widget& widget);
  // Registers this overlay as the one of `window` (the root does it).
  void attachTo(Gtk::Window& window);

  // Shows `text` (already translated) for `durationMs`, replacing any toast.
  void present(const std::string& text, int durationMs = 3000, bool error = false);
  void close();

  bool showing() const { return bubble_.get_visible(); }
  std::string text() const { return label_.get_text(); }
  bool isError() const { return error_; }
  bool loading() const { return spinner_.get_visible(); }
  void restyle() override;

 private:
  Gtk::EventBox bubble_;
  VqSurface surface_;
  VqLabel label_;
  Gtk::Spinner spinner_;
  bool error_ = false;
  sigc::connection timer_;
  Gtk::Window* window_ = nullptr;
};

// Shows a toast in the window that holds `widget`; nothing when that window
// has no overlay.
void showToast(const Gtk::Widget& widget, const std::string& text, int durationMs = 3000, bool error = false);

}  // namespace app::desktop
