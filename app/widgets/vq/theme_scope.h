// A window's theme: which of its two themes (light, dark) it shows, the
// style class that selects the matching GTK CSS, and the palette the design
// blocks inside it draw with. One per window, switchable at run time.
#pragma once

#include <gtkmm.h>

#include "models/common/theme.h"

namespace app::desktop {

// A widget that draws from the palette and must repaint when its window's
// theme changes.
class VqThemed {
 public:
  // Before the widget part goes: its destruction leaves the window and must
  // not reach restyle() any more.
  virtual ~VqThemed() { hierarchy_.disconnect(); }
  // Reads the palette again and updates colours, fonts and drawing.
  virtual void restyle() = 0;

 protected:
  // Restyles whenever the widget (or an ancestor) moves into another window:
  // a block made before it is placed takes its window's theme once there.
  void followWindowTheme(Gtk::Widget& self) {
    hierarchy_ = self.signal_hierarchy_changed().connect([this](Gtk::Widget*) { restyle(); });
  }

 private:
  sigc::connection hierarchy_;
};

class WindowTheme {
 public:
  // Attaches to the window (which must outlive it) and shows `mode`.
  WindowTheme(Gtk::Window& window, theme::ThemeMode mode);
  ~WindowTheme();
  WindowTheme(const WindowTheme&) = delete;
  WindowTheme& operator=(const WindowTheme&) = delete;

  // The theme of the window holding `widget`, or null outside a themed window.
  static WindowTheme* of(const Gtk::Widget& widget);

  // Switches the window to a mode; the system mode follows the desktop's
  // light or dark preference. Repaints every block of the window.
  void setMode(theme::ThemeMode mode);
  theme::ThemeMode mode() const { return mode_; }
  // The mode in effect: light or dark.
  theme::ThemeMode resolvedMode() const { return theme::MyTheme::currentThemeMode(mode_, platformDark_); }
  bool platformDark() const { return platformDark_; }
  const theme::ThemeData& theme();
  theme::MyTheme& myTheme() { return myTheme_; }
  Gtk::Window& window() { return window_; }

  // Gives a separate toplevel of this window (a menu, a dialog, a popup) the
  // same theme, now and on every later switch.
  void adoptPopup(Gtk::Window& popup);

  // After every switch (the new theme is in place).
  sigc::signal<void()>& signalChanged() { return changed_; }
  // When the desktop's light or dark preference changes; the argument is
  // true for dark.
  sigc::signal<void(bool)>& signalPlatformChanged() { return platformChanged_; }

  // Sets the desktop's preference as this process sees it (the GTK
  // theme's name, light or dark Adwaita); a window in the system mode
  // follows. GTK's own dark preference is the windows' to set: each sets
  // it to the mode it shows.
  static void setPlatformDark(bool dark);
  static bool readPlatformDark();

 private:
  void apply();
  void onPlatformSetting();
  static void onPopupGone(gpointer self, GObject* gone);
  static void onColorScheme(GSettings* settings, gchar* key, gpointer self);

  Gtk::Window& window_;
  theme::ThemeMode mode_;
  bool platformDark_ = false;
  theme::MyTheme myTheme_;
  std::vector<GtkWindow*> popups_;
  sigc::signal<void()> changed_;
  sigc::signal<void(bool)> platformChanged_;
  std::vector<sigc::connection> connections_;
  gulong colorSchemeHandler_ = 0;
};

// The palette for a view (VqPalette.of): the one of its window's theme, or
// the built-in light palette outside a themed window.
const theme::VqPalette& paletteOf(const Gtk::Widget& widget);

// Loads the CSS of both themes into the default screen once per process
// (each window picks its rules by its style class).
void installThemeCss();

// Calls restyle() on every VqThemed widget under `root`, `root` included.
void restyleTree(Gtk::Widget& root);

}  // namespace app::desktop
