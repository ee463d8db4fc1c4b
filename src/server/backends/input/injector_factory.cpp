// Picks the input backend of the session.
#include "server/backends/host_facts.h"
#include "server/backends/input/input_injector.h"

namespace server::input {

vexo_common::HookSlot<std::function<InputPath()>>& INPUT_PATH_OVERRIDE() {
  static vexo_common::HookSlot<std::function<InputPath()>> v;
  return v;
}

InputPath input_path() {
  if (auto f = INPUT_PATH_OVERRIDE().get()) return f();
  if (IS_X11()) return InputPath::X11;
  return IS_SERVER() ? InputPath::Uinput : InputPath::Portal;
}

const InputInjector& injector() {
  switch (input_path()) {
    case InputPath::X11: return x11_injector();
    case InputPath::Uinput: return uinput_injector();
    case InputPath::Portal: return portal_injector();
  }
  return x11_injector();
}

}  // namespace server::input
