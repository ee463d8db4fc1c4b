// The session's shortcuts that act on the toolbar's window, the keys the
// toolbar takes while it has the keyboard, and the menus' actions as
// shortcuts.
#include "widgets/toolbar/remote_toolbar_bar.h"

namespace app::desktop::remote_toolbar {

// The tab, toolbar, chat, call, privacy and virtual-display shortcuts: they
// act on what this toolbar holds. Each handler finds the toolbar gone (a
// session page outliving it) and then does nothing.
void RemoteToolbar::registerSessionShortcuts() {
  std::weak_ptr<bool> alive = alive_;
  const auto add = [this, alive](const std::string& id, std::function<void()> body) {
    shortcuts_.registerAction(id, [alive, body] {
      if (!alive.expired()) body();
    });
  };
  if (!tabs_.expired()) {
    add("switch_tab_next", [this] { switchTab(+1); });
    add("switch_tab_prev", [this] { switchTab(-1); });
  }
  // The keyboard's way into the toolbar (Tab in the remote view goes to
  // the peer): the toolbar this key shows takes the keyboard on its first
  // button; Tab goes on through it back to the remote view. (Pinning leaves
  // the keyboard in the view, where the session's other keys work.)
  add("toggle_toolbar", [this] {
    focusOnBuild_ = state_->hide.get();
    state_->switchHide(sid_);
  });
  add("pin_toolbar", [this] { state_->switchPin(); });
  add("toggle_chat", [this] { chatMenu_.toggle(std::nullopt); });
  add("toggle_voice_call", [this] {
    const auto status = voiceCallStatus(sid_).get();
    if (status == VoiceCallStatus::connected || status == VoiceCallStatus::waitingForResponse) {
      toolbar_core::fire("sessionCloseVoiceCall", calls_.sessionCloseVoiceCall(sid_));
    } else {
      toolbar_core::fire("sessionRequestVoiceCall", calls_.sessionRequestVoiceCall(sid_));
    }
  });
  add("plug_out_all_virtual_displays", [this] { displayMenu_.plugOutAllShortcut(); });
  add("privacy_mode_1", [this] { displayMenu_.privacyShortcut("privacy_mode_impl_mag_tip"); });
  add("privacy_mode_2", [this] { displayMenu_.privacyShortcut("privacy_mode_impl_virtual_display_tip"); });
}

// Keys that reach the toolbar (it has the keyboard) before GTK moves the
// focus with them: the session's shortcuts still work here, Escape gives
// the keyboard back to the remote view.
void RemoteToolbar::listenToKeys() {
  signal_key_press_event().connect(sigc::mem_fun(*this, &RemoteToolbar::onKey), false);
  signal_key_release_event().connect(sigc::mem_fun(*this, &RemoteToolbar::onKey), false);
  // A shortcut's key pressed in the toolbar that took the keyboard to the
  // view comes up there: its next press in the toolbar runs it again.
  // The strip left by the keyboard collapses in a while, as after the
  // pointer came into the view.
  viewConns_.push_back(page_.remoteView().signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        shortcutKeysDown_.clear();
        autoHide_->trigger();
        return false;
      },
      false));
}

// A key while the keyboard is in the toolbar: a bound session shortcut
// runs as in the remote view (on its key's press, or its release for the
// actions that wait for it; the key held down runs it once), Escape gives
// the keyboard back to the view, and any other key is GTK's (Tab, the
// arrows, Space and Return on a button); no key typed here goes to the
// peer.
bool RemoteToolbar::onKey(GdkEventKey* e) {
  const guint code = e->hardware_keycode;
  if (e->type != GDK_KEY_PRESS) {
    auto fired = shortcutKeysDown_.extract(code);
    if (fired && !fired.mapped().empty()) runShortcut(fired.mapped());
    return !fired.empty();
  }
  if (shortcutKeysDown_.count(code)) return true;
  if (auto action = shortcutOf(e)) {
    const bool onRelease = isKeyUpAction(*action);
    shortcutKeysDown_[code] = onRelease ? *action : std::string();
    if (!onRelease) runShortcut(*action);
    return true;
  }
  if (e->keyval == GDK_KEY_Escape) {
    page_.remoteView().grab_focus();
    return true;
  }
  return arrowKey(e->keyval);
}

// Left and Up go to the button before, Right and Down to the one after
// (Left and Right as the row is laid out, right to left too), round the
// ends: GTK's own arrows would leave the toolbar for the remote view, where
// the next key goes to the peer.
bool RemoteToolbar::arrowKey(guint keyval) {
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  int step = 0;
  switch (keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: step = -1; break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: step = 1; break;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: step = rtl ? 1 : -1; break;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: step = rtl ? -1 : 1; break;
    default: return false;
  }
  const auto buttons = focusableButtons();
  const int at = focusedButtonIndex();
  if (buttons.empty() || at < 0) return false;
  const int n = static_cast<int>(buttons.size());
  buttons[static_cast<std::size_t>(((at + step) % n + n) % n)]->grab_focus();
  return true;
}

std::optional<std::string> RemoteToolbar::shortcutOf(const GdkEventKey* e) {
  auto* model = page_.shortcuts();
  if (!model) return std::nullopt;
  const auto key = keyEventFromGdk(e, false);
  return matchShortcut(model->config(calls_, true), key.physical, key.alt, key.control, key.shift, isCamera());
}

void RemoteToolbar::runShortcut(const std::string& action) {
  if (auto* model = page_.shortcuts()) model->onTriggered(action).detachLogged();
}

// The window's tab `step` away from this session's, round the ends.
void RemoteToolbar::switchTab(int step) {
  auto tabs = tabs_.lock();
  if (!tabs) return;
  const auto& list = tabs->state().tabs;
  int index = -1;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].key == peerId_) {
      index = static_cast<int>(i);
      break;
    }
  if (auto target = tabStepTarget(index, tabs->length(), step)) tabs->jumpTo(*target);
}

std::function<bool()> RemoteToolbar::shortcutsUsable() const {
  return [alive = std::weak_ptr<bool>(alive_), f = std::weak_ptr<FFI>(ffi_)] {
    auto p = f.lock();
    return !alive.expired() && p && !p->closed();
  };
}

ToolbarShortcutBuilders RemoteToolbar::shortcutBuilders() {
  ToolbarShortcutBuilders b;
  b.controls = [this] {
    controlMenu_.entries();
    return Task<void>::ready({});
  };
  b.keyboardToggles = [this] {
    keyboardMenu_.toggles();
    return Task<void>::ready({});
  };
  b.displayToggle = [this] {
    displayMenu_.displayToggles();
    return Task<void>::ready({});
  };
  b.viewStyle = [this] { return buildViewStyleShortcuts(std::weak_ptr<bool>(alive_), this); };
  b.cursor = [this] { return buildCursorShortcuts(std::weak_ptr<bool>(alive_), this); };
  b.imageQuality = [this] { return buildImageQualityShortcuts(std::weak_ptr<bool>(alive_), this); };
  b.codec = [this] { return buildCodecShortcuts(std::weak_ptr<bool>(alive_), this); };
  b.privacyMode = [this] {
    displayMenu_.privacyEntries();
    return Task<void>::ready({});
  };
  return b;
}

Task<void> RemoteToolbar::buildCursorShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
  auto vs = co_await self->calls_.sessionGetViewStyle(self->sid_);
  if (alive.expired() || self->ffi_->closed()) co_return;
  self->displayMenu_.cursorToggles(vs && *vs ? **vs : std::string());
}

Task<void> RemoteToolbar::buildImageQualityShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
  auto iq = co_await self->calls_.sessionGetImageQuality(self->sid_);
  if (alive.expired() || self->ffi_->closed()) co_return;
  self->displayMenu_.imageQualityList(iq && *iq ? **iq : std::string());
}

Task<void> RemoteToolbar::buildCodecShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
  auto alt = co_await self->calls_.sessionAlternativeCodecs(self->sid_);
  if (alive.expired()) co_return;
  auto pref = co_await self->calls_.sessionGetOption(self->sid_, "codec-preference");
  if (alive.expired() || self->ffi_->closed()) co_return;
  self->displayMenu_.codecList(alt ? std::optional<std::string>(*alt) : std::nullopt, pref && *pref ? **pref : std::string());
}

Task<void> RemoteToolbar::buildViewStyleShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
  auto vs = co_await self->calls_.sessionGetViewStyle(self->sid_);
  if (alive.expired()) co_return;
  toolbarViewStyle(
      vs && *vs ? **vs : std::string(),
      [self, alive](const std::string& v) {
        if (alive.expired()) return;
        auto setStyle = [](CoreApi& calls, std::shared_ptr<FFI> f, std::string sid,
                           std::string value) -> Task<void> {
          co_await calls.sessionSetViewStyle(sid, value);
          if (!f->closed()) co_await f->canvasModel().updateViewStyle();
        };
        setStyle(self->calls_, self->ffi_, self->sid_, v).detachLogged();
      },
      &self->shortcuts_);
}

}  // namespace app::desktop::remote_toolbar
