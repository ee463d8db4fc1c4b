// The "--tray" process: the host's icon in the desktop's system tray while
// the service runs, with "Open" (the main window) and "Stop service".
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace tray {

inline constexpr const char* LOG_TARGET = "libnorvalis::tray";

// 8-bit RGBA pixels, row by row from the top-left.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The icon compiled into the program: an ICO file with one 32x32 image.
std::span<const std::uint8_t> builtin_icon_ico();
// Where the UI application keeps its icon, below the executable's folder.
std::filesystem::path ui_icon_path(const std::filesystem::path& exe_dir);
// The UI application's icon when it can be read and decoded, else the
// built-in one; an error only when the built-in one cannot be decoded.
vexo_common::Result<IconImage> prepare_icon(const std::optional<std::filesystem::path>& exe_dir);

// A menu item: its id, as the tray reports it when clicked, and its text.
struct MenuItem {
  std::string id;
  std::string text;
};
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kStopItem = "stop-service";
// "Open", then "Stop service" unless the build hides it.
std::vector<MenuItem> menu_items(bool hide_stop_service, const std::function<std::string(std::string_view)>& translate);
// What the icon's title (the tray's tooltip) says.
std::string title(const std::string& app_name, const std::function<std::string(std::string_view)>& translate);

// The whole process; answers its exit status: 0 when the build hides the
// tray or the loop ends ("Stop service" without systemctl), 1 when the icon
// cannot be shown at all (no icon, no display, no indicator library).
int start_tray();
// "Open": the running main window gets the bare link; without one a new UI
// process starts.
void open_main_window();

}  // namespace tray
