// One UI engine per window: the window and the view the application fills,
// the window's start arguments, its method-channel messenger and the
// application's per-window objects. Windows share only the core library and
// the port runtime; everything an application keeps "app-wide" it keeps per
// engine here, since every window runs its own copy of the application.
//
// This header does not need gtkmm, so libraries without widgets (the
// application's models) can keep their state on an engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "host/method_channel.h"

namespace Gtk {
class Window;
class Bin;
}  // namespace Gtk

namespace host {

class Engine {
 public:
  // An engine in `window`: its view is added to the window here.
  Engine(int64_t window_id, Gtk::Window& window, std::vector<std::string> arguments);
  // An engine without a window, for code that runs without a display (model
  // tests): has_window() is false, and window() and view() throw.
  explicit Engine(std::vector<std::string> arguments, int64_t window_id = 0);
  // Destroys the application's objects (newest first), then takes the view
  // out of the window; the window itself belongs to whoever made it.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // 0 for the window the runner made (main window, connection manager,
  // install page); sub-windows count from 1.
  int64_t window_id() const { return window_id_; }
  bool has_window() const { return window_ != nullptr; }
  Gtk::Window& window();
  // The container the application fills.
  Gtk::Bin& view();
  const std::vector<std::string>& arguments() const { return arguments_; }
  Messenger& messenger() { return messenger_; }

  // The engine's one object of type T, made on first use (with this engine
  // when T is constructible from Engine&, else default-constructed) and
  // destroyed with the engine.
  template <class T>
  T& app_state();

 private:
  struct Slot {
    std::type_index type;
    void* object;
    void (*destroy)(void*);
  };

  int64_t window_id_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Bin> view_;
  std::vector<std::string> arguments_;
  Messenger messenger_;
  std::vector<Slot> slots_;
};

template <class T>
T& Engine::app_state() {
  const std::type_index type(typeid(T));
  for (const Slot& slot : slots_) {
    if (slot.type == type) return *static_cast<T*>(slot.object);
  }
  std::unique_ptr<T> object;
  if constexpr (std::is_constructible_v<T, Engine&>) {
    object = std::make_unique<T>(*this);
  } else {
    object = std::make_unique<T>();
  }
  // T's constructor may have made other objects first: they are older, and
  // so outlive it.
  slots_.reserve(slots_.size() + 1);
  T* raw = object.release();
  slots_.push_back(Slot{type, raw, [](void* p) { delete static_cast<T*>(p); }});
  return *raw;
}

}  // namespace host
