// The controlling side's file transfer: the jobs of uploads (read jobs) and
// downloads (write jobs), the UI's file commands, the peer's answers and
// digests with the overwrite decisions, removal jobs and progress reports.
// Everything runs on the session's io loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/transfer_job.h"
#include "vexo_common/call_site.h"
#include "client/core/session.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/stream.h"

namespace client::file_jobs {

// The io loop's log target: the file jobs run on the io loop and log as it.
inline constexpr const char* LOG_TARGET = "libnorvalis::client::io_loop";

// A directory tree listed for removal; the UI confirms its files one by one
// or all at once.
struct RemoveJob {
  std::vector<jqb::FileEntry> files;
  std::string path;
  std::string sep;
  bool is_remote = false;
  bool no_confirm = false;
  vexo_common::Instant last_update{};
};

class FileJobs {
 public:
  FileJobs(Session& session, std::shared_ptr<CommandChannel> channel, std::shared_ptr<vexo_common::Clock> clock);

  // A file command of the UI; none when `command` is no file command.
  vexo_common::Task<std::optional<bool>> on_command(SessionCommand& command, vexo_common::stream::Stream& stream);
  // A file_action or file_response of the peer.
  vexo_common::Task<bool> on_peer_message(jqb::Message& msg, vexo_common::stream::Stream& stream);
  // One step of the uploads.
  vexo_common::Task<void> pump(vexo_common::stream::Stream& stream);
  bool has_read_jobs() const;
  // job_progress for every job, at most once a second.
  void update_transfer_progress();
  // job_done / job_error, with the removal-job bookkeeping.
  void handle_job_status(std::int32_t id, std::int32_t file_num, const std::optional<std::string>& error);

  std::vector<base::fs::TransferJob>& read_jobs() { return read_jobs_; }
  std::vector<base::fs::TransferJob>& write_jobs() { return write_jobs_; }

  // The peer's record of unfinished jobs follows the job lists (and their
  // current files) as they change, once the peer is known, not only at the
  // session's end: a client that is killed keeps what it had started, and
  // the next session offers it again. Written only when it changed.
  void keep_record();
  // Whether this session ever held a job: one that never did (a session
  // window beside a transfer window to the same peer) leaves the peer's
  // record to the session that wrote it.
  bool held_jobs() const { return held_jobs_ || !read_jobs_.empty() || !write_jobs_.empty(); }

 private:
  vexo_common::Task<std::optional<bool>> run_command(SessionCommand& command, vexo_common::stream::Stream& stream);
  // A failed send is logged with the site that sent.
  vexo_common::Task<void> send(vexo_common::stream::Stream& stream, const jqb::Message& msg,
                               vexo_common::CallSite at = NV_CALL_SITE);
  vexo_common::Task<void> cancel_job(std::int32_t id, vexo_common::stream::Stream& stream);
  vexo_common::Task<void> on_response(jqb::FileResponse& r, vexo_common::stream::Stream& stream);
  vexo_common::Task<void> on_digest(const jqb::FileTransferDigest& d, vexo_common::stream::Stream& stream);
  vexo_common::Task<void> start_job(const cmd::SendFiles& f, bool waiting, vexo_common::stream::Stream& stream);
  // "file_dir" with the listing's JSON text.
  void push_folder_files(std::string listing, bool is_local);
  // The job's count of files and their total size, for its card.
  void push_job_totals(const base::fs::TransferJob& job);
  void push_job_progress(const base::fs::TransferJob& job, std::uint64_t elapsed_ms);
  bool overwrite_detection() const;
  bool peer_is_windows() const;
  // Applies a file's confirmation to its job, counting the skipped files.
  void confirm_file(base::fs::TransferJob& job, const jqb::FileTransferSendConfirmRequest& req);

  Session& session_;
  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<vexo_common::Clock> clock_;
  std::vector<base::fs::TransferJob> read_jobs_;
  std::vector<base::fs::TransferJob> write_jobs_;
  std::map<std::int32_t, RemoveJob> remove_jobs_;
  std::map<std::int32_t, std::uint64_t> last_transferred_;
  // Files skipped so far, by job: "job_done" tells the window, whose card
  // counts them as skipped rather than transferred.
  std::map<std::int32_t, std::int64_t> skipped_;
  vexo_common::Instant last_jobs_status_update_{};
  // What this session last wrote; empty at first, so that the jobs of an
  // earlier session stay in the record (the window restores them) until
  // this session's own jobs change.
  vexo_common::config::TransferJobsRecord kept_record_;
  vexo_common::Instant record_written_{};
  bool held_jobs_ = false;
};

// The saved form of an unfinished job, as the peer's record keeps it: the
// compact object {"id","remote","to","show_hidden","file_num","is_remote"}
// in that order ("to" empty when the job holds no local path).
std::string saved_job_text(const base::fs::TransferJob& job);

// At the end of a session that got as far as the peer's information and
// held jobs: the unfinished jobs (write jobs, read jobs) replace the lists of
// the peer's record, which is written only when they changed.
void save_unfinished_jobs(const Session& session, FileJobs& jobs);

// One "load_last_job" event per saved job of the peer (read jobs, then write
// jobs; empty texts skipped); after a reconnect each is marked to start by
// itself.
void load_last_jobs(const Session& session);

// The job text unchanged, or, when it ends with "}", with "auto_start": true
// added before that brace.
std::string mark_auto_start(const std::string& job);

}  // namespace client::file_jobs
