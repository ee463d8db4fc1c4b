// The session toolbar's dialogs: the custom image quality and frame rate of
// the session, its trackpad speed, a custom resolution of a virtual display,
// the local keyboard's layout type and the confirmation of a restart of the
// peer. Each acts on one session through the window's dialog manager.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace Gtk {
class Widget;
}
namespace app::models {
class FFI;
class PlatformFFI;
}  // namespace app::models

namespace app::desktop {

class OverlayDialogManager;

struct ToolbarDialogEnv {
  OverlayDialogManager* dialogs = nullptr;  // none: the dialog does not open
  Scheduler* sched = nullptr;
  models::PlatformFFI* platform = nullptr;
  std::shared_ptr<models::FFI> ffi;
  Gtk::Widget* toastAnchor = nullptr;  // where toasts show (lives as long as the window)
};

// Reads the session's stored quality and frame rate, then shows the sliders;
// a slider sends one second after it stopped, Close sends what was not sent
// and closes the session's dialogs, Escape closes this one only.
Task<void> customImageQualityDialog(ToolbarDialogEnv env, std::string peerId);

// The trackpad speed, from `initial`: OK saves a changed speed and closes;
// an invalid text or a failed save keeps the dialog open with a red toast.
void trackpadSpeedDialog(ToolbarDialogEnv env, int initial);

// Width and height of a virtual display (digits only, at most four each),
// prefilled with the display's present size; OK hands both texts on.
void customResolutionDialog(ToolbarDialogEnv env, int width, int height,
                            std::function<void(const std::string&, const std::string&)> onOk);

// The local keyboard's layout type ("ISO" or "Not ISO"), titled with the
// local platform: a pick is stored in the core and marked as the core kept
// it; the dialog stays open until "Close" (or Escape).
void showKBLayoutTypeChooser(ToolbarDialogEnv env, const std::string& localPlatform);
// The same, at the start of a session, for a peer that needs a layout type
// while none is stored.
void showKBLayoutTypeChooserIfNeeded(ToolbarDialogEnv env, const std::string& peerPlatform);

// "Are you sure you want to restart" the peer user@host(id): OK (or Enter)
// runs `onOk`, Cancel (or Escape) closes.
void restartRemoteDeviceDialog(ToolbarDialogEnv env, const std::string& username, const std::string& hostname,
                               const std::string& peerId, std::function<void()> onOk);

}  // namespace app::desktop
