// The root of every window: the themes and theme mode, the rebuildable
// content, a text scale that the desktop's text-scale setting never enlarges,
// and in the main window the platform-brightness follower (the left Shift
// key reaches the peer lists through their own page's listener). `App` is
// the main window's root; `runApp` gives the plainer root of the connection
// manager, the install page and the session windows.
#pragma once

#include <gtkmm.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/core_api.h"
#include "models/common/theme.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/toast.h"

namespace app::desktop {

// The locales the UI offers, in this order ("kz" and "vn" as they are).
inline constexpr std::array<std::string_view, 43> kSupportedLocales = {
    "en-US", "zh-CN", "zh-TW", "zh-SG", "fr", "de", "it", "ja", "cs", "pl", "ko", "hu", "pt", "ru", "sk",
    "id",    "da",    "eo",    "tr",    "kz", "es", "nl", "nb", "et", "eu", "bg", "be", "vn", "uk", "fa",
    "ca",    "el",    "sv",    "sq",    "sr", "th", "sl", "ro", "lt", "lv", "ar", "he", "hr"};

// Builds a window's content: a new widget (made with Gtk::manage), or null
// for an empty window.
using HomeBuilder = std::function<Gtk::Widget*()>;

// The box at a window's root that rebuilds the whole content on request
// (after a change of language, for instance). It paints the page background
// (the palette's canvas) under the content: the runner's window paints
// nothing itself.
class RefreshWrapper : public Gtk::EventBox, public VqThemed {
 public:
  explicit RefreshWrapper(HomeBuilder builder);
  ~RefreshWrapper() override;
  // Drops the content and builds it again.
  void rebuild();
  Gtk::Widget* content() { return get_child(); }
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  HomeBuilder builder_;
};

class AppRoot {
 public:
  // Fills `view` (inside `window`; both outlive the root) with the content
  // of `home`, shown in the theme of `mode`.
  AppRoot(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home, theme::ThemeMode mode);
  virtual ~AppRoot();
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  WindowTheme& theme() { return theme_; }
  const std::string& title() const { return title_; }
  // Switches this window to a theme mode at run time (the window's part of
  // a theme change: storing the option and telling the other windows is the
  // caller's, in the main window).
  void changeThemeMode(theme::ThemeMode mode) { theme_.setMode(mode); }
  // Rebuilds the whole content (reloadCurrentWindow).
  void reload() { wrapper_.rebuild(); }
  Gtk::Widget* home() { return wrapper_.content(); }
  Gtk::Window& window() { return window_; }
  // The window's toast overlay, above the content.
  ToastOverlay& toast() { return toast_; }

 protected:
  Gtk::Window& window_;
  Gtk::Bin& view_;

 private:
  std::string title_;
  WindowTheme theme_;
  ToastOverlay toast_;
  RefreshWrapper wrapper_;
};

// Lays this process's windows out in the reading direction of `text`, a
// text in the user's language: mirrored, as GTK does for a right-to-left
// locale, when the language is written right to left, whatever the
// desktop's locale says. A window built before follows at once.
void followTextDirection(const std::string& text);

// The user's theme choice, the local option "theme" ("light", "dark", else
// the desktop's mode); a core that cannot answer leaves the desktop's mode.
theme::ThemeMode themePreference(CoreApi& core);

// The main window's root. Its theme preference is read from `core`, where
// its theme choice is stored and told (the core passes a change to the
// other windows as the "theme" event).
class App : public AppRoot {
 public:
  App(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home, std::shared_ptr<CoreApi> core);
  ~App() override;

  // The user's choice of theme in the main window: switches this window,
  // stores the local option "theme" ("light", "dark", or for the system mode
  // the empty text, "system" in a custom client) and has the core tell the
  // other windows.
  void changeDarkMode(theme::ThemeMode mode);

 private:
  void onPlatformBrightness(bool dark);
  // Hands a theme change ("dark", "light" or "system") to the core.
  void tellTheme(std::string_view mode);

  std::shared_ptr<CoreApi> core_;
  sigc::connection platform_;
};

// The root of the other window kinds: no Shift listener, a theme mode given
// at start and later changed by the "theme" event.
std::unique_ptr<AppRoot> runApp(Gtk::Window& window, Gtk::Bin& view, std::string title, HomeBuilder home,
                                theme::ThemeMode mode);

}  // namespace app::desktop
