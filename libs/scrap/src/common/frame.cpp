#include "scrap/common/frame.h"

#include <cstring>

namespace scrap {

std::string_view pixfmt_name(Pixfmt f) {
  switch (f) {
    case Pixfmt::BGRA: return "BGRA";
    case Pixfmt::RGBA: return "RGBA";
    case Pixfmt::RGB565LE: return "RGB565LE";
    case Pixfmt::I420: return "I420";
    case Pixfmt::NV12: return "NV12";
    case Pixfmt::I444: return "I444";
  }
  return "Unknown";
}

size_t pixfmt_bytes_per_pixel(Pixfmt f) {
  switch (f) {
    case Pixfmt::BGRA:
    case Pixfmt::RGBA: return 4;
    case Pixfmt::RGB565LE:
    case Pixfmt::I420:
    case Pixfmt::NV12: return 2;
    case Pixfmt::I444: return 3;
  }
  return 4;
}

bool would_block_if_equal(std::vector<uint8_t>& previous, const uint8_t* data, size_t size) {
  if (previous.size() == size && (size == 0 || std::memcmp(previous.data(), data, size) == 0)) return true;
  previous.resize(size);
  if (size) std::memcpy(previous.data(), data, size);
  return false;
}

}  // namespace scrap
