// The UI application's entry: the window host runs it once for every window
// (engine) with that window's start arguments. It picks the window's root:
// `App` for the main window, the plainer root for the connection manager,
// the install page and the session windows. Each window keeps its root, and
// so its theme, in its engine.
//
// Still to be wired in here by the window-kind model and the core binding:
// the user's theme preference (the local option "theme", read through the
// core), the home screens of each kind, the peer tab model's Shift flag and
// the core's theme change; until then every window follows the desktop's
// light or dark preference and shows an empty page.
#include <gtkmm.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app_root.h"
#include "host/app_entry.h"
#include "host/engine.h"
#include "host/window_host.h"

namespace {

using app::theme::ThemeMode;

// The window's root, destroyed with its engine (before the window).
struct WindowRoot {
  std::unique_ptr<app::desktop::AppRoot> root;
};

ThemeMode theme_preference(host::Engine&) { return ThemeMode::system; }

app::desktop::HomeBuilder empty_home() {
  return [] { return static_cast<Gtk::Widget*>(nullptr); };
}

}  // namespace

extern "C" void norvalis_app_main(host::Engine& engine, const std::vector<std::string>& args) {
  if (!engine.has_window()) return;
  auto& slot = engine.app_state<WindowRoot>();
  if (slot.root) return;  // one root per window
  const bool subWindow = !args.empty() && args[0] == "multi_window";
  const bool cm = !args.empty() && args[0] == "--cm";
  const bool install = std::find(args.begin(), args.end(), "--install") != args.end();
  if (subWindow || cm || install) {
    slot.root = app::desktop::runApp(engine.window(), engine.view(), "", empty_home(), theme_preference(engine));
  } else {
    app::desktop::App::Hooks hooks;
    hooks.themePreference = [&engine] { return theme_preference(engine); };
    slot.root = std::make_unique<app::desktop::App>(engine.window(), engine.view(), "NorValis", empty_home(),
                                                    std::move(hooks));
  }
  engine.view().show_all();
  // The runner makes its window fully transparent until the UI is ready.
  if (engine.window_id() == 0) host::WindowHost::instance().set_opacity(0, 1.0);
}
