#include "host/pixels.h"

#include <libyuv/convert_argb.h>

#include <bit>

namespace host {

// cairo's words are native-endian; libyuv names its formats by the bytes a
// little-endian machine stores.
static_assert(std::endian::native == std::endian::little);

void rgba_to_cairo(const std::uint8_t* rgba, int rgba_stride, std::uint8_t* out, int out_stride, int width,
                   int height) {
  // The bytes R, G, B, A are libyuv's "ABGR", cairo's words its "ARGB".
  libyuv::ABGRToARGB(rgba, rgba_stride, out, out_stride, width, height);
}

Cairo::RefPtr<Cairo::ImageSurface> image_from_rgba(const std::uint8_t* rgba, std::size_t length, int width,
                                                   int height, int max_side) {
  if (!rgba || width <= 0 || height <= 0 || width > max_side || height > max_side ||
      length != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return {};
  }
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  if (image->get_stride() <= 0) return {};
  image->flush();
  rgba_to_cairo(rgba, width * 4, image->get_data(), image->get_stride(), width, height);
  image->mark_dirty();
  return image;
}

}  // namespace host
