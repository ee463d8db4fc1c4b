// Where a display lies on the desktop, in the one form the overlay process
// and its window both take it, so that the window needs nothing of the
// process that places it.
#pragma once

#include <cstdint>

namespace whiteboard::linux {

// A display's place on the desktop.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

}  // namespace whiteboard::linux
