// Keeps the display awake during this window's outgoing sessions: each
// session page holds a key while its window is on the screen, and the
// window's WakelockManager asks the desktop not to go idle while any key is
// held and the local option "keep-awake-during-outgoing-sessions" is on.
#pragma once

#include <gtkmm/widget.h>

#include <memory>

#include "models/common.h"

namespace app::desktop {

// The keep-awake bookkeeping of one window, over the desktop's idle inhibit
// (the running application's). `core` reads the option; it is kept for as
// long as the manager.
std::shared_ptr<WakelockManager> windowWakelock(std::shared_ptr<CoreApi> core);

// A session page's key. Taken when made; with `followWindow`, released while
// the page's window is minimised and taken again when the window is restored
// or maximised. Released when the key goes.
class KeepAwakeKey {
 public:
  KeepAwakeKey(std::shared_ptr<WakelockManager> manager, Gtk::Widget& page, bool followWindow);
  ~KeepAwakeKey();
  KeepAwakeKey(const KeepAwakeKey&) = delete;
  KeepAwakeKey& operator=(const KeepAwakeKey&) = delete;

 private:
  void follow(Gtk::Widget& page);
  bool onWindowState(GdkEventWindowState* e);

  std::shared_ptr<WakelockManager> manager_;
  sigc::connection toplevel_, state_;
};

}  // namespace app::desktop
