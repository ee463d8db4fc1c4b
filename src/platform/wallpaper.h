// The desktop's wallpaper: whether this desktop's can be read and replaced,
// and a remover that shows a solid colour in its place until it is dropped.
// GNOME and the desktops built on its settings (Unity, Pantheon) are served
// through the "org.gnome.desktop.background" settings of GIO when that schema
// is installed; XFCE and every other desktop are not supported.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vexo_common/result.h"

namespace platform::wallpaper {

// Whether `desktop` (an "XDG_CURRENT_DESKTOP" value) names a desktop whose
// wallpaper may be handled: it contains "GNOME", or is exactly "XFCE",
// "Unity" or "Pantheon".
bool desktop_listed(std::string_view desktop);
// "XDG_CURRENT_DESKTOP", empty when unset.
std::string current_desktop();

// The current wallpaper's address on this desktop; an error when the desktop
// is not supported or its settings cannot be read.
vexo_common::Result<std::string> current_wallpaper();

class WallpaperRemover {
 public:
  // Saves the wallpaper settings and replaces the wallpaper by the desktop's
  // solid colour. A process that exits while a remover lives puts the saved
  // settings back on its way out.
  static vexo_common::Result<std::unique_ptr<WallpaperRemover>> create();
  // Puts the saved settings back (unless the process's exit already did).
  ~WallpaperRemover();
  WallpaperRemover(const WallpaperRemover&) = delete;
  WallpaperRemover& operator=(const WallpaperRemover&) = delete;

  struct Saved;

 private:
  explicit WallpaperRemover(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

}  // namespace platform::wallpaper
