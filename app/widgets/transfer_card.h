// One row of the file manager's transfer list as a card: the kind (upload,
// download, deletion), the source's last path part with the full path as
// tooltip, the state and status line, a progress bar with its percentage
// while the job runs, and the row's buttons.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <functional>

#include "models/file_records.h"

namespace app::desktop {

struct TransferCardActions {
  std::function<void()> cancel;  // a running or waiting job
  std::function<void()> resume;  // a paused job
  std::function<void()> remove;  // a finished or failed row
};

// The card state of a job state: the list shows none as queued, paused as
// paused, and the rest by their names.
const char* transferCardState(models::JobState s);

class TransferCard : public Gtk::Box {
 public:
  TransferCard(models::JobProgress job, TransferCardActions actions);
  std::int64_t jobId() const { return id_; }

 private:
  std::int64_t id_;
  Gtk::Label title_, status_, percent_;
  Gtk::ProgressBar bar_;
};

}  // namespace app::desktop
