// The floating views over a session's screen that the user drags by a
// handle: the generic frame (`Draggable`, kept inside the page and written
// back to its stored place), the chat window with its title bar, and the
// mobile peer's action bar. Positions are the window's own
// (`windowDraggablePositions`), loaded once when a session window starts.
//
// This desktop build has no on-screen keyboard, so the keyboard inset the
// frame watches is always zero and only the page's size moves a view.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "models/common/scheduler.h"
#include "models/toolbar_positions.h"

namespace host {
class Engine;
}
namespace app::models {
class PlatformFFI;
}

namespace app::desktop {

class Draggable : public Gtk::Box {
 public:
  struct Options {
    bool checkScreenSize = false;
    models::DraggableKeyPosition* position = nullptr;  // outlives the view
    double width = 0, height = 0;
    // Every move of the handle, with the new place (the chat model keeps it).
    std::function<void(models::DragPoint)> onMoved;
  };
  // Lays itself over `overlay`; `content` is placed inside at the stored
  // position. Widgets passed to `makeHandle` move the view when dragged.
  Draggable(Gtk::Overlay& overlay, Options options);
  ~Draggable() override;
  void setContent(Gtk::Widget& content);
  void makeHandle(Gtk::Widget& handle);
  // One movement of a drag: kept inside the page, stored 500 ms later.
  void dragBy(double dx, double dy);
  models::DragPoint position() const { return options_.position->position(); }

 private:
  bool place(Gtk::Widget* w, Gdk::Rectangle& a);

  Gtk::Overlay& overlay_;
  Options options_;
  sigc::connection placeConn_, sizeConn_;
  bool pressed_ = false;
  double lastX_ = 0, lastY_ = 0;
};

// The chat window of a session: 250 x 350, a 38-pixel title bar ("Chat" and a
// Close button) that is its handle, and `body` below. An unset position
// becomes `initial` (and is stored). Its texts are in the session's language
// through `translate` (none: the window's dialogs' lookup).
class DraggableChatWindow : public Draggable {
 public:
  DraggableChatWindow(Gtk::Overlay& overlay, models::DraggableKeyPosition& position, models::DragPoint initial,
                      Gtk::Widget& body, std::function<void()> onClose,
                      std::function<void(models::DragPoint)> onMoved = {},
                      const std::function<std::string(const std::string&)>& translate = {});
};

// The back, home and recent-apps keys of a mobile peer, and a button that
// hides the bar; 200 x 45 times `scale` (at least 0.85).
class DraggableMobileActions : public Draggable {
 public:
  struct Actions {
    std::function<void()> back, home, recent, hide;
  };
  DraggableMobileActions(Gtk::Overlay& overlay, models::DraggableKeyPosition& position, double scale, Actions actions);
};

// The window's positions, loaded from the local UI options the first time
// (later calls give the same set); they live as long as the window's engine.
models::DraggablePositions& windowDraggablePositions(host::Engine& engine, models::PlatformFFI& platform,
                                                     Scheduler& sched);

}  // namespace app::desktop
