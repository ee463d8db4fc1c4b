// What the multi-window manager needs of the window system (the window host
// of the running process: creating, placing, showing and closing windows by
// id, window-to-window calls, the screens), as a small interface the
// application implements over WindowHost and the model tests fake, so the
// manager's rules run without a display; the core it reaches through the
// UI's one interface to the core (models/core_api.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/task.h"
#include "models/native_fullscreen.h"

namespace app::utils {

using Json = nlohmann::json;

// A window's frame or a screen area: left, top, width, height.
struct FrameRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const FrameRect&, const FrameRect&) = default;
};

struct ScreenInfo {
  FrameRect frame;
  FrameRect visibleFrame;  // without panels and docks
  double scaleFactor = 1;
};

// The window platform is also what a window's state puts into full screen.
class WindowPlatform : public models::NativeFullscreen {
 public:
  virtual ~WindowPlatform() = default;

  // A new hidden sub-window whose engine starts with `argument` (the start
  // argument text); answers its id.
  virtual std::int64_t createWindow(const std::string& argument) = 0;
  virtual void setFrame(std::int64_t id, const FrameRect& frame) = 0;
  virtual void move(std::int64_t id, double left, double top) = 0;
  virtual void resize(std::int64_t id, double width, double height) = 0;
  // None when the window is gone or hidden (its frame is then unknown).
  virtual std::optional<FrameRect> frame(std::int64_t id) = 0;
  virtual void center(std::int64_t id) = 0;
  virtual void setTitle(std::int64_t id, const std::string& title) = 0;
  virtual void show(std::int64_t id) = 0;
  virtual void hide(std::int64_t id) = 0;
  virtual void focus(std::int64_t id) = 0;
  virtual bool isMinimized(std::int64_t id) = 0;
  virtual void restore(std::int64_t id) = 0;
  virtual void maximize(std::int64_t id) = 0;
  virtual bool isMaximized(std::int64_t id) = 0;
  virtual void setPreventClose(std::int64_t id, bool prevent) = 0;
  // Closes for good; false when the window could not be closed.
  virtual bool close(std::int64_t id) = 0;
  virtual std::vector<ScreenInfo> screens() = 0;
  // Every sub-window of the process (not the main window, id 0).
  virtual std::vector<std::int64_t> subWindowIds() = 0;
  // Calls `method` on window `target` with `argument` (null for none);
  // answers the target's answer, or none when it gave none (no such window,
  // no handler, an error).
  virtual Task<std::optional<Json>> invoke(std::int64_t target, std::string method, Json argument) = 0;
};

}  // namespace app::utils
