#include "widgets/toolbar/control_menu.h"

#include <gtkmm.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/common/shared_state.h"
#include "models/common/theme_style.h"
#include "widgets/vq/control_accessible.h"
#include "widgets/login.h"
#include "widgets/session_dialogs.h"
#include "widgets/wayland_keyboard_dialog.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/toast.h"
#include "widgets/window_account.h"
#include "host/services.h"
#include "models/bridge_call.h"
#include "models/core_api_bridge.h"
#include "models/model.h"
#include "models/session_toolbar_shortcuts.h"
#include "models/shortcut_settings.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"
#include "models/wayland_keyboard_prompt.h"
#include "models/multi_window_manager.h"

namespace app::desktop::toolbar {

using namespace models;

namespace {

// An address in the desktop's default way; a failure is only logged.
void openUrl(const std::string& url) {
  std::string err;
  if (!host::launch_url(url, &err)) debugPrint("open " + url + ": " + err);
}

}  // namespace

// The control actions' way to the window's dialogs and the other windows.
class ControlMenu::ControlHost final : public ControlActionHost {
 public:
  explicit ControlHost(ControlMenu& menu) : menu_(menu) {}
  void connect(const std::string& peerId, const SiblingSession& kind) override {
    utils::NorValisMultiWindowManager* m = menu_.bar_.windows();
    if (!m) {
      menu_.toast("The other windows are not ready yet: try again in a moment", true);
      return;
    }
    utils::ConnectOptions o;
    o.isFileTransfer = kind.isFileTransfer;
    o.isViewCamera = kind.isViewCamera;
    o.isTerminal = kind.isTerminal;
    o.isTcpTunneling = kind.isTcpTunneling;
    o.loginMethod = kind.loginMethod;
    o.connToken = kind.connToken;
    std::weak_ptr<bool> alive = menu_.s().alive;
    ControlMenu* bar = &menu_;
    m->connect(peerId, o).then([alive, bar](const Result<void>& done) {
      if (done) return;
      debugPrint("[Toolbar] connect failed: " + done.error());
      if (!alive.expired()) bar->toast(done.error(), true);
    });
  }
  void showRequestElevation() override {
    if (auto* dm = menu_.dialogManager()) showRequestElevationDialog(menu_.sessionDialogCalls(*dm), *dm);
  }
  void showOsPasswordDialog(bool login, std::function<void()> onClose) override {
    auto* dm = menu_.dialogManager();
    if (!dm) return;
    showSetOSPassword(menu_.sessionDialogCalls(*dm), *dm, login,
                      login ? std::optional<std::string>("") : std::nullopt, std::move(onClose));
  }
  void confirmRestart(std::function<void()> confirmed) override {
    const auto& pi = menu_.s().ffi->ffiModel().pi();
    restartRemoteDeviceDialog(menu_.bar_.dialogEnv(), pi.username, pi.hostname, menu_.s().peerId, std::move(confirmed));
  }
  void confirmSwitchSides() override {
    if (auto* dm = menu_.dialogManager()) showConfirmSwitchSidesDialog(menu_.sessionDialogCalls(*dm), *dm);
  }
  void showNoteDialog() override {
    if (auto* dm = menu_.dialogManager()) showAuditDialog(menu_.sessionDialogCalls(*dm), *dm);
  }
  void login(std::function<void()> signedIn) override { menu_.login(std::move(signedIn)); }
  void refreshMainWindowUser() override {
    utils::NorValisMultiWindowManager* m = menu_.bar_.windows();
    if (!m) {
      debugPrint("[Toolbar] no window manager: the main window reads the new user at its next refresh");
      return;
    }
    m->call(WindowType::Main, "refresh_current_user", Json("")).then([](const Result<utils::MultiWindowCallResult>& r) {
      if (!r) debugPrint("[Toolbar] refresh_current_user failed: " + r.error());
    });
  }
  void showMsgBox(const std::string& type, const std::string& title, const std::string& text) override {
    debugPrint("[Toolbar] message " + type + " \"" + title + "\"");
    MsgBox b;
    b.sessionId = menu_.s().sid;
    b.type = type;
    b.title = title;
    b.text = text;
    menu_.s().ffi->ui().showMsgBox(b);
  }
  void sendClipboardKeystrokes() override {
    const auto& pi = menu_.s().ffi->ffiModel().pi();
    menu_.typeClipboard(pi.platform == "Linux" && pi.isWayland());
  }
  void resetWaylandChoice() override { menu_.resetWaylandChoice(); }
  std::int64_t currentDisplay() override { return menu_.s().ffi->ffiModel().pi().currentDisplay; }
  std::size_t displayCount() override { return menu_.s().ffi->ffiModel().pi().displays.get().size(); }
  bool screenshotPending() override { return menu_.screenshotPending(); }
  void startScreenshotTimer() override { menu_.s().ffi->ffiModel().startScreenshotTimer(); }
  bool blockInput() override { return menu_.blockInput(); }
  void setBlockInput(bool blocked) override {
    if (auto* states = menu_.s().ffi->env().states) shared_state::BlockInputState.trySet(*states, menu_.s().peerId, blocked);
  }

 private:
  ControlMenu& menu_;
};

ControlMenu::ControlMenu(ToolbarMenuHost& bar)
    : bar_(bar),
      host_(std::make_unique<ControlHost>(*this)),
      core_(std::make_shared<models::BridgeCoreApi>(bar.session().platform)),
      shortcutDisplay_(std::make_unique<ShortcutDisplay>(*core_)) {}
ControlMenu::~ControlMenu() = default;

std::vector<std::shared_ptr<MenuEntryBase>> ControlMenu::entries() {
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  ControlFacts f;
  f.desktop = s().ffi->connType() == ConnType::defaultConn;
  f.viewCamera = s().ffi->connType() == ConnType::viewCamera;
  f.platform = pi.platform;
  f.version = pi.version;
  f.sasEnabled = pi.sasEnabled;
  f.permissions = fm.permissions();
  f.viewOnly = fm.viewOnly();
  f.canElevate = s().ffi->elevationModel().canElevate;
  f.portableServiceRunning = s().ffi->elevationModel().running;
  f.waylandPeer = pi.isWayland();
  f.accountsDisabled = accountsDisabled();
  if (auto* core = s().ffi->env().core) {
    if (auto n = core->peerGetSessionsCount(s().peerId, connTypeNumber(s().ffi->connType()))) f.sessionsToPeer = *n;
  }
  f.blockInput = blockInput();
  f.screenshotSupported = screenshotSupported(s().calls, s().sid);
  f.screenshotPending = screenshotPending();
  const bool linuxWayland = pi.platform == "Linux" && pi.isWayland();
  f.waylandKeyboardAllowedOrSuppressed =
      linuxWayland && (waylandKeyboardConsent() || isWaylandKeyboardPromptSuppressedForConnection(s().sid));
  const ControlActions a = controlActionTable(ControlSession{s().sid, s().peerId, s().calls, *host_});
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  for (const auto& e : toolbarControls(f, a, &bar_.shortcuts())) {
    if (e.divider) {
      out.push_back(divider());
      continue;
    }
    const std::string label = s().tr(e.label) + e.suffix;
    auto entry = std::dynamic_pointer_cast<MenuEntryButton>(textEntry(s().tr, label, e.onPressed));
    if (e.onTrailing) {
      entry->childBuilder = trailingPencil(label, e.onTrailing);
    } else if (e.actionId) {
      // None while shortcuts are off or passed through to the peer.
      const auto combo = shortcutDisplay_->formatFor(*e.actionId);
      if (combo && !combo->empty()) entry->childBuilder = withShortcut(label, *combo);
    }
    out.push_back(entry);
  }
  return out;
}

namespace {

// The pencil at an entry's end: a button of its own to a screen reader and
// to the keyboard (Enter or Space), pressed by a click too.
class EditMark : public Gtk::EventBox {
 public:
  explicit EditMark(std::function<void()> onPress) : onPress_(std::move(onPress)) {
    set_can_focus(true);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::KEY_PRESS_MASK);
    access_.activate = [this] { press(); };
  }

 protected:
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override {
    auto acc = access_.accessible(*this);
    acc->set_role(Atk::ROLE_PUSH_BUTTON);
    return acc;
  }
  bool on_button_press_event(GdkEventButton* e) override {
    if (e->button == 1 && e->type == GDK_BUTTON_PRESS) press();
    return false;  // the entry gets the press too, and does nothing for it
  }
  bool on_key_press_event(GdkEventKey* e) override {
    switch (e->keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_space:
        press();
        return true;
      default:
        return Gtk::EventBox::on_key_press_event(e);
    }
  }

 private:
  void press() {
    if (onPress_) onPress_();
  }
  common::ControlAccess access_;
  std::function<void()> onPress_;
};

}  // namespace

// A row of the label and, at its end, a pencil button with its own action.
std::function<Gtk::Widget*(const theme::TextStyle&)> ControlMenu::trailingPencil(const std::string& label,
                                                                     std::function<void()> onPencil) {
  return [label, onPencil, tip = s().tr("Edit")](const theme::TextStyle&) -> Gtk::Widget* {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* l = Gtk::make_managed<Gtk::Label>(label);
    l->set_xalign(0);
    row->pack_start(*l, Gtk::PACK_EXPAND_WIDGET);
    // As small as the row's text: the row keeps the menu's entry height.
    auto* pencil = Gtk::make_managed<EditMark>(onPencil);
    pencil->add(*Gtk::make_managed<Gtk::Label>("\u270E"));
    pencil->set_name("os-password-edit");
    pencil->get_accessible()->set_name(label + " " + tip);
    pencil->set_tooltip_text(tip);
    row->pack_end(*pencil, Gtk::PACK_SHRINK);
    return row;
  };
}

std::function<Gtk::Widget*(const theme::TextStyle&)> ControlMenu::withShortcut(const std::string& label,
                                                                           const std::string& combo) {
  theme::TextStyle hint = theme::VqType::caption;
  if (WindowTheme* t = WindowTheme::of(s().page)) hint = t->theme().textTheme.bodySmall.withColor(t->theme().hintColor);
  return [label, combo, hint](const theme::TextStyle&) -> Gtk::Widget* {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
    auto* l = Gtk::make_managed<Gtk::Label>(label);
    l->set_xalign(0);
    row->pack_start(*l, Gtk::PACK_SHRINK);
    auto* keys = Gtk::make_managed<Gtk::Label>(combo);
    keys->set_xalign(0);
    keys->set_single_line_mode(true);
    keys->set_ellipsize(Pango::ELLIPSIZE_END);
    // Asks for its whole text, so the menu grows to show it; only a longer
    // combination than any default is cut.
    const int chars = static_cast<int>(std::min<std::size_t>(combo.size(), 24));
    keys->set_width_chars(chars);
    keys->set_max_width_chars(24);
    keys->set_name("toolbar-shortcut");
    auto attrs = theme::pangoAttributes(hint);
    gtk_label_set_attributes(keys->gobj(), attrs.get());
    row->pack_start(*keys, Gtk::PACK_EXPAND_WIDGET);
    return row;
  };
}

void ControlMenu::login(std::function<void()> signedIn) {
  OverlayDialogManager* dm = dialogManager();
  if (!dm) return;
  // This window's own account: the login stores the token for every window
  // of the program, and the main window is asked to show the user.
  if (!account_) account_ = std::make_shared<WindowAccount>(s().platform, [this](const std::string& text) {
    toast(text, true);
  });
  if (!login_ || loginDialogs_ != dm) {
    login_ = std::make_unique<LoginDialogs>(LoginDeps{account_->user, *account_->core, *dm, glib_scheduler(), openUrl});
    loginDialogs_ = dm;
  }
  std::weak_ptr<bool> alive = s().alive;
  login_->loginDialog().then([alive, signedIn = std::move(signedIn)](const Result<std::optional<bool>>& r) {
    if (alive.expired()) return;
    if (!r) {
      debugPrint("[Toolbar] login failed: " + r.error());
      return;
    }
    if (r->value_or(false)) signedIn();
  });
}

bool ControlMenu::accountsDisabled() {
  if (!s().platform.hasFfiBind()) return false;
  auto v = bridge_call::sync([&] { return bool(s().platform.ffiBind().isDisableAccount()); });
  return v && *v;
}

bool ControlMenu::blockInput() {
  if (auto* states = s().ffi->env().states) {
    if (auto* b = shared_state::BlockInputState.tryFind(*states, s().peerId)) return b->get();
  }
  return false;
}

bool ControlMenu::screenshotPending() { return s().ffi->ffiModel().screenshotTimerActive(); }

OverlayDialogManager* ControlMenu::dialogManager() {
  OverlayDialogManager* dm = bar_.dialogEnv().dialogs;
  if (!dm) toast("The window's dialogs are not ready yet: try again in a moment", true);
  return dm;
}

SessionDialogCalls ControlMenu::sessionDialogCalls(OverlayDialogManager& dm) {
  std::function<void()> close = bar_.closeTab();
  DialogSessionUi ui(dm, s().platform, [close](const std::string&) {
    if (close) close();
  }, openUrl);
  return ui.callsFor(s().sid);
}

void ControlMenu::toast(const std::string& text, bool error) { showToast(s().page, text, 3000, error); }

bool ControlMenu::waylandKeyboardConsent() {
  // An "allow-" option is on only when "Y".
  return coreAnswer({"Toolbar", "mainGetPeerOptionSync"},
                    core_->mainGetPeerOptionSync(s().peerId, kAllowWaylandKeyboardOption)) == "Y";
}

void ControlMenu::typeClipboard(bool linuxWayland) {
  ClipboardKeystrokes k;
  k.connectionId = s().sid;
  k.peerId = s().peerId;
  k.linuxWaylandPeer = linuxWayland;
  k.readClipboard = []() -> Task<std::optional<std::string>> {
    Completer<std::optional<std::string>> c;
    Gtk::Clipboard::get()->request_text([c](const Glib::ustring& text) {
      c.complete(text.empty() ? std::nullopt : std::optional<std::string>(text.raw()));
    });
    return c.task();
  };
  k.askConsent = [this](std::function<Task<void>()> step) {
    OverlayDialogManager* dm = bar_.dialogEnv().dialogs;
    if (!dm) return;
    WaylandKeyboardDialogEnv env;
    env.connectionId = s().sid;
    env.core = core_;
    env.peerId = s().peerId;
    Gtk::Widget* anchor = &s().page;
    env.toast = [anchor](const std::string& text) { showToast(*anchor, text, 3000, true); };
    env.openUrl = [](const std::string& url) {
      std::string err;
      if (!host::launch_url(url, &err)) debugPrint("Failed to open Wayland keyboard issue URL: " + err);
    };
    showWaylandKeyboardInputWarningDialog(*dm, std::move(env), std::move(step));
  };
  sendClipboardKeystrokes(core_, k);
}

void ControlMenu::resetWaylandChoice() {
  WaylandChoiceReset r;
  r.connectionId = s().sid;
  r.peerId = s().peerId;
  const bool custom = coreAnswer({"Toolbar", "isCustomClient"}, core_->isCustomClient());
  r.offValue = app::bool2option(kAllowWaylandKeyboardOption, false, custom);
  std::weak_ptr<bool> alive = s().alive;
  r.toast = [this, alive](const std::string& key) {
    if (!alive.expired()) showToast(s().page, tr(key), 3000, key != "Successful");
  };
  resetWaylandKeyboardChoice(core_, std::move(r)).detachLogged();
}

}  // namespace app::desktop::toolbar
