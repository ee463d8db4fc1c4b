#include "windows/app_root.h"

#include "models/common/debug_print.h"
#include "widgets/opaque_cover.h"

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
  paintBesideOpaque(cr, *this);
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
  // The wrapper paints the canvas over the whole window.
  window_.get_style_context()->add_class("root-painted");
  restyleTree(window_);
}

// The wrapper leaves the view when it is destroyed, after this body.
AppRoot::~AppRoot() { window_.get_style_context()->remove_class("root-painted"); }

theme::ThemeMode themePreference(CoreApi& core) {
  const auto stored = core.mainGetLocalOption("theme");
  if (!stored) {
    debugPrint("theme option unavailable: " + stored.error());
    return theme::ThemeMode::system;
  }
  return theme::MyTheme::fromThemeEvent(*stored);
}

App::App(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home, std::shared_ptr<CoreApi> core)
    : AppRoot(window, view, std::move(title), std::move(home), themePreference(*core)), core_(std::move(core)) {
  platform_ = theme().signalPlatformChanged().connect(sigc::mem_fun(*this, &App::onPlatformBrightness));
}

App::~App() { platform_.disconnect(); }

void App::onPlatformBrightness(bool dark) {
  if (themePreference(*core_) != theme::ThemeMode::system) return;
  // The window follows by itself in the system mode; the core tells the
  // other windows.
  changeThemeMode(dark ? theme::ThemeMode::dark : theme::ThemeMode::light);
  tellTheme(dark ? "dark" : "light");
}

void App::changeDarkMode(theme::ThemeMode mode) {
  changeThemeMode(mode);
  const auto custom = core_->isCustomClient();
  core_->mainSetLocalOption("theme", theme::MyTheme::optionText(mode, custom && *custom))
      .then([](const Result<void>& stored) {
        if (!stored) debugPrint("Failed to store the theme: " + stored.error());
      });
  tellTheme(theme::MyTheme::shortName(mode));
}

void App::tellTheme(std::string_view mode) {
  core_->mainChangeTheme(std::string(mode)).then([](const Result<void>& told) {
    if (!told) debugPrint("Failed to tell the theme change: " + told.error());
  });
}

namespace {

// Whether the first letter of `text` belongs to a script written right to
// left (Arabic, as Persian and Urdu write it, Hebrew, and their kin).
bool writtenRightToLeft(const std::string& text) {
  if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    switch (g_unichar_get_script(g_utf8_get_char(p))) {
      case G_UNICODE_SCRIPT_COMMON:
      case G_UNICODE_SCRIPT_INHERITED:
      case G_UNICODE_SCRIPT_UNKNOWN:
        continue;  // digits, punctuation, marks: no direction of their own
      case G_UNICODE_SCRIPT_ARABIC:
      case G_UNICODE_SCRIPT_HEBREW:
      case G_UNICODE_SCRIPT_SYRIAC:
      case G_UNICODE_SCRIPT_THAANA:
      case G_UNICODE_SCRIPT_NKO:
        return true;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

void followTextDirection(const std::string& text) {
  const Gtk::TextDirection dir = writtenRightToLeft(text) ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR;
  if (Gtk::Widget::get_default_direction() != dir) Gtk::Widget::set_default_direction(dir);
}

std::unique_ptr<AppRoot> runApp(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home,
                                theme::ThemeMode mode) {
  return std::make_unique<AppRoot>(window, view, std::move(title), std::move(home), mode);
}

}  // namespace app::desktop
