#pragma once
// What every secondary window (remote desktop, file transfer, terminal, port
// forward) needs of its engine: closing and raising itself, and the tab bar's
// surroundings.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "models/common/scheduler.h"
#include "widgets/tabbar_widget.h"
#include "models/tab_controller.h"
#include "models/window_kind.h"

namespace host {
class Engine;
}

namespace app::models {
class PlatformFFI;
}

namespace app::desktop {

// Through the multi-window manager when the process has one (it keeps its
// window records and positions), otherwise straight to the window host.
std::function<void()> engineWindowCloser(host::Engine& engine, std::int64_t id);
std::function<void()> engineWindowRaiser(host::Engine& engine, std::int64_t id);

// The tab bar's environment in window `id`: the app state, the bar's click
// detector and the core over the binding.
TabBarEnv engineTabBarEnv(host::Engine& engine, std::int64_t id, models::PlatformFFI& ffi);

// The session windows' tab labels (DesktopTabOptions::labelGetter): a tab
// labelled with a peer ID shows the peer's alias or the ID, with "@" and the
// host name stored for the peer (DesktopTab::tablabelGetter over the
// window's core binding).
std::function<std::shared_ptr<Observable<std::string>>(const std::string& label)> sessionTabLabelGetter(
    models::PlatformFFI& ffi);

// The window's tab controller. The tab bar's views may outlive the window's
// state: the controller keeps the window's scheduler alive with it.
std::shared_ptr<models::DesktopTabController> makeWindowTabController(models::DesktopTabType type,
                                                                      std::shared_ptr<Scheduler> sched);

// Starts resizing window `id` from an edge numbered as ResizeEdgeFrame
// numbers them.
std::function<void(int edge)> windowResizer(std::int64_t id);
// `content` (made with Gtk::manage) inside the frameless window's resize
// band, which follows the engine's window state.
Gtk::Widget* engineWindowFrame(host::Engine& engine, std::int64_t id, Gtk::Widget& content);

// The title of a session window for a peer's tab, from the engine's window
// manager (none while it has none): `type`'s window name after the peer's
// label.
std::function<std::optional<std::string>(const std::string& peerId)> engineWindowTitles(
    host::Engine& engine, std::optional<models::WindowType> type);

// Sets the title of window `id` through the window host.
std::function<void(const std::string&)> windowTitleSetter(std::int64_t id);

// Closes the tab `key` once the current event is handled (a page's own
// button must not end the page under its feet); `pending` holds the timer
// until it fires.
void closeTabAfterEvent(Scheduler& sched, models::DesktopTabController& tabs,
                        std::map<std::string, Timer>& pending, const std::string& key);

// When the window's last tab went: once the current event is handled, and
// unless a tab came meanwhile, window `id` goes through `closeWindow` (read
// then; unset: straight through the window host). `slot` holds the timer.
void closeWindowWhenEmpty(Timer& slot, Scheduler& sched, models::DesktopTabController& tabs, std::int64_t id,
                          const std::function<void()>& closeWindow);

// Answers the window calls of the engine's window: "rebuild" runs `reload`,
// any other method goes to `handle` with its text argument (empty when none)
// and the calling window's ID.
void takeEngineWindowCalls(host::Engine& engine, std::function<void()> reload,
                           std::function<void(const std::string& method, const std::string& arg,
                                              std::int64_t caller)> handle);

}  // namespace app::desktop
