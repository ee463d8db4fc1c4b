// The toolbar's voice call menu: the call's audio input (one entry per
// device, the current one chosen), then "Stop voice call".
#pragma once

#include "models/common/task.h"
#include "widgets/toolbar/menu_host.h"

namespace Gtk {
class Button;
}

namespace app::desktop::toolbar {

class VoiceCallMenu {
 public:
  explicit VoiceCallMenu(ToolbarMenuHost& bar) : bar_(bar) {}
  Task<void> open(Gtk::Button& from);

 private:
  const ToolbarSession& s() const { return bar_.session(); }
  ToolbarMenuHost& bar_;
};

}  // namespace app::desktop::toolbar
