// Which window an engine is, decided once from its start arguments: the main
// window, the connection manager, the install page, or a session sub-window
// of one of five kinds. The model side of the UI entry: it reads the
// arguments, names the application type the window's core binding is made
// for, and records the kind in the engine's variables that the rest of the UI
// reads. Building the windows themselves is the views' part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/state_model.h"

namespace app::models {

// The index is the "type" of a sub-window's start argument.
enum class WindowType : int {
  Main = 0,
  RemoteDesktop = 1,
  FileTransfer = 2,
  ViewCamera = 3,
  PortForward = 4,
  Terminal = 5,
  Unknown = 6,
};

// The kind of the running window.
enum class DesktopType { main, remote, fileTransfer, viewCamera, portForward, terminal, cm };

// 0..5 name their kind; any other value is Unknown.
WindowType windowTypeFromIndex(std::int64_t type);
// The desktop type of a session sub-window kind; none for Main and Unknown.
std::optional<DesktopType> desktopTypeOf(WindowType type);
// The application type the window's core binding and global event stream are
// named after: "main", "cm", "remote", "file transfer", "view camera",
// "port forward", "terminal".
std::string appTypeOf(DesktopType type);

enum class WindowKind { Main, ConnectionManager, InstallPage, SubWindow };

// What the entry starts, read from the argument list (the runner's arguments
// without the program name, or "multi_window", id, JSON for a sub-window).
struct StartDescription {
  WindowKind kind = WindowKind::Main;
  // Sub-windows: the id the window host gave, once it parsed.
  std::optional<std::int64_t> windowId;
  std::optional<WindowType> windowType;
  // None for the install page and for a sub-window without a screen.
  std::optional<DesktopType> desktopType;
  // Sub-windows: the start argument map, with "windowId" added.
  nlohmann::json startArgument = nlohmann::json::object();
  // The application type to bind; empty when no screen is started (a
  // sub-window of type 0 or an unknown type, or with bad arguments).
  std::string appType;
  // Why a sub-window's arguments were refused (empty when they were fine).
  std::string error;

  bool startsScreen() const { return !appType.empty(); }
};

// "multi_window" first: a sub-window (id: a decimal integer; start argument: a
// JSON object text, empty text for an empty map; a missing or non-integer
// "type" counts as -1). Else "--cm" first: the connection manager. Else
// "--install" anywhere: the install page. Else the main window.
StartDescription describeStart(const std::vector<std::string>& args);

// The engine's variables that the entry writes once and the UI reads.
struct WindowGlobals {
  // A copy of the start arguments, read by the command-line link handler.
  std::vector<std::string> kBootArgs;
  // Sub-windows only.
  std::optional<std::int64_t> currentWindowId;
  std::optional<WindowType> currentWindowType;
  // Stays none for the install page.
  std::optional<DesktopType> currentDesktopType;
};

// Records a start: the arguments, the kind, and the window id (also in the
// window state, whose id stays -1 outside sub-windows).
void applyStart(const std::vector<std::string>& args, const StartDescription& start, WindowGlobals& globals,
                StateGlobal& state);

// The entry's log line of its arguments, "launch args: [a, b, ...]", with
// every connection password masked: the value after "--password", a
// "--password=" value, a "password" query value of a link, and password
// members of a sub-window's start argument.
std::string launchArgsLogLine(const std::vector<std::string>& args);

// Window options every window kind is shown with.
struct WindowSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
enum class TitleBarStyle { normal, hidden };
struct WindowOptions {
  std::optional<WindowSize> size;
  bool center = false;
  // Applied only when given.
  std::optional<bool> alwaysOnTop;
  // ARGB; fully transparent.
  std::uint32_t backgroundColor = 0x00000000;
  bool skipTaskbar = false;
  TitleBarStyle titleBarStyle = TitleBarStyle::hidden;
  bool windowButtonVisibility = true;
  friend bool operator==(const WindowOptions&, const WindowOptions&) = default;
};
WindowOptions getHiddenTitleBarWindowOptions(std::optional<WindowSize> size = std::nullopt, bool center = false,
                                             std::optional<bool> alwaysOnTop = std::nullopt);

// Links arrive only as start arguments or through the core's hand-off here.
inline bool initUniLinks() { return false; }

}  // namespace app::models
