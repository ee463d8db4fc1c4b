// The file panes' display rules that need no screen: the icon of a file by
// its extension, the name a transfer card shows for a path, the platform
// label under the local pane's title, and the list's column widths, which
// follow the window's width and the user's drags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app::models {

// The Material glyph of a file by its last extension (lower-cased); a name
// without one (README, .bashrc, "notes.") is a plain file.
std::string vqFileIconFor(const std::string& name);

// What a directory entry is drawn as.
enum class VqFileKind { folder, file, drive };
// Drives are type 3, the other types below 4 folders, the rest files.
VqFileKind fileKindOf(std::int64_t entryType);

// The last part of a transfer's path (either separator, trailing ones
// dropped); the whole path when nothing is left.
std::string transferBaseName(const std::string& path);

// The platform's name as the pane's subtitle says it ("Mac OS" is "macOS").
std::string platformLabel(const std::string& platform);

// The name, modified and size columns' widths. They are fitted to the
// window's width before each layout: set once from the first width, then
// scaled with it; a divider's drag moves width from one column of its pair
// to the other, never below the minimum.
struct FileColumnWidths {
  double name = 0, modified = 0, size = 0, minimum = 0;
  std::optional<double> fittedTo;

  // Answers whether anything changed.
  bool fit(double windowWidth);
  // Moves `dx` from `second` to `first` (both members of this); refused
  // when either would reach the minimum.
  bool drag(double FileColumnWidths::*first, double FileColumnWidths::*second, double dx);
};

}  // namespace app::models
