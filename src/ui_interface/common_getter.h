// The main window's catch-all query: one key in, one text answer out. Booleans
// are "true" or "false"; unknown keys give the empty text. The desktop keys
// ask D-Bus services and can take a few seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/locked.h"

namespace ui_interface {

// State of one background download, keyed by its ID in DOWNLOADERS.
struct DownloaderState {
  bool finished = false;
  std::uint64_t total_size = 0;
  std::uint64_t downloaded_size = 0;
  std::optional<std::string> path;  // target file; none: kept in memory
  std::optional<std::string> error;
  std::vector<std::uint8_t> data;  // downloaded bytes when kept in memory
};
vexo_common::Locked<std::map<std::string, DownloaderState>>& DOWNLOADERS();

std::string main_get_common(const std::string& key);

// Deletes this application's entry from the GNOME shortcuts-inhibitor
// permission of the desktop's permission store, then reports on the "main"
// stream as {"name": "clear-gnome-shortcuts-inhibitor-permission-res",
// "success", "msg"}. An entry, a store or an object that is not there counts
// as cleared. Blocking (3 s at most for the store's answer).
void clear_gnome_shortcuts_inhibitor_permission();

// The downloader status JSON of one download ("error:Downloader not found"
// when there is none).
std::string downloader_status(const std::string& id);

}  // namespace ui_interface
