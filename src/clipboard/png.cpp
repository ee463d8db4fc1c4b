// RGBA images to PNG and back, for desktops whose clipboards carry images
// as PNG only.
#define PNG_SKIP_SETJMP_CHECK
#include <png.h>

#include <cstring>

#include "clipboard/access.h"

namespace clipboard {

Bytes encode_png(const ImageRgba& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::uint64_t>(image.width) * image.height * 4)
    return {};
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::optional<ImageRgba> decode_png(const Bytes& png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  // A header promising a huge picture is refused before anything is made.
  if (static_cast<std::uint64_t>(img.width) * img.height > (1ull << 28)) {
    png_image_free(&img);
    return std::nullopt;
  }
  ImageRgba out{img.width, img.height, Bytes(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

}  // namespace clipboard
