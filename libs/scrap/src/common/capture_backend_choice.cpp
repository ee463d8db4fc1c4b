// The capture front's choice of backend: the one place that knows every
// backend, so that the front's interface (capture.h), which the backends
// implement, needs none of them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrap/common/capture.h"
#include "scrap/wayland/capture.h"
#include "scrap/wayland/display_table.h"
#include "scrap/x11/capture.h"
#include "vexo_common/locked.h"

namespace scrap {

namespace {

vexo_common::HookSlot<DisplayServerHook>& DISPLAY_SERVER_HOOK() {
  static vexo_common::HookSlot<DisplayServerHook> slot;
  return slot;
}

bool is_wayland_session() {
  auto server = DISPLAY_SERVER_HOOK().get();
  return server && server() == "wayland";
}

// X11 grabbers are each service's own.
class OwnCapture final : public SharedCapture {
 public:
  std::optional<Result<DisplayCapture>> display(std::size_t) override { return std::nullopt; }
};

}  // namespace

Result<std::vector<CaptureDisplay>> CaptureDisplay::all() {
  if (is_wayland_session()) return wayland::get_capturables();
  return x11::displays();
}

Result<std::unique_ptr<SharedCapture>> SharedCapture::join() {
  if (is_wayland_session()) return wayland::join_display_table();
  return std::unique_ptr<SharedCapture>(std::make_unique<OwnCapture>());
}

Result<std::unique_ptr<DisplayWatch>> DisplayWatch::open() {
  auto w = x11::X11DisplayWatch::open();
  if (!w) return w.err();
  return std::unique_ptr<DisplayWatch>(std::move(w.value()));
}

void set_display_server_hook(DisplayServerHook hook) { DISPLAY_SERVER_HOOK().set(std::move(hook)); }

}  // namespace scrap
