// One tab of the port-forward window: a port-forward session with a peer.
// In tunnel mode a table of local ports forwarded to a host and port on the
// peer's side (an input row adds one, each row's close button removes it);
// in RDP mode one button forwards a local port to the peer's remote-desktop
// port. The core listens and carries the connections; the page shows the
// stored list after each change.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "widgets/dialog.h"
#include "models/port_forward_model.h"

namespace app::models {
class FFI;
class PlatformFFI;
struct SessionEnv;
}  // namespace app::models

namespace app::desktop {

class PortForwardPage : public Gtk::Overlay {
 public:
  struct Args {
    std::string id;
    bool isRdp = false;
    std::optional<std::string> password, loginMethod, connToken;
    std::optional<bool> isSharedPassword, forceRelay;
  };
  PortForwardPage(Args args, const models::SessionEnv& env, models::PlatformFFI& ffi,
                  CoreApi& calls, std::function<void()> closeTab);
  ~PortForwardPage() override;

  models::PortForwardModel& model() { return *model_; }
  const Args& args() const { return args_; }

 private:
  class PageUi;
  void rebuildRows();
  void addTunnel();

  Args args_;
  OverlayDialogManager dialogs_;
  std::shared_ptr<PageUi> ui_;
  std::shared_ptr<models::FFI> session_;
  std::unique_ptr<models::PortForwardModel> model_;
  Gtk::Box root_;
  Gtk::Box banner_;
  Gtk::Box rows_;
  Gtk::Entry local_, host_, remote_;
  Subscription sub_;
  sigc::connection pendingRebuild_;
};

}  // namespace app::desktop
