#include "widgets/transfer_card.h"

#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>

#include "widgets/dialog.h"

namespace app::desktop {

using models::JobState;
using models::JobType;

const char* transferCardState(JobState s) {
  switch (s) {
    case JobState::none: return "queued";
    case JobState::inProgress: return "running";
    case JobState::done: return "done";
    case JobState::error: return "failed";
    case JobState::paused: return "paused";
  }
  return "queued";
}

namespace {

// The card's edge and bar colours by state, so its state reads at a glance.
const char* accentOf(const models::JobProgress& j) {
  if (j.state == JobState::error) return "#d9534f";
  if (j.state == JobState::done) return j.err.empty() ? "#2e9d5b" : "#8a8f98";
  if (j.state == JobState::paused) return "#e0a030";
  return "#2f6fed";
}

Gtk::Button* smallButton(const std::string& label, const std::string& name, std::function<void()> f) {
  auto* b = Gtk::manage(new Gtk::Button(tr(label)));
  b->set_name(name);
  b->set_relief(Gtk::RELIEF_NONE);
  b->signal_clicked().connect([f] {
    if (f) f();
  });
  return b;
}

}  // namespace

TransferCard::TransferCard(models::JobProgress job, TransferCardActions actions)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), id_(job.id) {
  set_name(std::string("transfer-card-") + transferCardState(job.state));
  set_border_width(8);
  const std::string accent = accentOf(job);
  auto css = Gtk::CssProvider::create();
  css->load_from_data("box { border-left: 4px solid " + accent + "; background-color: rgba(127,127,127,0.08); }");
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  auto barCss = Gtk::CssProvider::create();
  barCss->load_from_data("progress { background-color: " + accent + "; border-color: " + accent +
                         "; min-height: 6px; } trough { min-height: 6px; }");
  // The bar's own nodes: a provider only styles the widget it is added to.
  bar_.get_style_context()->add_provider(barCss, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);


  const bool win = job.fileName.find('\\') != std::string::npos && job.fileName.find('/') == std::string::npos;
  const std::string kind = job.type != JobType::transfer ? "Delete" : (job.isRemote ? "Receive" : "Send");
  auto* head = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  auto* kindLabel = Gtk::manage(new Gtk::Label(tr(kind)));
  kindLabel->set_name("transfer-card-kind");
  head->pack_start(*kindLabel, Gtk::PACK_SHRINK);
  title_.set_text(models::path_util::basename(job.fileName, win));
  title_.set_tooltip_text(job.fileName);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  title_.set_name("transfer-card-title");
  head->pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  const bool running = job.state == JobState::inProgress;
  const bool paused = job.state == JobState::paused;
  // Waiting, running and paused jobs can be cancelled (a paused one, restored
  // from an earlier session, also resumed); ended ones leave the list.
  if (running || paused || job.state == JobState::none) {
    head->pack_end(*smallButton("Cancel", "transfer-card-cancel", actions.cancel), Gtk::PACK_SHRINK);
    if (paused) head->pack_end(*smallButton("Resume", "transfer-card-resume", actions.resume), Gtk::PACK_SHRINK);
  } else {
    head->pack_end(*smallButton("Remove from list", "transfer-card-delete", actions.remove), Gtk::PACK_SHRINK);
  }
  pack_start(*head, Gtk::PACK_SHRINK);

  std::string status = job.getStatus([](const std::string& t) { return tr(t); });
  if ((running || job.state == JobState::none) && job.waitingForPeer) {
    // A speed of nothing would not say why.
    status += (status.empty() ? "" : "  ") + tr(models::kWaitingForPeerText);
  } else if (running && job.progressReported) {
    status += "  " + models::readableFileSize(job.speed) + "/s";
  }
  status_.set_text(status);
  status_.set_xalign(0);
  status_.set_name("transfer-card-status");
  pack_start(status_, Gtk::PACK_SHRINK);
  if (job.type == JobType::transfer && (running || paused)) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    const double ratio =
        job.totalSize < 1 ? 0.0 : std::min(1.0, static_cast<double>(job.finishedSize) / static_cast<double>(job.totalSize));
    bar_.set_fraction(ratio);
    bar_.set_name("transfer-card-progress");
    row->pack_start(bar_, Gtk::PACK_EXPAND_WIDGET);
    percent_.set_text(job.percentText());
    percent_.set_name("transfer-card-percent");
    row->pack_start(percent_, Gtk::PACK_SHRINK);
    pack_start(*row, Gtk::PACK_SHRINK);
  }
  if (job.state == JobState::error && !job.err.empty() && job.err != "cancel") {
    auto* err = Gtk::manage(new Gtk::Label(job.err));
    err->set_name("transfer-card-error");
    err->set_xalign(0);
    err->set_line_wrap(true);
    pack_start(*err, Gtk::PACK_SHRINK);
  }
  show_all();
}

}  // namespace app::desktop
