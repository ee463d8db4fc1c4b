// What the window state needs of the native window to follow its full
// screen: the window platform of the window's manager, or a test's record.
#pragma once

#include <cstdint>

namespace app::models {

class NativeFullscreen {
 public:
  virtual ~NativeFullscreen() = default;
  virtual void setFullscreen(std::int64_t windowId, bool fullscreen) = 0;
};

}  // namespace app::models
