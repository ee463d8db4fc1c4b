#include "pages/port_forward_page.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>

#include <vector>

#include "models/common/debug_print.h"
#include "widgets/session_dialogs.h"
#include "pages/peer_login.h"
#include "widgets/vq/vq_components.h"
#include "models/model.h"
#include "models/platform_model.h"

namespace app::desktop {

namespace {

void portForwardPageTint(Gtk::Widget& w, const std::string& css) {
  auto p = Gtk::CssProvider::create();
  p->load_from_data(css);
  w.get_style_context()->add_provider(p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

Gtk::Label* cell(const std::string& text, bool mono = false, bool bold = false) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  l->set_hexpand(true);
  if (mono) portForwardPageTint(*l, "label { font-family: monospace; }");
  if (bold) portForwardPageTint(*l, "label { font-weight: bold; }");
  return l;
}

Gtk::Widget* arrow() {
  auto* a = Gtk::manage(new Gtk::Image());
  a->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  a->set_size_request(32, -1);
  return a;
}

// A port field keeps only a port number; anything else empties it.
void filterPorts(Gtk::Entry& e) {
  e.signal_changed().connect([&e] {
    const std::string text = e.get_text();
    const std::string kept = models::filterPortText(text);
    if (kept != text) e.set_text(kept);
  });
}

}  // namespace

// The session's UI: its dialogs over this page.
class PortForwardPage::PageUi : public DialogSessionUi {
 public:
  PageUi(OverlayDialogManager& dm, models::PlatformFFI& ffi, std::function<void()> closeTab)
      : DialogSessionUi(dm, ffi, [closeTab](const std::string&) {
          if (closeTab) closeTab();
        }) {}
};

PortForwardPage::PortForwardPage(Args args, const models::SessionEnv& env, models::PlatformFFI& ffi,
                                 CoreApi& calls, std::function<void()> closeTab)
    : args_(std::move(args)),
      dialogs_(*this),
      root_(Gtk::ORIENTATION_VERTICAL, 8),
      banner_(Gtk::ORIENTATION_HORIZONTAL, 8),
      rows_(Gtk::ORIENTATION_VERTICAL, 0) {
  set_name("port-forward-page");
  models::SessionEnv se = env;
  se.isSessionWindow = true;
  session_ = models::FFI::create(se);
  ui_ = std::make_shared<PageUi>(dialogs_, ffi, std::move(closeTab));
  ui_->setSessionId(session_->sessionId());
  session_->setUi(ui_.get());
  model_ = std::make_unique<models::PortForwardModel>(args_.id, session_->sessionId(), args_.isRdp, calls);

  root_.set_border_width(12);
  // The listening banner.
  banner_.set_name("port-forward-banner");
  portForwardPageTint(banner_, "#port-forward-banner { background-color: rgba(46,157,91,0.12); border-radius: 8px; padding: 8px; }");
  banner_.pack_start(*Gtk::manage(new VqStatusDot(theme::VqStatus::online, 8)), Gtk::PACK_SHRINK);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  texts->pack_start(*cell(tr("Listening ..."), false, true), Gtk::PACK_SHRINK);
  texts->pack_start(*cell(tr("not_close_tcp_tip")), Gtk::PACK_SHRINK);
  banner_.pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  banner_.set_no_show_all(true);
  root_.pack_start(banner_, Gtk::PACK_SHRINK);

  auto* panel = Gtk::manage(new Gtk::Frame());
  panel->set_name("port-forward-panel");
  auto* table = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  panel->add(*table);
  // Header row.
  auto* head = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  head->set_border_width(6);
  head->set_homogeneous(false);
  head->pack_start(*cell(tr("Local Port"), false, true), Gtk::PACK_EXPAND_WIDGET);
  head->pack_start(*arrow(), Gtk::PACK_SHRINK);
  head->pack_start(*cell(tr("Remote Host"), false, true), Gtk::PACK_EXPAND_WIDGET);
  head->pack_start(*cell(tr("Remote Port"), false, true), Gtk::PACK_EXPAND_WIDGET);
  if (!args_.isRdp) {
    auto* action = cell(tr("Action"), false, true);
    action->set_hexpand(false);
    action->set_size_request(100, -1);
    head->pack_start(*action, Gtk::PACK_SHRINK);
  }
  table->pack_start(*head, Gtk::PACK_SHRINK);

  if (args_.isRdp) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    row->set_border_width(6);
    auto* rdp = Gtk::manage(new Gtk::Button(tr("New RDP")));
    rdp->set_name("port-forward-new-rdp");
    rdp->signal_clicked().connect([this] { model_->newRdp().detachLogged(); });
    auto* holder = Gtk::manage(new Gtk::Box());
    holder->set_hexpand(true);
    holder->pack_start(*rdp, Gtk::PACK_SHRINK);
    row->pack_start(*holder, Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*arrow(), Gtk::PACK_SHRINK);
    row->pack_start(*cell("localhost"), Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*cell("RDP"), Gtk::PACK_EXPAND_WIDGET);
    table->pack_start(*row, Gtk::PACK_SHRINK);
    banner_.set_no_show_all(false);
    banner_.show_all();
  } else {
    // The input row.
    auto* input = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    input->set_border_width(6);
    local_.set_name("port-forward-local");
    host_.set_name("port-forward-host");
    host_.set_placeholder_text("localhost");
    remote_.set_name("port-forward-remote");
    // Said by the headings of their columns.
    local_.get_accessible()->set_name(tr("Local Port"));
    host_.get_accessible()->set_name(tr("Remote Host"));
    remote_.get_accessible()->set_name(tr("Remote Port"));
    for (auto* e : {&local_, &host_, &remote_}) {
      e->set_hexpand(true);
      e->set_width_chars(6);
    }
    auto* addButton = Gtk::manage(new Gtk::Button(tr("Add")));
    addButton->set_name("port-forward-add");
    addButton->set_size_request(100, -1);
    addButton->signal_clicked().connect([this] { addTunnel(); });
    filterPorts(local_);
    filterPorts(remote_);
    // Enter in any field adds, as the button does.
    for (auto* e : {&local_, &host_, &remote_}) e->signal_activate().connect([this] { addTunnel(); });
    local_.signal_map().connect([this] { local_.grab_focus(); });
    // Tab walks the three fields in order, then the button.
    const std::vector<Gtk::Widget*> order{&local_, &host_, &remote_, addButton};
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      Gtk::Widget* next = order[i + 1];
      order[i]->signal_key_press_event().connect(
          [next](GdkEventKey* e) {
            if (e->keyval != GDK_KEY_Tab || (e->state & gtk_accelerator_get_default_mod_mask()) != 0) return false;
            next->grab_focus();
            return true;
          },
          false);
    }
    input->pack_start(local_, Gtk::PACK_EXPAND_WIDGET);
    input->pack_start(*arrow(), Gtk::PACK_SHRINK);
    input->pack_start(host_, Gtk::PACK_EXPAND_WIDGET);
    input->pack_start(remote_, Gtk::PACK_EXPAND_WIDGET);
    input->pack_start(*addButton, Gtk::PACK_SHRINK);
    table->pack_start(*input, Gtk::PACK_SHRINK);
    table->pack_start(rows_, Gtk::PACK_SHRINK);
    sub_ = model_->tunnels.listen([this](const std::vector<models::PortForwardRow>&) {
      // After the current event: a row's own button may be what changed it.
      if (pendingRebuild_.connected()) return;
      pendingRebuild_ = Glib::signal_idle().connect([this] {
        rebuildRows();
        return false;
      });
    });
  }
  root_.pack_start(*panel, Gtk::PACK_EXPAND_WIDGET);
  add(root_);

  models::StartArgs sa;
  sa.isPortForward = true;
  sa.isRdp = args_.isRdp;
  copyPeerLogin(args_, sa);
  session_->start(args_.id, sa);
  debugPrint("Port forward page init success with id " + args_.id);
  model_->refreshTunnelConfig();
  rebuildRows();
  show_all();
}

PortForwardPage::~PortForwardPage() {
  pendingRebuild_.disconnect();
  sub_.cancel();
  dialogs_.dismissAll();
  session_->setUi(nullptr);
  // The session (and with it every tunnel of this tab) ends after the page.
  [](std::shared_ptr<models::FFI> s, std::shared_ptr<PageUi> u) -> Task<void> {
    (void)co_await s->close();
    (void)u;
  }(session_, ui_)
      .detachLogged();
}

void PortForwardPage::addTunnel() {
  model_->add(local_.get_text(), host_.get_text(), remote_.get_text())
      .then([this, alive = std::weak_ptr<PageUi>(ui_)](const Result<bool>& r) {
        if (alive.expired() || !r || !*r) return;
        local_.set_text("");
        host_.set_text("");
        remote_.set_text("");
      });
}

void PortForwardPage::rebuildRows() {
  for (auto* c : rows_.get_children()) {
    rows_.remove(*c);
    delete c;
  }
  if (model_->bannerVisible()) {
    banner_.set_no_show_all(false);
    banner_.show_all();
  } else {
    banner_.hide();
  }
  debugPrint("[Port Forward] " + std::to_string(model_->tunnels.get().size()) + " tunnels shown for " + args_.id);
  int i = 0;
  for (const auto& t : model_->tunnels.get()) {
    auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6);
    row->set_name("port-forward-row");
    row->set_border_width(6);
    portForwardPageTint(*row, i++ % 2 ? "box { background-color: rgba(0,0,0,0.04); }" : "box { background-color: rgba(0,0,0,0.0); }");
    row->pack_start(*cell(std::to_string(t.localPort), true), Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*arrow(), Gtk::PACK_SHRINK);
    row->pack_start(*cell(t.remoteHost, true), Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*cell(std::to_string(t.remotePort), true), Gtk::PACK_EXPAND_WIDGET);
    auto* remove = Gtk::manage(new Gtk::Button());
    remove->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
    remove->set_relief(Gtk::RELIEF_NONE);
    remove->set_name("port-forward-remove");
    const int port = t.localPort;
    remove->signal_clicked().connect([this, port] { model_->remove(port).detachLogged(); });
    auto* holder = Gtk::manage(new Gtk::Box());
    holder->set_size_request(100, -1);
    holder->pack_start(*remove, Gtk::PACK_SHRINK);
    row->pack_start(*holder, Gtk::PACK_SHRINK);
    rows_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  rows_.show_all();
}

}  // namespace app::desktop
