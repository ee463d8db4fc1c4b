// The tray icon through the application-indicator library, loaded at run
// time (the Ayatana one first, then the older one), on GTK 3.
#pragma once

#include <string>

#include "vexo_common/result.h"

typedef struct _GtkWidget GtkWidget;

namespace tray {

class Indicator {
 public:
  // The library's entry points; an error naming both libraries when
  // neither loads.
  static vexo_common::Result<Indicator> load();
  // Shows the icon `icon` with `menu` (a GtkMenu); `title` is what the
  // desktop shows as its tooltip. `icon` is a PNG's absolute path, or an icon
  // name looked up in `theme_path` (a folder of icon themes) when that is not
  // empty. Gives the indicator (a GObject), which lives as long as the
  // process.
  vexo_common::Result<void*> show(const std::string& id, const std::string& icon, const std::string& title,
                                  GtkWidget* menu, const std::string& theme_path = {}) const;
  // Whether the library can look an icon up in a folder of our own.
  bool takes_theme_path() const { return set_theme_path_ != nullptr; }

 private:
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, void* menu);
  using SetTitle = void (*)(void* indicator, const char* title);
  using SetThemePath = void (*)(void* indicator, const char* path);
  New new_ = nullptr;
  SetStatus set_status_ = nullptr;
  SetMenu set_menu_ = nullptr;
  SetTitle set_title_ = nullptr;
  SetThemePath set_theme_path_ = nullptr;  // optional: the icon then stays the PNG
};

}  // namespace tray
