// Getting this process its copy of the hardware codec record: the probe, the
// host server's answer and the background fetch, each started at most once
// per process whichever of its triggers fires first.
#pragma once

#include <functional>
#include <memory>

#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace ipc::hwcodec_checks {

// One request for the host server's record, stored on success. Succeeds at
// once when hardware codecs are off or a record is already stored.
vexo_common::Status fetch_hwcodec_config();

// The first video decoder of a client session fetches the record once,
// synchronously; later callers wait for that first fetch.
void decoder_hwcodec_config_once();
// The UI's hardware codec check: an installed program asks its host server
// to probe and fetches the answer later; an uninstalled one probes itself.
void check_hwcodec_once();
// Starts, once per process, the detached fetch thread; only the first
// call's delay (seconds) counts.
void hwcodec_config_fetch_once(int delay_s);
// Whether the fetch thread was started.
bool hwcodec_config_fetch_started();

// The fetch thread's body: 1 s plus the delay, then up to five requests,
// 3, 3, 6 and 9 s apart, until one succeeds.
void run_fetch_schedule(int delay_s, vexo_common::Clock& clock, const std::function<vexo_common::Status()>& fetch);

// Test seams; every unset one is the real operation.
struct Seams {
  std::shared_ptr<vexo_common::Clock> clock;
  std::function<vexo_common::Status()> fetch;
  std::function<bool()> is_installed;
  std::function<void()> send_check;         // CheckHwcodec to the host server
  std::function<void()> start_local_probe;  // this process's own probe
};
void set_seams(Seams s);

}  // namespace ipc::hwcodec_checks
