// The one conversion of the peer's pixels into what cairo paints: the core
// hands R G B A bytes (a decoded picture or a cursor shape); cairo takes
// native-endian ARGB words, premultiplied where the image has transparency.
// Every picture and cursor a session window shows passes through here.
#pragma once

#include <cairomm/surface.h>

#include <cstddef>
#include <cstdint>

namespace host {

enum class PixelAlpha {
  // Desktop pictures: the alpha byte is carried over as it is and the
  // colours are not scaled (the image is painted as RGB24).
  opaque,
  // Cursors: each colour scaled by alpha / 255, as cairo's ARGB32 wants.
  premultiply,
};

// Converts `height` rows of `width` R G B A pixels (`rgba_stride` bytes from
// one row to the next) into cairo words at `out` (`out_stride` bytes a row).
// The caller has checked the geometry against both buffers.
void rgba_to_cairo(const std::uint8_t* rgba, int rgba_stride, std::uint8_t* out, int out_stride, int width,
                   int height, PixelAlpha alpha);

// A new premultiplied ARGB32 image of a `width` x `height` R G B A image of
// exactly `length` bytes, rows unpadded; none when the bytes do not make that
// image or a side exceeds `max_side`.
Cairo::RefPtr<Cairo::ImageSurface> premultiplied_image(const std::uint8_t* rgba, std::size_t length, int width,
                                                       int height, int max_side);

}  // namespace host
