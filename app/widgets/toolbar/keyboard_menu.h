// The toolbar's keyboard menu: the keyboard modes, the local keyboard type
// for Mac peers, the input sources, view-only and the local cursor, the
// keyboard toggles and the trackpad speed.
#pragma once

#include <vector>

#include "models/common/task.h"
#include "widgets/toolbar/menu_host.h"
#include "models/toolbar_entries.h"

namespace Gtk {
class Button;
}

namespace app::desktop::toolbar {

class KeyboardMenu {
 public:
  explicit KeyboardMenu(ToolbarMenuHost& bar) : bar_(bar) {}
  Task<void> open(Gtk::Button& from);
  // The keyboard toggles (the menu's, and the session shortcuts made of them).
  std::vector<models::TToggleMenu> toggles();

 private:
  const ToolbarSession& s() const { return bar_.session(); }
  Task<void> openTrackpadSpeed();

  ToolbarMenuHost& bar_;
};

}  // namespace app::desktop::toolbar
