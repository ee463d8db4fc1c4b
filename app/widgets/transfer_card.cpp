#include "widgets/transfer_card.h"

#include <algorithm>

#include "widgets/dialog.h"
#include "widgets/vq/vq_paint.h"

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

VqTransferCard::Data transferCardData(const models::JobProgress& source) {
  models::JobProgress job = source;
  VqTransferCard::Data d;
  d.kind = job.type != JobType::transfer ? VqTransferKind::remove
                                         : (job.isRemote ? VqTransferKind::download : VqTransferKind::upload);
  switch (job.state) {
    case JobState::none: d.state = VqTransferState::waiting; break;
    case JobState::inProgress: d.state = VqTransferState::running; break;
    case JobState::done:
      d.state = job.err == "cancel" || job.err == "skipped" ? VqTransferState::cancelled : VqTransferState::done;
      break;
    case JobState::error: d.state = VqTransferState::error; break;
    case JobState::paused: d.state = VqTransferState::paused; break;
  }
  d.path = job.fileName;
  d.tooltip = job.fileName;
  const bool running = job.state == JobState::inProgress;
  d.status = job.getStatus([](const std::string& t) { return tr(t); },
                           [](const std::string& size) { return ltrIsolate(size); });
  if ((running || job.state == JobState::none) && job.waitingForPeer) {
    // A speed of nothing would not say why.
    d.status += (d.status.empty() ? "" : "  ") + tr(models::kWaitingForPeerText);
  }
  if (job.type == JobType::transfer && (running || job.state == JobState::paused)) {
    d.progress = job.totalSize < 1 ? 0.0 : static_cast<double>(job.finishedSize) / static_cast<double>(job.totalSize);
    d.percentText = job.percentText();
    if (running && job.progressReported && !job.waitingForPeer)
      d.speedText = models::readableFileSize(job.speed) + "/s";
  }
  return d;
}

namespace {

VqIconButton* cardButton(const std::string& glyph, const std::string& tooltip, const std::string& name,
                         std::function<void()> f) {
  auto* b = Gtk::manage(new VqIconButton({glyph, [f] {
                                            if (f) f();
                                          },
                                          {}, tooltip, 26, 15}));
  b->set_name(name);
  return b;
}

std::vector<Gtk::Widget*> cardButtons(const models::JobProgress& job, const TransferCardActions& actions) {
  const bool paused = job.state == JobState::paused;
  std::vector<Gtk::Widget*> out;
  // Waiting, running and paused jobs can be cancelled (a paused one, restored
  // from an earlier session, also resumed); ended ones leave the list.
  if (paused) out.push_back(cardButton("play_arrow", tr("Resume"), "transfer-card-resume", actions.resume));
  if (paused || job.state == JobState::inProgress || job.state == JobState::none) {
    out.push_back(cardButton("close", tr("Cancel"), "transfer-card-cancel", actions.cancel));
  } else {
    out.push_back(cardButton("close", tr("vq-ft-remove"), "transfer-card-delete", actions.remove));
  }
  return out;
}

}  // namespace

TransferCard::TransferCard(models::JobProgress job, TransferCardActions actions)
    : VqTransferCard(transferCardData(job), cardButtons(job, actions)), id_(job.id) {
  set_name(std::string("transfer-card-") + transferCardState(job.state));
  if (job.state == JobState::error && !job.err.empty() && job.err != "cancel") {
    auto* err = Gtk::manage(new VqPaletteLabel(job.err, theme::VqType::caption, &theme::VqPalette::danger));
    err->set_name("transfer-card-error");
    err->set_xalign(0);
    err->set_line_wrap(true);
    err->set_margin_top(6);
    content().pack_start(*err, Gtk::PACK_SHRINK);
  }
  show_all();
}

}  // namespace app::desktop
