// The UI application's entry: the window host runs it once for every window
// (engine) with that window's start arguments. It reads which kind of window
// this is, binds the core for the window's application type, and starts the
// window's root: `App` for the main window, the plainer root for the
// connection manager, the install page and the session windows. Each window
// keeps its binding and its root, and so its theme, in its engine.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/material_mod_popup_menu.h"
#include "models/common/theme.h"
#include "widgets/vq/control_accessible.h"
#include "models/common_url.h"
#include "windows/app_root.h"
#include "pages/connection_page.h"
#include "pages/connection_page_entry.h"
#include "pages/desktop_tab_page.h"
#include "pages/home_page_entry.h"
#include "pages/install_page.h"
#include "pages/remote_tab_page.h"
#include "pages/file_manager_tab_page.h"
#include "pages/terminal_tab_page.h"
#include "pages/port_forward_tab_page.h"
#include "pages/server_page.h"
#include "widgets/window_account.h"
#include "models/generated_bridge/norvalis_impl.h"
#include "host/app_entry.h"
#include "host/engine.h"
#include "host/start_timeline.h"
#include "host/window_host.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"
#include "models/state_model.h"
#include "models/session_calls_bridge.h"
#include "models/window_kind.h"
#include "models/multi_window_host.h"

namespace {

using app::models::DesktopType;
using app::models::WindowKind;
using app::theme::MyTheme;
using app::theme::ThemeMode;

// One window's core binding, in an engine object of its own that is made
// before every object that calls it, and so goes after all of them.
struct WindowFfi {
  app::models::PlatformFFI ffi;
};

// One window's UI: its window management and its root, over the binding.
// The root goes first, then the window management. The models that the
// root's views read (the connection manager's) are made before this, so
// the views go before them.
struct WindowUi {
  explicit WindowUi(host::Engine& engine) : ffi(engine.app_state<WindowFfi>().ffi) {}
  app::models::PlatformFFI& ffi;
  // This window's lookup for the texts its widgets translate; it outlives
  // the root and the window management, whose views use it.
  std::unique_ptr<app::desktop::WindowTranslator> translator;
  std::unique_ptr<app::utils::WindowManagement> windows;
  std::unique_ptr<app::desktop::AppRoot> root;
  // Gone with the window's engine, for work queued for it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// A text every language's table holds, whose script tells the direction
// the language is written in.
constexpr const char* kDirectionSample = "desk_tip";

// A window of one task (file transfer, connection manager, install page)
// has the keyboard on its first control, also when its content comes after
// the window is shown: whenever it gets the focus or is laid out anew with
// no control focused.
void focus_first_control(Gtk::Window& window, Gtk::Widget& view) {
  const auto settle = [&window] {
    Glib::signal_idle().connect_once(sigc::track_obj(
        [&window] {
          if (!window.get_focus()) window.child_focus(Gtk::DIR_TAB_FORWARD);
        },
        window));
  };
  window.signal_focus_in_event().connect(
      [settle](GdkEventFocus*) {
        settle();
        return false;
      },
      true);
  view.signal_size_allocate().connect([settle](Gtk::Allocation&) { settle(); }, true);
}

app::desktop::HomeBuilder empty_home() {
  return [] { return static_cast<Gtk::Widget*>(nullptr); };
}

// The main window's part of the settings: its theme, and the rebuild of
// every window.
class MainSettingsActions final : public app::desktop::SettingsWindowActions {
 public:
  explicit MainSettingsActions(WindowUi& ui) : ui_(ui) {}
  void changeDarkMode(ThemeMode mode) override {
    if (auto* main = dynamic_cast<app::desktop::App*>(ui_.root.get())) main->changeDarkMode(mode);
  }
  ThemeMode themePreference() override {
    app::models::BridgeCoreApi core(ui_.ffi);
    return app::desktop::themePreference(core);
  }
  void reloadAllWindows() override {
    if (ui_.windows) ui_.windows->manager().reloadAllWindows();
  }

 private:
  WindowUi& ui_;
};

// The main window's pages (its home, connection and tab pages) under its root.
void build_main_root(host::Engine& engine, WindowUi& ui) {
  auto connectionPage = app::desktop::connectionPageBuilder(engine, ui.ffi, [&ui] { return ui.windows ? &ui.windows->manager() : nullptr; });
  app::desktop::HomeBuilder home = app::desktop::homePageBuilder(engine, ui.ffi, std::move(connectionPage));
  home = app::desktop::mainTabPageBuilder(engine, ui.ffi, std::move(home));
  ui.root = std::make_unique<app::desktop::App>(engine.window(), engine.view(), "NorValis", std::move(home),
                                                std::make_shared<app::models::BridgeCoreApi>(ui.ffi));
  host::start_mark("window 0 built");
  engine.view().show_all();
}

void build_root(host::Engine& engine, const app::models::StartDescription& start) {
  WindowUi& ui = engine.app_state<WindowUi>();
  if (ui.root) return;  // one root per window
  if (ui.ffi.hasFfiBind()) {
    ui.translator = std::make_unique<app::desktop::WindowTranslator>(app::desktop::bindingTranslator(ui.ffi));
    app::desktop::followTextDirection(ui.ffi.translatedOrKey(kDirectionSample));
  }
  const bool main = start.kind == WindowKind::Main;
  // Started for a session (norvalis --connect ..., or a link that opens
  // one), the main window stays hidden and opens the session's window: its
  // own pages are built after the session's first picture, not ahead of
  // the session's start (60-80 ms).
  const bool sessionFirst = main && ui.ffi.hasFfiBind() && [&] {
    app::models::BridgeCoreApi core(ui.ffi);
    return app::launchOpensSession(core, engine.arguments());
  }();
  if (main) {
    if (!sessionFirst) build_main_root(engine, ui);
  } else {
    app::desktop::HomeBuilder home = empty_home();
    if (start.windowType == app::models::WindowType::RemoteDesktop) home = app::desktop::remoteTabPageBuilder(engine, ui.ffi, start.startArgument);
    if (start.windowType == app::models::WindowType::ViewCamera) home = app::desktop::viewCameraTabPageBuilder(engine, ui.ffi, start.startArgument);
    if (start.windowType == app::models::WindowType::FileTransfer) home = app::desktop::fileManagerTabPageBuilder(engine, ui.ffi, start.startArgument);
    if (start.windowType == app::models::WindowType::Terminal) home = app::desktop::terminalTabPageBuilder(engine, ui.ffi, start.startArgument);
    if (start.windowType == app::models::WindowType::PortForward) home = app::desktop::portForwardTabPageBuilder(engine, ui.ffi, start.startArgument);
    if (start.kind == WindowKind::ConnectionManager) home = app::desktop::connectionManagerHome(engine, ui.ffi);
    if (start.kind == WindowKind::InstallPage) home = app::desktop::installPageHome(engine, ui.ffi);
    app::models::BridgeCoreApi core(ui.ffi);
    ui.root =
        app::desktop::runApp(engine.window(), engine.view(), "", std::move(home), app::desktop::themePreference(core));
    // The connection manager and the install page have no title of their
    // own: the program's name, not the runner's lower-case one, names them
    // in the window list (the connection manager's tabs retitle it later).
    if (start.kind == WindowKind::ConnectionManager || start.kind == WindowKind::InstallPage) {
      host::WindowHost::instance().set_title(
          engine.window_id(), app::coreAnswer("main_get_app_name_sync", core.mainGetAppNameSync(), "NorValis"));
    }
    // Every window but the main one follows the main window's theme through
    // the core's "theme" event.
    ui.ffi.registerEventHandler("theme", "theme", [&ui](const app::models::EventMap& event) {
      auto it = event.find("dark");
      if (it == event.end() || !it->is_string() || !ui.root) return;
      ui.root->changeThemeMode(MyTheme::fromThemeEvent(it->get<std::string>()));
    });
  }
  if (start.windowType == app::models::WindowType::FileTransfer || start.kind == WindowKind::ConnectionManager ||
      start.kind == WindowKind::InstallPage)
    focus_first_control(engine.window(), engine.view());
  if (!main) {
    host::start_mark("window " + std::to_string(engine.window_id()) + " built");
    engine.view().show_all();
  }
  ui.windows = std::make_unique<app::utils::WindowManagement>(engine, ui.ffi);
  if (start.kind == WindowKind::Main) {
    app::desktop::showIdInConnectionPage(engine, ui.windows->manager());
    app::desktop::refreshUserOnRequest(engine, ui.windows->manager());
  }
  if (start.kind == WindowKind::Main) {
    engine.app_state<app::models::InstanceRegistry>().put(
        std::shared_ptr<app::desktop::SettingsWindowActions>(std::make_shared<MainSettingsActions>(ui)));
  }
  const std::string windowName = start.kind == WindowKind::Main ? "main" : std::to_string(engine.window_id());
  // What outlives a rebuild follows a change of language: the layout's
  // direction, then the texts of what is kept.
  // An open menu keeps the texts it was opened with: it closes, as a press
  // outside it would, once the change is through (a chosen entry's menu may
  // still be on its way out).
  const auto closeMenus = [] { Glib::signal_idle().connect_once([] { app::desktop::closeOpenMenus(); }); };
  auto retranslate = [&engine, &ui, closeMenus] {
    if (ui.ffi.hasFfiBind()) app::desktop::followTextDirection(ui.ffi.translatedOrKey(kDirectionSample));
    engine.app_state<app::models::StateGlobal>().textsChanged();
    closeMenus();
  };
  std::function<void()> reload = [&engine, &ui, windowName, closeMenus] {
    app::debugPrint("=====Global State Rebuild (win-" + windowName + ")=====");
    // A rebuild follows a change of language: the layout's direction first,
    // then the content built again, then what outlives the rebuild.
    if (ui.ffi.hasFfiBind()) app::desktop::followTextDirection(ui.ffi.translatedOrKey(kDirectionSample));
    if (ui.root) ui.root->reload();
    engine.app_state<app::models::StateGlobal>().textsChanged();
    closeMenus();
  };
  switch (start.kind) {
    case WindowKind::Main:
      // Shown (or kept hidden for a session asked for by the arguments)
      // once its geometry is restored; kept hidden, it builds its pages
      // once the session's first picture is on the screen, or before it
      // shows should that come first.
      if (sessionFirst) {
        host::WindowHost::instance().defer_setup(0, [&engine, &ui, alive = std::weak_ptr<bool>(ui.alive)] {
          if (!alive.expired() && !ui.root) build_main_root(engine, ui);
        });
      }
      ui.windows->startMainWindow(engine.arguments(), reload);
      break;
    case WindowKind::SubWindow:
      // A terminal window keeps its content (the sessions' dialogs) through
      // a change of language.
      if (start.windowType == app::models::WindowType::Terminal)
        reload = app::desktop::terminalWindowRebuild(engine, retranslate);
      ui.windows->startSubWindow(start, reload);
      if (start.windowType == app::models::WindowType::RemoteDesktop) app::desktop::takeRemoteWindowCalls(engine, reload);
      if (start.windowType == app::models::WindowType::ViewCamera) app::desktop::takeRemoteWindowCalls(engine, reload);
      if (start.windowType == app::models::WindowType::FileTransfer) app::desktop::takeFileTransferWindowCalls(engine, reload);
      if (start.windowType == app::models::WindowType::Terminal) app::desktop::takeTerminalWindowCalls(engine, reload);
      if (start.windowType == app::models::WindowType::PortForward) app::desktop::takePortForwardWindowCalls(engine, reload);
      break;
    case WindowKind::ConnectionManager:
      // Its opacity records whether it is shown: the start-up's show or hide
      // (by the "hide_cm" setting) sets it, so a hidden one never flashes up.
      ui.windows->startOtherWindow(reload);
      break;
    case WindowKind::InstallPage:
      ui.windows->startOtherWindow(reload);
      // The runner makes its window fully transparent until the UI is ready.
      host::WindowHost::instance().set_opacity(engine.window_id(), 1.0);
      break;
  }
}

}  // namespace

extern "C" void norvalis_app_main(host::Engine& engine, const std::vector<std::string>& args) {
  app::debugPrint(app::models::launchArgsLogLine(args));
  if (!engine.has_window()) return;
  app::common::completeStockAccessibles();
  // The window's state comes first so that it goes last: the engine drops its
  // objects in the reverse order of their making, and the views that other
  // objects hold (tab bars, pages) read this state until they go.
  engine.app_state<app::models::StateGlobal>();
  const app::models::StartDescription start = app::models::describeStart(args);
  if (!start.error.empty()) app::debugPrint("window start refused: " + start.error);
  // A sub-window of type 0, of an unknown type or with bad arguments starts
  // no screen; the other windows are unaffected.
  if (start.kind == WindowKind::SubWindow && !start.startsScreen()) return;

  std::string app_type = start.appType;
  if (start.kind == WindowKind::Main || start.kind == WindowKind::InstallPage) app_type = "main";
  if (start.kind == WindowKind::ConnectionManager) app_type = "cm";
  app::models::WindowContext context;
  context.connection_manager = start.kind == WindowKind::ConnectionManager;
  context.window_id = start.windowId;

  engine.app_state<WindowFfi>();
  if (start.kind == WindowKind::ConnectionManager) {
    app::debugPrint("--cm started");
    app::desktop::makeConnectionManagerState(engine);
  }
  WindowUi& ui = engine.app_state<WindowUi>();
  app::models::initSessionModels(engine.app_state<app::models::EngineSessionModels>(), ui.ffi, start.kind == WindowKind::Main);
  try {
    ui.ffi.init(app_type, context, [&engine, start] { build_root(engine, start); });
  } catch (const std::exception& e) {
    // No core library: the window still opens, without the core.
    app::debugPrint(std::string("core binding failed: ") + e.what());
    build_root(engine, start);
  }
}
