// The session toolbar over a remote page: docked to a window edge at a
// fraction along it, expanded with its buttons and menus, collapsed to its
// handle, or hidden; pinned it never collapses by itself. The handle's grip
// drags it along its edge (or to another edge with multi-edge docking on).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace app {
class Scheduler;
}
namespace app::models {
class PlatformFFI;
class StateGlobal;
class ToolbarState;
}  // namespace app::models

namespace app::desktop {

class MenuEntryBase;
class RemotePage;
class RemoteTabPageState;

// Sizes of the toolbar's parts, in logical pixels.
inline constexpr int kToolbarButton = 32;   // each button is square
inline constexpr int kToolbarSpacing = 4;   // between buttons and at both ends
inline constexpr int kToolbarHandle = 20;   // the handle's cross size and its icons

// Puts the session's toolbar over `page` (the page owns it) and answers the
// session's toolbar state (pin, collapse, hide) for the window's tab menu.
// `closeTab` ends the session's tab.
std::shared_ptr<models::ToolbarState> attachRemoteToolbar(RemotePage& page, models::PlatformFFI& platform,
                                                          Scheduler& sched, models::StateGlobal& state,
                                                          std::function<void()> closeTab);

// The right-click menu of a session tab: hide or show the toolbar, the lock
// and Ctrl+Alt+Del keys, the peer's fingerprint and closing the tab.
std::function<std::vector<std::shared_ptr<MenuEntryBase>>(const std::string& key)> remoteTabMenuBuilder(
    RemoteTabPageState& window, models::PlatformFFI& platform);

}  // namespace app::desktop
