// A tooltip of our own for rows whose tip must come sooner than GTK's: GTK 3
// shows its tooltips after a fixed hover time and ignores the timeout
// setting. The text appears in a small popup once the pointer has rested on
// the widget for the delay, and goes when the pointer leaves, on a click and
// when the widget is hidden or goes.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <memory>
#include <string>

namespace app::desktop {

class DelayedTooltip {
 public:
  // `target` must have a window of its own (an event box, a button).
  DelayedTooltip(Gtk::Widget& target, std::string text,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(300));
  ~DelayedTooltip();
  DelayedTooltip(const DelayedTooltip&) = delete;
  DelayedTooltip& operator=(const DelayedTooltip&) = delete;

  // The popup while it is shown, else null.
  Gtk::Window* shown() const;
  const std::string& text() const { return text_; }

 private:
  void arm();
  void show(int rootX, int rootY);
  void hide();

  Gtk::Widget& target_;
  std::string text_;
  std::chrono::milliseconds delay_;
  int pointerX_ = 0, pointerY_ = 0;
  sigc::connection timer_;
  std::vector<sigc::connection> signals_;
  std::unique_ptr<Gtk::Window> popup_;
};

// Gives `target` a delayed tooltip that lives as long as it does.
void setDelayedTooltip(Gtk::Widget& target, const std::string& text,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(300));

}  // namespace app::desktop
