#include "host/pixels.h"

#include <libyuv/convert_argb.h>

#include <bit>
#include <cstddef>

namespace host {

// cairo's words are native-endian; libyuv's formats and the loop below name
// their bytes as a little-endian machine stores them.
static_assert(std::endian::native == std::endian::little);

void rgba_to_cairo(const std::uint8_t* rgba, int rgba_stride, std::uint8_t* out, int out_stride, int width,
                   int height, PixelAlpha alpha) {
  // libyuv names formats by word order: the bytes R, G, B, A are its "ABGR",
  // cairo's native-endian words its "ARGB".
  libyuv::ABGRToARGB(rgba, rgba_stride, out, out_stride, width, height);
  if (alpha != PixelAlpha::premultiply) return;
  // c * a / 255 rounded to the nearest, as cairo and pixman compute it:
  // libyuv's attenuation is one off for about a third of the (colour,
  // alpha) pairs. Only cursors come here, a few thousand pixels each.
  const auto scale = [](unsigned c, unsigned a) {
    const unsigned t = c * a + 0x80;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
  };
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = out + static_cast<std::ptrdiff_t>(y) * out_stride;
    for (int x = 0; x < width; ++x, p += 4) {
      // Native-endian words on a little-endian machine: B, G, R, A bytes.
      const unsigned a = p[3];
      if (a == 0xFF) continue;
      p[0] = scale(p[0], a);
      p[1] = scale(p[1], a);
      p[2] = scale(p[2], a);
    }
  }
}

Cairo::RefPtr<Cairo::ImageSurface> premultiplied_image(const std::uint8_t* rgba, std::size_t length, int width,
                                                       int height, int max_side) {
  if (!rgba || width <= 0 || height <= 0 || width > max_side || height > max_side ||
      length != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return {};
  }
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  if (image->get_stride() <= 0) return {};
  image->flush();
  rgba_to_cairo(rgba, width * 4, image->get_data(), image->get_stride(), width, height, PixelAlpha::premultiply);
  image->mark_dirty();
  return image;
}

}  // namespace host
