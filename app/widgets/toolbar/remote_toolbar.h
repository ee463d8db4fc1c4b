// The session toolbar over a remote page: docked to a window edge at a
// fraction along it, expanded with its buttons and menus, collapsed to its
// handle, or hidden; pinned it never collapses by itself. The handle's grip
// drags it along its edge (or to another edge with multi-edge docking on).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Gtk {
class Widget;
}
namespace app {
class Scheduler;
class SharedStates;
}
namespace app::utils {
class NorValisMultiWindowManager;
}
namespace app::models {
class DesktopTabController;
class PlatformFFI;
class StateGlobal;
class ToolbarState;
}  // namespace app::models

namespace app::desktop {

class MenuEntryBase;
class OverlayDialogManager;
class ToolbarPage;
class ToolbarTabs;

// Sizes of the toolbar's parts, in logical pixels.
inline constexpr int kToolbarButton = 32;   // each button is square
inline constexpr int kToolbarSpacing = 4;   // between buttons and at both ends
inline constexpr int kToolbarHandle = 20;   // the handle's cross size and its icons

// Puts the session's toolbar over `page` (the page owns it) and answers the
// session's toolbar state (pin, collapse, hide) for the window's tab menu.
// `closeTab` ends the session's tab; `dialogs` answers the window's dialog
// manager (none while it has none), where the toolbar's dialogs open; `tabs`
// are the window's tabs (a chat message for a tab not shown counts as
// unread on it); `windows` answers the window's manager (none before it is
// set up), through which the toolbar opens the peer's other sessions and
// displays.
std::shared_ptr<models::ToolbarState> attachRemoteToolbar(
    ToolbarPage& page, models::PlatformFFI& platform, Scheduler& sched, models::StateGlobal& state,
    std::function<void()> closeTab, std::function<OverlayDialogManager*()> dialogs,
    std::weak_ptr<models::DesktopTabController> tabs, std::function<utils::NorValisMultiWindowManager*()> windows);

// A session tab's badge of unread chat messages: the count in white on a red
// circle, hidden while it is below one; it follows the peer's count.
Gtk::Widget* unreadChatBadge(SharedStates& states, const std::string& peerId);

// The right-click menu of a session tab: hide or show the toolbar, the lock
// and Ctrl+Alt+Del keys, the peer's fingerprint and closing the tab.
std::function<std::vector<std::shared_ptr<MenuEntryBase>>(const std::string& key)> remoteTabMenuBuilder(
    ToolbarTabs& window, models::PlatformFFI& platform);

}  // namespace app::desktop
