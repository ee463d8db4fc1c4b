// The file manager's transfer panel: the cards of its jobs, built again
// after each change, and the files dropped on the remote pane.
#include "pages/file_manager_page.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separator.h>
#include <gtkmm/separatormenuitem.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include <sigc++/adaptors/track_obj.h>

#include "models/common/debug_print.h"
#include "models/common/theme_style.h"
#include "models/common/scheduler.h"
#include "widgets/session_dialogs.h"
#include "pages/file_manager_parts.h"
#include "pages/peer_login.h"
#include "widgets/peer_tab_parts.h"
#include "widgets/transfer_card.h"
#include "widgets/vq/vq_paint.h"
#include "models/common.h"
#include "models/instance_registry.h"
#include "models/model.h"
#include "models/model_records.h"
#include "models/platform_model.h"

namespace app::desktop {

using models::JobState;

// The cards are built again after the current event: a card's own button
// may be what changed the list, and it must not go while it is handling
// its click. Several changes in one turn make one rebuild.
void FileManagerBody::scheduleReloadJobs() {
  if (pendingReload_.connected()) return;
  pendingReload_ = Glib::signal_idle().connect([this] {
    reloadJobs();
    return false;
  });
}

// The drop is finished by GTK (the area is a default drop site).
void FileManagerBody::onRemoteDrop(const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData& data,
                                   guint, guint) {
  dropHint_.hide();
  std::vector<std::string> paths;
  for (const auto& uri : data.get_uris()) {
    try {
      paths.push_back(Glib::filename_from_uri(uri));
    } catch (const Glib::Error&) {
      debugPrint("drop: not a local file: " + uri);
    }
  }
  auto entries = models::droppedLocalEntries(paths);
  if (!entries || entries->empty()) {
    if (!entries) debugPrint("drop: " + entries.error());
    return;
  }
  model_->localController.sendFiles(std::move(*entries), true, model_->remoteController.directoryData()).detachLogged();
}

void FileManagerBody::reloadJobs() {
  for (auto* c : jobs_.get_children()) {
    jobs_.remove(*c);
    delete c;
  }
  auto& jc = model_->jobController;
  const auto& rows = jc.jobs();
  jobsPanel_.setCount(static_cast<int>(rows.size()));
  if (rows.empty()) {
    auto* empty = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6);
    empty->set_margin_top(48);
    auto* icon = Gtk::manage(new VqIcon("swap_horiz", 28, paletteOf(jobsPanel_).textDisabled));
    auto* title = Gtk::manage(
        new VqPaletteLabel(tr("No transfers in progress"), theme::VqType::bodyStrong, &theme::VqPalette::textSecondary));
    title->set_name("transfer-panel-empty");
    auto* hint = Gtk::manage(new VqPaletteLabel(tr("vq-ft-queue-hint"), theme::VqType::small, &theme::VqPalette::textMuted));
    hint->set_line_wrap(true);
    hint->set_justify(Gtk::JUSTIFY_CENTER);
    for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(icon), static_cast<Gtk::Widget*>(title), static_cast<Gtk::Widget*>(hint)})
      empty->pack_start(*w, Gtk::PACK_SHRINK);
    jobs_.pack_start(*empty, Gtk::PACK_SHRINK);
  }
  for (const auto& row : rows) {
    const auto id = row.id;
    TransferCardActions a;
    a.cancel = [this, id] {
      model_->jobController.removeRow(id);
      model_->jobController.cancelJob(id).detachLogged();
    };
    a.resume = [this, id] { model_->jobController.resumeJob(id); };
    a.remove = [this, id, paused = row.state == JobState::paused] {
      if (paused) model_->jobController.cancelJob(id).detachLogged();
      model_->jobController.removeRow(id);
    };
    models::JobProgress shown = row;
    shown.waitingForPeer = jc.peerSilent();
    jobs_.pack_start(*new TransferCard(std::move(shown), std::move(a)), Gtk::PACK_SHRINK);
  }
  jobs_.show_all();
}

}  // namespace app::desktop
