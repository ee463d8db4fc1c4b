#include "widgets/toolbar/keyboard_menu.h"

#include <gtkmm.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "models/common/debug_print.h"
#include "widgets/remote_toolbar_dialogs.h"
#include "models/input_model.h"
#include "models/platform_model.h"
#include "models/session_toolbar_shortcuts.h"
#include "models/state_model.h"
#include "models/toolbar_core.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"

namespace app::desktop::toolbar {

using namespace models;

Task<void> KeyboardMenu::open(Gtk::Button& from) {
  const MenuAnchor anchor = bar_.anchorOf(from);
  std::weak_ptr<bool> alive = s().alive;
  auto mode = co_await s().calls.sessionGetKeyboardMode(s().sid);
  if (alive.expired() || s().ffi->closed()) co_return;
  const std::string current = coreAnswer({"Toolbar", "sessionGetKeyboardMode"}, std::move(mode)).value_or("legacy");
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  const bool viewOnly = fm.viewOnly();
  KeyboardModeFacts f;
  f.inputSource = s().global.getInputSource();
  f.waylandPeer = pi.isWayland();
  f.viewOnly = viewOnly;
  MenuReport report("Keyboard Settings");
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  if (mode) {
    for (const auto& r : keyboardModeEntries(f, s().core(), current, [this](const std::string& m) {
           auto run = [](CoreApi& calls, std::shared_ptr<FFI> f, std::string sid, std::string m) -> Task<void> {
             co_await calls.sessionSetKeyboardMode(sid, m);
             if (auto* in = f->inputModel(); in && !f->closed()) co_await in->updateKeyboardMode();
           };
           run(s().calls, s().ffi, s().sid, m).detachLogged();
         })) {
      out.push_back(radioEntry(s().tr, r));
    }
  }
  // The local keyboard's layout type matters for Mac peers.
  if (pi.platform == "Mac OS") {
    out.push_back(divider());
    std::string type;
    try {
      type = s().platform.ffiBind().getLocalKbLayoutType();
    } catch (const std::exception& e) {
      debugPrint(std::string("[Toolbar] getLocalKbLayoutType failed: ") + e.what());
    }
    out.push_back(textEntry(s().tr, s().tr("Local keyboard type") + ": " + type, viewOnly ? std::function<void()>() : [this, local = getLocalPlatformForKBLayoutType(pi.platform)] {
      showKBLayoutTypeChooser(bar_.dialogEnv(), local);
    }));
  }
  const std::string supportedSources =
      toolbar_core::read("mainSupportedInputSource", s().calls.mainSupportedInputSource());
  const auto sources = inputSourceEntries(supportedSources, s().global.getInputSource(), viewOnly,
                                          [this](const std::string& v) {
                                            auto run = [](StateGlobal& g, std::shared_ptr<FFI> f, std::string sid,
                                                          std::string v) -> Task<void> {
                                              co_await g.setInputSource(sid, v);
                                              if (f->closed()) co_return;
                                              co_await f->ffiModel().checkDesktopKeyboardMode();
                                              if (auto* in = f->inputModel(); in && !f->closed()) {
                                                co_await in->updateKeyboardMode();
                                              }
                                            };
                                            run(s().global, s().ffi, s().sid, v).detachLogged();
                                          });
  if (!sources.empty()) {
    out.push_back(divider());
    for (const auto& r : sources) out.push_back(radioEntry(s().tr, r));
  }
  out.push_back(divider());
  std::weak_ptr<bool> weak = s().alive;
  out.push_back(toggleEntry(s().tr, viewModeToggle(pi.version, fm.keyboard(), viewOnly, [this, weak](bool) {
    toggleViewOnly(s().calls, s().ffi, weak).detachLogged();
  })));
  if (auto t = showMyCursorToggle(pi.platform, fm.showMyCursor(), [this, weak](bool) {
        toggleShowMyCursor(s().calls, s().ffi, weak).detachLogged();
      })) {
    out.push_back(toggleEntry(s().tr, *t));
  }
  out.push_back(divider());
  const auto keyToggles = toggles();
  if (!keyToggles.empty()) {
    addToggles(s().tr, out, keyToggles);
    out.push_back(divider());
  }
  if (fm.keyboard()) {
    out.push_back(textEntry(s().tr, "Trackpad speed", viewOnly ? std::function<void()>() : [this] { openTrackpadSpeed().detachLogged(); }));
  }
  // An Android peer's navigation and hardware keys (power 102, volume up
  // 128, volume down 129 on the HID keyboard page).
  if (pi.platform == "Android" && versionCmp(pi.version, "1.2.7") >= 0) {
    out.push_back(divider());
    models::InputModel* in = &s().input;
    const bool right = mobileBackIsRightButton(pi.version);
    out.push_back(textEntry(s().tr, "Back", [in, right] { in->mobileBack(right); }));
    out.push_back(textEntry(s().tr, "Home", [in] { in->mobileHome(); }));
    out.push_back(textEntry(s().tr, "Apps", [in] { in->mobileApps(); }));
    out.push_back(textEntry(s().tr, "Volume up", [in] { in->tapHidKey(128); }));
    out.push_back(textEntry(s().tr, "Volume down", [in] { in->tapHidKey(129); }));
    out.push_back(textEntry(s().tr, "Power", [in] { in->tapHidKey(102); }));
  }
  openMenuAt(anchor, std::move(out));
}

std::vector<TToggleMenu> KeyboardMenu::toggles() {
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  KeyboardToggleFacts kf;
  kf.keyboard = fm.keyboard();
  kf.viewOnly = fm.viewOnly();
  kf.platform = pi.platform;
  kf.desktop = s().ffi->connType() == ConnType::defaultConn;
  kf.localWayland = toolbar_core::read("mainCurrentIsWayland", s().calls.mainCurrentIsWayland());
  auto* in = s().ffi->inputModel();
  kf.relativeMouseSupported = in != nullptr && s().input.relativeMouse() != nullptr &&
                              s().input.relativeMouse()->isSupported();
  kf.relativeMouseMode = in && in->relativeMouseMode();
  kf.reverseWheel =
      toolbar_core::text("sessionGetReverseMouseWheelSync", s().calls.sessionGetReverseMouseWheelSync(s().sid));
  kf.reverseWheelDefault =
      toolbar_core::read("mainGetUserDefaultOption", s().calls.mainGetUserDefaultOption("reverse_mouse_wheel"));
  KeyboardToggleActions ka;
  ka.setRelativeMouseMode = [this](bool v) {
    auto* input = s().ffi->inputModel();
    if (!input) return false;
    input->setRelativeMouseMode(v);
    return input->relativeMouseMode() == v;
  };
  return toolbarKeyboardToggles(kf, ka, s().core(), &bar_.shortcuts());
}

Task<void> KeyboardMenu::openTrackpadSpeed() {
  std::weak_ptr<bool> alive = s().alive;
  auto speed = co_await s().calls.sessionGetTrackpadSpeed(s().sid);
  if (alive.expired() || s().ffi->closed()) co_return;
  int initial = speed.ok() && speed.value() ? *speed.value() : 100;
  if (initial < kMinTrackpadSpeed || initial > kMaxTrackpadSpeed) initial = 100;
  trackpadSpeedDialog(bar_.dialogEnv(), initial);
}

}  // namespace app::desktop::toolbar
