#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "base/fs/names.h"
#include "base/fs/transfer_job.h"
#include "base/protos/log_text.h"
#include "vexo_common/log.h"

namespace base::fs {

using vexo_common::Result;
using vexo_common::Status;

namespace {

void drop_job(std::vector<TransferJob>& jobs, const TransferJob& job, std::string_view how) {
  job.log_end(how);
  const std::int32_t id = job.id;
  auto first = std::find_if(jobs.begin(), jobs.end(), [&](const TransferJob& j) { return j.id == id; });
  if (first != jobs.end()) jobs.erase(first);
}

// Drops a job whose error went to the peer; its status is the job log.
std::string end_job(std::vector<TransferJob>& jobs, const TransferJob& job, const std::string& error) {
  std::string job_log = transfer_job_status_json(job, false, false, error);
  drop_job(jobs, job, "failed");
  return job_log;
}

}  // namespace

vexo_common::Task<Result<std::string>> handle_read_jobs(std::vector<TransferJob>& jobs, SendFn send) {
  // Pass 1: open every job's current file and describe it when the peer has
  // to confirm it first.
  for (auto& job : jobs) {
    if (job.is_last_job) continue;
    std::optional<std::string> failure;
    auto opened = job.open_current_file();
    if (!opened) {
      failure = opened.error();
    } else if (*opened || job.type != JobType::Generic) {
      continue;
    } else if (job.enable_overwrite_detection && !job.file_confirmed && !job.file_is_waiting) {
      auto digest = job.current_file_digest();
      if (!digest) {
        failure = digest.error();
      } else {
        jqb::Message msg;
        auto* d = msg.mutable_file_response()->mutable_digest();
        d->set_id(job.id);
        d->set_file_num(job.file_num);
        d->set_last_modified(digest->modified);
        d->set_file_size(digest->size);
        d->set_is_resume(job.is_resume);
        if (auto st = co_await send(msg); !st) {
          failure = st.error();
        } else {
          if (vexo_common::log::enabled(vexo_common::log::Level::Debug, LOG_TARGET))
            NV_DEBUG(LOG_TARGET, "id: {}, file_num: {}, digest message is sent. waiting for confirm. msg: {}", job.id,
                    job.file_num, base::protos::dbg(msg));
          job.file_is_waiting = true;
        }
      }
    }
    // Every receiver ends a job on its error message, so the job ends here
    // too: kept, it would go on sending files the peer no longer takes, or
    // end with a done that reports the failed job as a success.
    if (failure) {
      if (auto st = co_await send(new_error(job.id, *failure, job.file_num)); !st) co_return st.err();
      co_return end_job(jobs, job, *failure);
    }
  }

  // Pass 2: one step of the first job.
  auto it = std::find_if(jobs.begin(), jobs.end(), [](const TransferJob& j) { return !j.is_last_job; });
  if (it == jobs.end()) co_return std::string();
  TransferJob& job = *it;
  std::string job_log;
  bool remove = false;
  auto block = job.read_block();
  Status sent;
  if (!block) {
    if (auto st = co_await send(new_error(job.id, block.error(), job.file_num)); !st) co_return st.err();
    co_return end_job(jobs, job, block.error());
  } else if (*block) {
    jqb::Message msg;
    *msg.mutable_file_response()->mutable_block() = std::move(**block);
    sent = co_await send(msg);
  } else if (job.enable_overwrite_detection && (job.file_confirmed || job.file_is_waiting)) {
    co_return std::string();
  } else {
    job_log = transfer_job_status_json(job, true, false, "");
    remove = true;
    if (auto skipped = job.skipped_error()) {
      job_log = transfer_job_status_json(job, false, false, *skipped);
      sent = co_await send(new_error(job.id, *skipped, job.file_num));
    } else {
      sent = co_await send(new_done(job.id, job.file_num));
    }
  }
  if (!sent) co_return sent.err();
  if (remove) drop_job(jobs, job, job.skipped_error() ? "skipped" : "done");
  co_return job_log;
}

}  // namespace base::fs
