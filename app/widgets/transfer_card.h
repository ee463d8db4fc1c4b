// One row of the file manager's transfer list as a card: the kind (upload,
// download, deletion), the source's last path part with the full path as
// tooltip, the state and status line, a progress bar with its percentage
// and speed while the job runs or is paused, and the row's buttons.
#pragma once

#include <functional>

#include "models/file_records.h"
#include "widgets/vq/file_blocks.h"

namespace app::desktop {

struct TransferCardActions {
  std::function<void()> cancel;  // a running or waiting job
  std::function<void()> resume;  // a paused job
  std::function<void()> remove;  // a finished or failed row
};

// The card state of a job state: the list shows none as queued, paused as
// paused, and the rest by their names.
const char* transferCardState(models::JobState s);

// What the card shows of a job: kind, display state, progress, texts.
VqTransferCard::Data transferCardData(const models::JobProgress& job);

class TransferCard : public VqTransferCard {
 public:
  TransferCard(models::JobProgress job, TransferCardActions actions);
  std::int64_t jobId() const { return id_; }

 private:
  std::int64_t id_;
};

}  // namespace app::desktop
