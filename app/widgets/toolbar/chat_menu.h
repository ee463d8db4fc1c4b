// The toolbar's chat menu and the session's chat window: "Text chat" opens
// the window beside the button, clear of the toolbar (below it on the top
// edge), or closes it; "Voice call" asks the peer whatever the call's state.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "models/common/observable.h"
#include "widgets/draggable_overlay.h"
#include "widgets/toolbar/menu_host.h"
#include "models/toolbar_positions.h"

namespace app {
class Scheduler;
}

namespace app::desktop::toolbar {

class ChatMenu {
 public:
  explicit ChatMenu(ToolbarMenuHost& bar) : bar_(bar) {}
  ~ChatMenu() { close(); }
  ChatMenu(const ChatMenu&) = delete;
  ChatMenu& operator=(const ChatMenu&) = delete;

  // Reads the chat window's stored place.
  void loadPosition(Scheduler& sched);
  std::vector<std::shared_ptr<MenuEntryBase>> entries(Gtk::Widget& button);
  // Opens the chat window (at `at`, else at its stored place) or closes it.
  void toggle(std::optional<models::DragPoint> at);
  bool isOpen() const { return chat_ != nullptr; }
  void close();
  // An open chat window built again in the window's language of the moment.
  void retranslate() {
    if (!chat_) return;
    close();
    toggle(std::nullopt);
  }

 private:
  const ToolbarSession& s() const { return bar_.session(); }

  ToolbarMenuHost& bar_;
  models::DraggableKeyPosition position_{"draggablePositionChat"};
  std::unique_ptr<DraggableChatWindow> chat_;
  Subscription sub_;
};

}  // namespace app::desktop::toolbar
