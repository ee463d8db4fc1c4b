#include "widgets/toolbar/remote_toolbar.h"

#include <gtkmm.h>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/common/shared_state.h"
#include "models/core_api_bridge.h"
#include "models/model.h"
#include "models/toolbar_core.h"
#include "models/toolbar_entries.h"
#include "models/toolbar_state.h"
#include "widgets/popup_menu.h"
#include "widgets/dialog.h"
#include "widgets/remote_toolbar_dialogs.h"
#include "widgets/toast.h"
#include "host/window_host.h"
#include "widgets/remote_toolbar_parts.h"
#include "widgets/toolbar/menu_entries.h"
#include "widgets/toolbar_page.h"

namespace app::desktop {

using namespace models;
using namespace toolbar;

namespace {

class UnreadChatBadge : public Gtk::Label {
 public:
  UnreadChatBadge(SharedStates& states, const std::string& peerId) {
    set_name("unread-chat-badge");
    get_style_context()->add_class("nv-unread");
    set_no_show_all(true);
    set_size_request(16, 16);
    set_valign(Gtk::ALIGN_CENTER);
    if (auto* n = shared_state::UnreadChatCountState.tryFind(states, peerId)) {
      show_count(n->get());
      sub_ = n->listen([this](const std::int64_t& v) { show_count(v); });
    } else {
      show_count(0);
    }
  }

 private:
  void show_count(std::int64_t n) {
    set_markup("<span foreground=\"white\" size=\"7500\">" + std::to_string(n) + "</span>");
    set_visible(n >= 1);
  }
  Subscription sub_;
};

}  // namespace

Gtk::Widget* unreadChatBadge(SharedStates& states, const std::string& peerId) {
  installCss();
  return Gtk::make_managed<UnreadChatBadge>(states, peerId);
}

std::function<std::vector<std::shared_ptr<MenuEntryBase>>(const std::string& key)> remoteTabMenuBuilder(
    ToolbarTabs& window, PlatformFFI& platform) {
  auto calls = std::make_shared<BridgeCoreApi>(platform);
  return [&window, calls, tr_ = translatorOf(platform)](const std::string& key) {
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    ToolbarPage* page = window.toolbarPage(key);
    if (!page || !page->ffi()) return out;
    auto ffi = page->ffi();
    auto it = toolbarStates().find(page);
    auto state = it == toolbarStates().end() ? nullptr : it->second.lock();
    const std::string sid = page->sessionId();
    auto& fm = ffi->ffiModel();
    // Before the peer said who it is, the session has no menu.
    if (!fm.pi().isSet.get()) return out;
    TabMenuFacts f;
    f.tabCount = window.tabCount();
    f.camera = window.cameraWindow();
    f.toolbarHidden = state && state->hide.get();
    f.platform = fm.pi().platform;
    f.sasEnabled = fm.pi().sasEnabled;
    f.permissions = fm.permissions();
    f.viewOnly = fm.viewOnly();
    std::string fingerprint;
    if (auto* fp = shared_state::FingerprintState.tryFind(window.states(), key)) fingerprint = fp->get();
    TabMenuActions a;
    if (state) a.switchHide = [state, sid] { state->switchHide(sid); };
    a.lock = [calls, sid] { toolbar_core::fire("sessionLockScreen", calls->sessionLockScreen(sid)); };
    a.ctrlAltDel = [calls, sid] { toolbar_core::fire("sessionCtrlAltDel", calls->sessionCtrlAltDel(sid)); };
    a.copyFingerprint = [fingerprint, &window, tr_] {
      // Told over the window's pages, where the user looks.
      OverlayDialogManager* dm = window.windowDialogs();
      if (fingerprint.empty()) {
        if (dm) showToast(dm->overlay(), tr_("no fingerprints"), 3000);
        return;
      }
      Gtk::Clipboard::get()->set_text(fingerprint);
      if (dm) showToast(dm->overlay(), fingerprint + "\n" + tr_("Copied"), 3000);
    };
    // The main window opens the tab's session in a window of its own.
    const std::string moveText = std::to_string(window.tabWindowId()) + "," + key + "," + sid +
                                 (f.camera ? ",ViewCamera" : ",RemoteDesktop");
    a.moveToNewWindow = [wid = window.tabWindowId(), moveText] {
      host::WindowHost::instance().invoke(wid, 0, "move_tab_to_new_window", host::Value(moveText),
                                          [](const host::MethodResponse& r) {
                                            if (!r.ok()) debugPrint("move_tab_to_new_window: not taken");
                                          });
    };
    a.restart = [&window, ffi, key, calls, sid, windowAlive = window.lifetime(), tr_] {
      if (windowAlive.expired()) return;
      ToolbarDialogEnv env;
      env.dialogs = window.windowDialogs();
      env.ffi = ffi;
      const auto& pi = ffi->ffiModel().pi();
      restartRemoteDeviceDialog(env, pi.username, pi.hostname, key, [calls, sid] {
        toolbar_core::fire("sessionRestartRemoteDevice", calls->sessionRestartRemoteDevice(sid));
      });
    };
    // After the menu's own event: the end-of-session note when it is to be
    // asked (its Cancel keeps the tab), then the tab and its page go.
    std::weak_ptr<void> windowAlive = window.lifetime();
    a.close = [&window, key, windowAlive] {
      Glib::signal_idle().connect_once([&window, key, windowAlive] {
        if (windowAlive.expired()) return;
        models::SessionUi* ui = window.sessionUi(key);
        if (!ui) {
          window.removeTab(key);
          return;
        }
        ui->showConnEndNote("", "", "").then([&window, key, windowAlive](const Result<bool>& keep) {
          if (windowAlive.expired() || (keep && *keep)) return;
          window.removeTab(key);
        });
      });
    };
    for (const auto& e : tabMenuEntries(f, a)) {
      if (e.divider) {
        out.push_back(std::make_shared<MenuEntryDivider>());
        continue;
      }
      auto entry = std::dynamic_pointer_cast<MenuEntryButton>(textEntry(tr_, e.label, e.onPressed));
      entry->padding = Gtk::Border();
      entry->padding.set_left(8);
      entry->padding.set_right(5);
      out.push_back(entry);
    }
    return out;
  };
}

}  // namespace app::desktop
