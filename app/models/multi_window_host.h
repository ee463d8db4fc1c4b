// The multi-window manager on the real window host and core binding: one
// `WindowManagement` per engine (window), made by the application's entry.
//
// The main window registers its window-call handler, its active-window
// listener (the last shown window hidden ends the process), its close
// button (hide, not close) and the handler of links handed over by a second
// start; it restores its geometry and opens the session that its launch
// arguments ask for, staying hidden then. A session window restores its
// geometry, shows itself and reports its close button to the main window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/engine.h"
#include "host/method_channel.h"
#include "host/value.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"
#include "models/window_kind.h"
#include "models/multi_window_manager.h"
#include "models/window_platform.h"

namespace app::utils {

Json jsonOfValue(const host::Value& value);
host::Value valueOfJson(const Json& json);

// The window host, seen from window `self`.
class HostWindowPlatform final : public WindowPlatform {
 public:
  explicit HostWindowPlatform(std::int64_t self) : self_(self) {}

  std::int64_t createWindow(const std::string& argument) override;
  void setFrame(std::int64_t id, const FrameRect& frame) override;
  void move(std::int64_t id, double left, double top) override;
  void resize(std::int64_t id, double width, double height) override;
  std::optional<FrameRect> frame(std::int64_t id) override;
  void center(std::int64_t id) override;
  void setTitle(std::int64_t id, const std::string& title) override;
  void show(std::int64_t id) override;
  void hide(std::int64_t id) override;
  void focus(std::int64_t id) override;
  bool isMinimized(std::int64_t id) override;
  void restore(std::int64_t id) override;
  void maximize(std::int64_t id) override;
  bool isMaximized(std::int64_t id) override;
  void setFullscreen(std::int64_t id, bool fullscreen) override;
  void setPreventClose(std::int64_t id, bool prevent) override;
  bool close(std::int64_t id) override;
  std::vector<ScreenInfo> screens() override;
  std::vector<std::int64_t> subWindowIds() override;
  Task<std::optional<Json>> invoke(std::int64_t target, std::string method, Json argument) override;

 private:
  std::int64_t self_;
};

class WindowManagement {
 public:
  WindowManagement(host::Engine& engine, models::PlatformFFI& ffi);
  ~WindowManagement();
  WindowManagement(const WindowManagement&) = delete;
  WindowManagement& operator=(const WindowManagement&) = delete;

  NorValisMultiWindowManager& manager() { return *manager_; }

  // The main window, once its root is built: `reload` rebuilds its view.
  void startMainWindow(const std::vector<std::string>& bootArgs, std::function<void()> reload);
  // A session window, once its root is built.
  void startSubWindow(const models::StartDescription& start, std::function<void()> reload);
  // The connection manager and the install page: they follow language
  // changes only.
  void startOtherWindow(std::function<void()> reload);

 private:
  void followLanguage();

  host::Engine& engine_;
  models::PlatformFFI& ffi_;
  HostWindowPlatform platform_;
  models::BridgeCoreApi core_;
  std::unique_ptr<NorValisMultiWindowManager> manager_;
  std::unique_ptr<host::MethodChannel> hostChannel_;
};

}  // namespace app::utils
