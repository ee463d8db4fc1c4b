// Loading libxdo once for the process, apart from the per-thread contexts
// made over it, so that the surviving contexts can use it from below them.
#include "enigo/xdo_library.h"

#include <dlfcn.h>

#include <initializer_list>
#include <type_traits>

#include "enigo/x11/lost_server.h"

namespace enigo {
namespace {

// libxdo's entry points as loaded.
const XdoLibrary& loaded_library() {
  static const XdoLibrary lib = [] {
    XdoLibrary l;
    void* h = nullptr;
    for (const char* name : {"libxdo.so.4", "libxdo.so.3", "libxdo.so"}) {
      h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (h) break;
    }
    if (!h) return l;
    l.loaded = true;
    auto sym = [h](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name)); };
    sym(l.xdo_new, "xdo_new");
    sym(l.xdo_free, "xdo_free");
    sym(l.xdo_send_keysequence_window_down, "xdo_send_keysequence_window_down");
    sym(l.xdo_send_keysequence_window_up, "xdo_send_keysequence_window_up");
    sym(l.xdo_enter_text_window, "xdo_enter_text_window");
    sym(l.xdo_move_mouse, "xdo_move_mouse");
    sym(l.xdo_move_mouse_relative, "xdo_move_mouse_relative");
    sym(l.xdo_mouse_down, "xdo_mouse_down");
    sym(l.xdo_mouse_up, "xdo_mouse_up");
    sym(l.xdo_click_window, "xdo_click_window");
    sym(l.xdo_get_input_state, "xdo_get_input_state");
    sym(l.xdo_get_mouse_location, "xdo_get_mouse_location");
    sym(l.xdo_get_active_window, "xdo_get_active_window");
    sym(l.xdo_get_window_location, "xdo_get_window_location");
    sym(l.xdo_get_window_size, "xdo_get_window_size");
    return l;
  }();
  return lib;
}

// libxdo works through XTest and Xinerama, whose display lists another
// thread's connection may be changing: each call holds their lock.
template <typename Fn>
struct Locked;
template <typename R, typename... A>
struct Locked<R (*)(A...)> {
  template <R (*XdoLibrary::*Entry)(A...)>
  static R call(A... args) {
    auto lists = x11::lock_extension_lists();
    return (loaded_library().*Entry)(args...);
  }
};
template <auto Entry>
auto locked(const XdoLibrary& loaded) {
  using Fn = std::remove_cvref_t<decltype(loaded.*Entry)>;
  return loaded.*Entry ? &Locked<Fn>::template call<Entry> : Fn(nullptr);
}

}  // namespace

const XdoLibrary& xdo_library() {
  static const XdoLibrary lib = [] {
    const XdoLibrary& raw = loaded_library();
    XdoLibrary l;
    l.loaded = raw.loaded;
    l.xdo_new = locked<&XdoLibrary::xdo_new>(raw);
    l.xdo_free = locked<&XdoLibrary::xdo_free>(raw);
    l.xdo_send_keysequence_window_down = locked<&XdoLibrary::xdo_send_keysequence_window_down>(raw);
    l.xdo_send_keysequence_window_up = locked<&XdoLibrary::xdo_send_keysequence_window_up>(raw);
    l.xdo_enter_text_window = locked<&XdoLibrary::xdo_enter_text_window>(raw);
    l.xdo_move_mouse = locked<&XdoLibrary::xdo_move_mouse>(raw);
    l.xdo_move_mouse_relative = locked<&XdoLibrary::xdo_move_mouse_relative>(raw);
    l.xdo_mouse_down = locked<&XdoLibrary::xdo_mouse_down>(raw);
    l.xdo_mouse_up = locked<&XdoLibrary::xdo_mouse_up>(raw);
    l.xdo_click_window = locked<&XdoLibrary::xdo_click_window>(raw);
    l.xdo_get_input_state = locked<&XdoLibrary::xdo_get_input_state>(raw);
    l.xdo_get_mouse_location = locked<&XdoLibrary::xdo_get_mouse_location>(raw);
    l.xdo_get_active_window = locked<&XdoLibrary::xdo_get_active_window>(raw);
    l.xdo_get_window_location = locked<&XdoLibrary::xdo_get_window_location>(raw);
    l.xdo_get_window_size = locked<&XdoLibrary::xdo_get_window_size>(raw);
    return l;
  }();
  return lib;
}

}  // namespace enigo
