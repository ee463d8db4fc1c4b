#include "desktop/app_root.h"

#include <gdk/gdkkeysyms.h>

namespace app::desktop {

RefreshWrapper::RefreshWrapper(HomeBuilder builder) : builder_(std::move(builder)) {
  set_visible_window(false);
  set_app_paintable(true);
  followWindowTheme(*this);
  rebuild();
}

RefreshWrapper::~RefreshWrapper() {
  if (Gtk::Widget* old = get_child()) {
    remove();
    delete old;
  }
}

bool RefreshWrapper::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  theme::Color canvas = paletteOf(*this).canvas;
  cr->save();
  cr->set_source_rgba(canvas.red() / 255.0, canvas.green() / 255.0, canvas.blue() / 255.0, canvas.opacity());
  cr->paint();
  cr->restore();
  return Gtk::EventBox::on_draw(cr);
}

void RefreshWrapper::rebuild() {
  // The content is made with Gtk::manage: once out of its container it is
  // ours to end.
  if (Gtk::Widget* old = get_child()) {
    remove();
    delete old;
  }
  Gtk::Widget* fresh = builder_ ? builder_() : nullptr;
  if (fresh) {
    add(*fresh);
    fresh->show_all();
    restyleTree(*fresh);
  }
}

// The text scale stays 1 because every font of the tree is sized in pixels:
// the window's CSS gives the base font in px (inherited by every stock
// control) and the design blocks set absolute Pango sizes, so neither Xft.dpi
// nor GDK_DPI_SCALE enlarges a text.
AppRoot::AppRoot(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home, theme::ThemeMode mode)
    : window_(window), view_(view), title_(std::move(title)), theme_(window, mode), wrapper_(std::move(home)) {
  if (view_.get_child()) view_.remove();
  toast_.add(wrapper_);
  toast_.attachTo(window_);
  view_.add(toast_);
  toast_.show();
  wrapper_.show();
  restyleTree(window_);
}

// The wrapper leaves the view when it is destroyed, after this body.
AppRoot::~AppRoot() = default;

App::App(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home, Hooks hooks)
    : AppRoot(window, view, std::move(title), std::move(home),
              hooks.themePreference ? hooks.themePreference() : theme::ThemeMode::system),
      hooks_(std::move(hooks)) {
  window_.add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
  // Before the window's own handlers, and never consuming the key.
  connections_.push_back(window_.signal_key_press_event().connect(sigc::mem_fun(*this, &App::onKey), false));
  connections_.push_back(window_.signal_key_release_event().connect(sigc::mem_fun(*this, &App::onKey), false));
  connections_.push_back(theme().signalPlatformChanged().connect(sigc::mem_fun(*this, &App::onPlatformBrightness)));
}

App::~App() {
  for (auto& c : connections_) c.disconnect();
}

bool App::onKey(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Shift_L && hooks_.setShiftDown) hooks_.setShiftDown(event->type == GDK_KEY_PRESS);
  return false;
}

void App::onPlatformBrightness(bool dark) {
  auto preference = hooks_.themePreference ? hooks_.themePreference() : theme::ThemeMode::system;
  if (preference != theme::ThemeMode::system) return;
  // The window follows by itself in the system mode; the core tells the
  // other windows.
  changeThemeMode(dark ? theme::ThemeMode::dark : theme::ThemeMode::light);
  if (hooks_.changeTheme) hooks_.changeTheme(dark ? "dark" : "light");
}

void App::changeDarkMode(theme::ThemeMode mode) {
  changeThemeMode(mode);
  if (hooks_.setLocalOption) hooks_.setLocalOption("theme", theme::MyTheme::optionText(mode, hooks_.customClient));
  if (hooks_.changeTheme) hooks_.changeTheme(theme::MyTheme::shortName(mode));
}

std::unique_ptr<AppRoot> runApp(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home,
                                theme::ThemeMode mode) {
  return std::make_unique<AppRoot>(window, view, std::move(title), std::move(home), mode);
}

}  // namespace app::desktop
