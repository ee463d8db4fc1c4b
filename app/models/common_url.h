// Sessions asked for from outside the UI: a link of the program's own scheme
// ("norvalis://connect/123456789?password=...") or the client-launch
// switches of the command line ("--connect 123456789 --relay"). A second
// start of the program hands its request to the running main window as a
// link (the core's "on_url_scheme_received" event); a first start passes
// its own arguments. Both end in the multi-window manager opening one
// session window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/scheduler.h"
#include "models/multi_window_manager.h"
#include "models/window_platform.h"

namespace app {

// A link cut into its generic parts (RFC 3986): the scheme, the authority
// after "//", the path and the query (without "?"); none for a text that is
// not such a link (no scheme, white space or control characters, a broken
// "%" escape).
struct UriLink {
  std::string scheme;
  std::string authority;
  std::string path;
  std::string query;
};
std::optional<UriLink> parseUriLink(std::string_view text);

// The switch list a link stands for: an empty list for a link without
// authority and path (bring the main window to the front), none for a link
// that asks for nothing this platform handles.
std::optional<std::vector<std::string>> urlLinkToCmdArgs(const UriLink& link);

enum class UriLinkType { remoteDesktop, fileTransfer, viewCamera, portForward, rdp, terminal };

// What a switch list asks for.
struct UriRequest {
  std::optional<UriLinkType> type;
  std::string id;
  std::optional<std::string> password;
  std::optional<std::string> switchUuid;
  bool forceRelay = false;
  std::string loginMethod;
  bool terminalAdmin = false;  // "--terminal-admin" was met
};
// Walks the switches in order; a switch that takes a value takes the next
// item whatever it is, and one left without a value at the end is ignored.
// With the login method "request-approval" the password is dropped.
UriRequest parseLaunchSwitches(const std::vector<std::string>& args);

// Turns a switch list (or, without one, a link) into the opening of a
// session window, scheduled after the current event so that the caller can
// hide or show the main window first. Answers true when a window will open
// or the main window was brought to the front.
bool handleUriLink(utils::NorValisMultiWindowManager& manager, CoreApi& core, Scheduler& sched,
                   const std::optional<std::vector<std::string>>& cmdArgs,
                   const std::optional<std::string>& uriString = std::nullopt);

// Whether launch arguments (switches, or a link of the program) ask for a
// session window, which handleUriLink then opens.
bool launchOpensSession(CoreApi& core, const std::vector<std::string>& bootArgs);

// The main window's start with its launch arguments: true when they asked
// for a session window, so the main window stays hidden. A bare link of the
// program brings the main window to the front instead: it is shown.
bool mainWindowStartsHidden(utils::NorValisMultiWindowManager& manager, CoreApi& core, Scheduler& sched,
                            const std::vector<std::string>& bootArgs);

// The main window's handling of the core's "on_url_scheme_received" event:
// a link of the program is opened, "close" closes every window, anything
// else brings the main window to the front.
void onUrlSchemeReceived(utils::NorValisMultiWindowManager& manager, CoreApi& core, Scheduler& sched,
                         utils::WindowPlatform& platform, const nlohmann::json& event);

}  // namespace app
