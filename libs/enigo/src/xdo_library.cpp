// Loading libxdo once for the process, apart from the per-thread contexts
// made over it, so that the surviving contexts can use it from below them.
#include "enigo/xdo_library.h"

#include <dlfcn.h>

#include <initializer_list>
#include <type_traits>

namespace enigo {

const XdoLibrary& xdo_library() {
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

}  // namespace enigo
