/*
 * Keeps a window, and the popups it adopts, in one brightness. A WindowTheme stores its own
 * pointer as object data on the toplevel; a widget climbs to its toplevel to find it, and
 * paletteOf() falls back to light when nothing is stored there. A mode change, or in system mode a
 * change of the desktop's settings, ends in apply(), which sets GTK's dark preference, swaps the
 * style class and then restyles the widgets. The CSS provider belongs to the screen and is shared
 * by the windows.
 */
#include "widgets/vq/theme_scope.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "models/common/fonts.h"
#include "models/common/theme_style.h"

namespace app::desktop {

namespace {

constexpr const char* kWindowThemeKey = "norvalis-window-theme";

// Lowercases its own copy, so "Adwaita:Dark" matches as "adwaita:dark". The cast matters:
// tolower() is undefined for negative char values.
bool contains_dark(std::string name) {
  for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name.find("dark") != std::string::npos;
}

// Both classes go first, so one theme class is left whichever was set before.
void set_theme_class(GtkWindow* w, theme::Brightness b) {
  GtkStyleContext* ctx = gtk_widget_get_style_context(GTK_WIDGET(w));
  gtk_style_context_remove_class(ctx, std::string(theme::themeClass(theme::Brightness::light)).c_str());
  gtk_style_context_remove_class(ctx, std::string(theme::themeClass(theme::Brightness::dark)).c_str());
  gtk_style_context_add_class(ctx, std::string(theme::themeClass(b)).c_str());
}

// What the desktop asked of GTK itself at start: read once, before a window
// sets GTK's own dark preference to the mode it shows.
bool desktopPrefersDarkGtk() {
  // A later read would return what apply() wrote, and a window in dark mode would pass for a dark
  // desktop.
  static const bool dark = [] {
    auto settings = Gtk::Settings::get_default();
    return settings && settings->property_gtk_application_prefer_dark_theme().get_value();
  }();
  return dark;
}

// The desktop's colour-scheme preference (org.gnome.desktop.interface
// color-scheme), where its settings have the key; null elsewhere.
GSettings* colorSchemeSettings() {
  // Kept for the life of the process, so the handler ids that windows hold stay valid on this one
  // object.
  static GSettings* const settings = []() -> GSettings* {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    // Looked up first because g_settings_new() aborts the program when the schema is not
    // installed.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return nullptr;
    const bool has = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    return has ? g_settings_new("org.gnome.desktop.interface") : nullptr;
  }();
  return settings;
}

bool colorSchemePrefersDark() {
  GSettings* settings = colorSchemeSettings();
  if (!settings) return false;
  gchar* scheme = g_settings_get_string(settings, "color-scheme");
  // Only the exact value counts; "default" and "prefer-light" read as not dark.
  const bool dark = scheme && std::string_view(scheme) == "prefer-dark";
  g_free(scheme);
  return dark;
}

void restyle_c(GtkWindow* w) {
  if (auto* cxx = Glib::wrap(GTK_WIDGET(w), true)) restyleTree(*cxx);
}

}  // namespace

void installThemeCss() {
  static bool installed = false;
  // The flag is set at the very end, so a call made without a screen leaves it clear and the next
  // window tries again.
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  theme::loadFontAliases();
  auto provider = Gtk::CssProvider::create();
  std::string css = theme::gtkCss(theme::VqTheme::light(), theme::themeClass(theme::Brightness::light)) +
                    theme::gtkCss(theme::VqTheme::dark(), theme::themeClass(theme::Brightness::dark));
  try {
    provider->load_from_data(css);
  } catch (const Glib::Error& e) {
    g_warning("theme CSS: %s", e.what().c_str());
  }
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  installed = true;
}

// One sign of dark is enough. GTK_THEME=Adwaita does not settle the answer as light: the later
// checks still run.
bool WindowTheme::readPlatformDark() {
  // A dark GTK theme (by its name, or forced with GTK_THEME such as
  // "Adwaita:dark"), GTK's dark preference, or the desktop's colour scheme.
  const char* forced = std::getenv("GTK_THEME");
  if (forced && contains_dark(forced)) return true;
  if (desktopPrefersDarkGtk() || colorSchemePrefersDark()) return true;
  auto settings = Gtk::Settings::get_default();
  return settings && contains_dark(settings->property_gtk_theme_name().get_value());
}

// The change of name reaches onPlatformSetting() through the signals connected in the constructor.
// With false, the reading can still be dark if another source says so.
void WindowTheme::setPlatformDark(bool dark) {
  if (auto settings = Gtk::Settings::get_default()) {
    settings->property_gtk_theme_name() = dark ? "Adwaita-dark" : "Adwaita";
  }
}

void WindowTheme::onColorScheme(GSettings*, gchar*, gpointer self) {
  static_cast<WindowTheme*>(self)->onPlatformSetting();
}

WindowTheme::WindowTheme(Gtk::Window& window, theme::ThemeMode mode) : window_(window), mode_(mode) {
  installThemeCss();
  // Stored before apply(), whose restyle() calls find this theme through it.
  g_object_set_data(G_OBJECT(window_.gobj()), kWindowThemeKey, this);
  platformDark_ = readPlatformDark();
  if (GSettings* scheme = colorSchemeSettings()) {
    colorSchemeHandler_ =
        g_signal_connect(scheme, "changed::color-scheme", G_CALLBACK(&WindowTheme::onColorScheme), this);
  }
  if (auto settings = Gtk::Settings::get_default()) {
    // apply() sets this property itself and so calls the handler; the comparison there ends it,
    // since the reading uses the value kept from the start.
    connections_.push_back(settings->property_gtk_application_prefer_dark_theme().signal_changed().connect(
        sigc::mem_fun(*this, &WindowTheme::onPlatformSetting)));
    connections_.push_back(settings->property_gtk_theme_name().signal_changed().connect(
        sigc::mem_fun(*this, &WindowTheme::onPlatformSetting)));
  }
  apply();
}

WindowTheme::~WindowTheme() {
  // The settings object outlives the window's theme, so its handler must go before this does.
  if (colorSchemeHandler_) g_signal_handler_disconnect(colorSchemeSettings(), colorSchemeHandler_);
  for (auto& c : connections_) c.disconnect();
  // Cleared only while it is still this one: another WindowTheme may have taken its place on the
  // window.
  if (g_object_get_data(G_OBJECT(window_.gobj()), kWindowThemeKey) == this) {
    g_object_set_data(G_OBJECT(window_.gobj()), kWindowThemeKey, nullptr);
  }
  for (auto* p : popups_) {
    // Without this, a popup that lives longer would call onPopupGone() with a dead pointer.
    g_object_weak_unref(G_OBJECT(p), &WindowTheme::onPopupGone, this);
    g_object_set_data(G_OBJECT(p), kWindowThemeKey, nullptr);
  }
}

// A menu or popup is a toplevel of its own, so its widgets find a theme only after adoptPopup().
WindowTheme* WindowTheme::of(const Gtk::Widget& widget) {
  GtkWidget* top = gtk_widget_get_toplevel(const_cast<GtkWidget*>(widget.gobj()));
  if (!top) return nullptr;
  return static_cast<WindowTheme*>(g_object_get_data(G_OBJECT(top), kWindowThemeKey));
}

const theme::ThemeData& WindowTheme::theme() {
  return myTheme_.themeFor(theme::MyTheme::brightnessOf(resolvedMode()));
}

void WindowTheme::setMode(theme::ThemeMode mode) {
  mode_ = mode;
  apply();
}

// The list holds plain pointers and no reference; the weak reference keeps them from dangling.
void WindowTheme::adoptPopup(Gtk::Window& popup) {
  GtkWindow* w = popup.gobj();
  g_object_set_data(G_OBJECT(w), kWindowThemeKey, this);
  popups_.push_back(w);
  // A popup may go first: it leaves the list when it is finalised.
  g_object_weak_ref(G_OBJECT(w), &WindowTheme::onPopupGone, this);
  set_theme_class(w, theme().brightness);
  restyleTree(popup);
}

void WindowTheme::onPopupGone(gpointer self, GObject* gone) {
  auto* t = static_cast<WindowTheme*>(self);
  std::erase_if(t->popups_, [gone](GtkWindow* w) { return G_OBJECT(w) == gone; });
}

void WindowTheme::onPlatformSetting() {
  bool dark = readPlatformDark();
  if (dark == platformDark_) return;
  // Stored before apply(), which resolves the system mode from it. A window with a fixed mode is
  // not repainted but still emits the signal.
  platformDark_ = dark;
  if (mode_ == theme::ThemeMode::system) apply();
  platformChanged_.emit(dark);
}

void WindowTheme::apply() {
  auto b = theme().brightness;
  // GTK's own widgets (entries, check boxes, menus) in the same look as
  // the palette: their texts stay legible on its canvas.
  // Only a change: every set of the preference makes GTK load its theme's
  // CSS again (25 ms a time), even when the value stays, and each window
  // sets it as it starts.
  if (auto settings = Gtk::Settings::get_default()) {
    const bool dark = b == theme::Brightness::dark;
    if (settings->property_gtk_application_prefer_dark_theme().get_value() != dark)
      settings->property_gtk_application_prefer_dark_theme() = dark;
  }
  set_theme_class(window_.gobj(), b);
  for (auto* p : popups_) set_theme_class(p, b);
  restyleTree(window_);
  for (auto* p : popups_) restyle_c(p);
  window_.queue_draw();
  changed_.emit();
}

const theme::VqPalette& paletteOf(const Gtk::Widget& widget) {
  if (auto* t = WindowTheme::of(widget)) return theme::VqPalette::of(t->theme());
  return theme::VqPalette::light();
}

void restyleTree(Gtk::Widget& root) {
  if (auto* themed = dynamic_cast<VqThemed*>(&root)) themed->restyle();
  // Containers that are not VqThemed are searched too, and forall() also visits a container's
  // internal children.
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    container->forall([](Gtk::Widget& child) { restyleTree(child); });
  }
}

}  // namespace app::desktop
