#include "host/engine.h"

#include <gtkmm/eventbox.h>
#include <gtkmm/window.h>

#include <stdexcept>
#include <utility>

namespace host {

Engine::Engine(int64_t window_id, Gtk::Window& window, std::vector<std::string> arguments)
    : window_id_(window_id), window_(&window), arguments_(std::move(arguments)) {
  auto view = std::make_unique<Gtk::EventBox>();
  // Only a container: were it focusable itself, GTK would never move the
  // keyboard focus into the application's widgets (Tab would stay on it).
  view->set_can_focus(false);
  view->set_visible_window(false);
  view_ = std::move(view);
  window_->add(*view_);
  view_->show();
}

Engine::Engine(std::vector<std::string> arguments, int64_t window_id)
    : window_id_(window_id), arguments_(std::move(arguments)) {}

Engine::~Engine() {
  while (!slots_.empty()) {
    Slot slot = slots_.back();
    slots_.pop_back();
    slot.destroy(slot.object);
  }
  if (view_ && window_) {
    // The application's widgets go before the window they were in.
    if (view_->get_parent() == window_) window_->remove();
    view_.reset();
  }
}

Gtk::Window& Engine::window() {
  if (!window_) throw std::logic_error("engine has no window");
  return *window_;
}

Gtk::Bin& Engine::view() {
  if (!view_) throw std::logic_error("engine has no view");
  return *view_;
}

}  // namespace host
