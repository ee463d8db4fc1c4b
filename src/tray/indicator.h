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
  // Shows the icon `icon_file` (a PNG) with `menu` (a GtkMenu); `title` is
  // what the desktop shows as its tooltip. Gives the indicator (a GObject),
  // which lives as long as the process.
  vexo_common::Result<void*> show(const std::string& id, const std::string& icon_file, const std::string& title,
                                  GtkWidget* menu) const;

 private:
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, void* menu);
  using SetTitle = void (*)(void* indicator, const char* title);
  New new_ = nullptr;
  SetStatus set_status_ = nullptr;
  SetMenu set_menu_ = nullptr;
  SetTitle set_title_ = nullptr;
};

}  // namespace tray
