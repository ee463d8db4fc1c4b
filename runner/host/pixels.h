// The one conversion of the peer's pixels into what cairo paints. The core
// hands R G B A bytes, a decoded picture or a cursor shape; cairo takes
// native-endian ARGB words. Both already carry premultiplied colours: a
// picture is opaque, and a cursor's colours come as the host's X server or
// display driver keeps them, scaled by their alpha. So the conversion only
// reorders the bytes, and every picture and cursor a session window shows
// passes through it.
#pragma once

#include <cairomm/surface.h>

#include <cstddef>
#include <cstdint>

namespace host {

// Converts `height` rows of `width` R G B A pixels (`rgba_stride` bytes from
// one row to the next) into cairo words at `out` (`out_stride` bytes a row).
// The caller has checked the geometry against both buffers.
void rgba_to_cairo(const std::uint8_t* rgba, int rgba_stride, std::uint8_t* out, int out_stride, int width,
                   int height);

// A new ARGB32 image of a `width` x `height` R G B A image of exactly
// `length` bytes, rows unpadded; none when the bytes do not make that image
// or a side exceeds `max_side`.
Cairo::RefPtr<Cairo::ImageSurface> image_from_rgba(const std::uint8_t* rgba, std::size_t length, int width,
                                                   int height, int max_side);

}  // namespace host
