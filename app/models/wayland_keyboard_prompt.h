// The consent asked before this side types text into a Linux peer running
// Wayland, where other applications may read what is typed: whether to ask,
// the connections that answered OK already (asked again only after they end
// or the choice is reset), and the dialog's OK and Cancel. No widgets.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/core_api.h"
#include "models/common/task.h"

namespace app::models {

bool shouldShowWaylandKeyboardPrompt(bool persistedConsent, const std::string& connectionId, bool linuxWaylandPeer);

bool isWaylandKeyboardPromptSuppressedForConnection(const std::string& connectionId);
void setWaylandKeyboardPromptSuppressedForConnection(const std::string& connectionId);
void clearWaylandKeyboardPromptSuppressedForConnection(const std::string& connectionId);

// The peer option that remembers the consent.
inline constexpr const char* kAllowWaylandKeyboardOption = "allow-wayland-keyboard";

// The consent is remembered through `core`: the peer's option set to "Y".
struct WaylandKeyboardPromptDeps {
  std::string connectionId;
  std::string peerId;
  std::shared_ptr<CoreApi> core;
  std::function<Task<void>()> guardedAction;
  std::function<void()> close;    // takes the dialog off the screen
  std::function<void()> rebuild;  // shows the changed state
  std::function<void(const std::string&)> toast;
};

// One shown dialog; lives until it closed (hold it in a shared_ptr while a
// press may be running).
class WaylandKeyboardPrompt : public std::enable_shared_from_this<WaylandKeyboardPrompt> {
 public:
  static std::shared_ptr<WaylandKeyboardPrompt> create(WaylandKeyboardPromptDeps deps);

  bool remember() const { return remember_; }
  void setRemember(bool v);
  bool busy() const { return busy_; }
  bool closed() const { return closed_; }

  // Runs the guarded action; a second OK while it runs does nothing.
  Task<void> ok();
  void cancel();
  // The dialog went by other means (its window closed).
  void markClosed() { closed_ = true; }

 private:
  explicit WaylandKeyboardPrompt(WaylandKeyboardPromptDeps deps) : deps_(std::move(deps)) {}
  static Task<void> runOk(std::shared_ptr<WaylandKeyboardPrompt> self);
  void closing();
  void safeRebuild();

  WaylandKeyboardPromptDeps deps_;
  bool remember_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace app::models
