#include "desktop/pages/connection_page_entry.h"

#include "common/debug_print.h"
#include "desktop/pages/connection_page.h"

namespace app::desktop {

utils::ConnectOptions connectOptionsOf(const models::ConnectRequest& r) {
  utils::ConnectOptions o;
  o.isFileTransfer = r.isFileTransfer;
  o.isViewCamera = r.isViewCamera;
  o.isTerminal = r.isTerminal || r.isTerminalRunAsAdmin;
  o.isTcpTunneling = r.isTcpTunneling;
  o.isRDP = r.isRDP;
  o.loginMethod = r.loginMethod;
  if (!r.password.empty()) o.password = r.password;
  if (r.isSharedPassword) o.isSharedPassword = true;
  return o;
}

std::function<Gtk::Widget*()> connectionPageBuilder(host::Engine& /*engine*/, models::PlatformFFI& ffi,
                                                    std::function<utils::NorValisMultiWindowManager*()> manager) {
  return [&ffi, manager]() -> Gtk::Widget* {
    if (!ffi.hasFfiBind()) return nullptr;
    ConnectFn connect = [manager](const models::ConnectRequest& r) {
      auto* m = manager ? manager() : nullptr;
      if (!m) {
        debugPrint("connect: no window manager yet");
        return;
      }
      debugPrint("connect " + r.id);
      m->connect(r.id, connectOptionsOf(r)).then([](const Result<void>& done) {
        if (!done) debugPrint("connect failed: " + done.error());
      });
    };
    return makeConnectionPage(ffi, std::move(connect));
  };
}

}  // namespace app::desktop
