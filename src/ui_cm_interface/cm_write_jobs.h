// The connection manager's file-system work for one host connection: the
// peer's directory requests, its uploads (write jobs) and, when a host
// connection hands them over, its downloads (read jobs). The job lists
// belong to the connection's task; every file name from the peer passes the
// engine's checks before the file system is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fs/transfer_job.h"
#include "ipc/data.h"
#include "ui_cm_interface/ui_cm_interface.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/result.h"

namespace ui_cm_interface {

using WriteJobs = std::vector<base::fs::TransferJob>;
using ReadJobs = std::vector<base::fs::TransferJob>;
using JobLogQueue = vexo_common::Channel<std::string>;

// Carries out one file-system request of the host connection. Answers for
// the peer are queued on `tx` as RawMessage (read-job results as their own
// Data variants); job status documents go to `job_log` when given. Listings,
// removals and read-job preparation run on the blocking workers: the caller
// awaits the request before it serves the next one of its connection, while
// its loop's other tasks go on. The job lists must outlive the call.
vexo_common::Task<void> handle_fs(ipc::FS request, WriteJobs& write_jobs, ReadJobs& read_jobs, DataSender tx,
                                  JobLogQueue* job_log);

// One step of the read jobs: at most one job moves past its open step by
// one block; results go to `tx` as Data for connection `conn_id`.
void pump_read_jobs(ReadJobs& read_jobs, const DataSender& tx, std::int32_t conn_id);

// Steps `read_jobs` every 5 ms while it holds jobs (every 100 ms it looks
// again when it holds none), and shows the remaining jobs in the window's
// transfer log. It stops at its first wake-up after `alive` turned false;
// until then the list and the queue must outlive it.
vexo_common::Task<void> read_job_ticker(ReadJobs& read_jobs, DataSender tx, const std::int32_t& conn_id,
                                        std::shared_ptr<bool> alive);

using base::fs::transfer_jobs_to_json;

}  // namespace ui_cm_interface
