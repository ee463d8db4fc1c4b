#include "scrap/common/capture.h"

namespace scrap {

IoResult<std::vector<CaptureDisplay>> CaptureDisplay::all() {
  // Only the X11 path exists so far; a Wayland session is served once the
  // portal capture is in place.
  auto list = x11::displays();
  if (!list) return list.error();
  std::vector<CaptureDisplay> out;
  out.reserve(list->size());
  for (auto& d : *list) out.emplace_back(std::move(d));
  return out;
}

int32_t CaptureDisplay::x() const {
  return std::visit([](const auto& d) -> int32_t { return d.rect.x; }, v_);
}
int32_t CaptureDisplay::y() const {
  return std::visit([](const auto& d) -> int32_t { return d.rect.y; }, v_);
}
uint32_t CaptureDisplay::width() const {
  return std::visit([](const auto& d) -> uint32_t { return d.rect.width; }, v_);
}
uint32_t CaptureDisplay::height() const {
  return std::visit([](const auto& d) -> uint32_t { return d.rect.height; }, v_);
}
std::string CaptureDisplay::name() const {
  return std::visit([](const auto& d) { return d.name; }, v_);
}
bool CaptureDisplay::is_primary() const {
  return std::visit([](const auto& d) { return d.primary; }, v_);
}
Pixfmt CaptureDisplay::pixfmt() const {
  return std::visit([](const auto& d) { return d.pixfmt; }, v_);
}

IoResult<std::unique_ptr<Capturer>> Capturer::create(CaptureDisplay display) {
  auto c = x11::X11Capturer::create(std::move(std::get<x11::X11Display>(display.v_)));
  if (!c) return c.error();
  return std::unique_ptr<Capturer>(new Capturer(std::move(c.value())));
}

IoResult<PixelBuffer> Capturer::frame(std::chrono::nanoseconds /*timeout*/) {
  return std::visit([](auto& c) { return c->frame(); }, v_);
}

}  // namespace scrap
