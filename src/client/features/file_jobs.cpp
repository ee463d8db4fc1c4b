/*
 * Runs a session's file transfers and remote or local file operations from the controlling side.
 * Commands from the window enter through on_command, the peer's replies through on_peer_message,
 * and pump sends the data of active uploads. Uploads live in read_jobs_ and downloads in
 * write_jobs_, both looked up by job id, while remove_jobs_ tracks folder deletions that proceed
 * file by file. Results reach the window as events, mostly through handle_job_status. After
 * commands, responses and pumping, keep_record stores the job lists in the peer's configuration,
 * from which load_last_jobs offers them again after a later login.
 */
#include "client/features/file_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/fs/listing.h"
#include "base/stream_messages.h"
#include "base/fs/names.h"
#include "client/core/login_context.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"

namespace client::file_jobs {

namespace bfs = base::fs;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

// Frees a listing's entries (clearing them would keep every one allocated
// for reuse).
void drop_entries(jqb::FileDirectory& dir) {
  google::protobuf::RepeatedPtrField<jqb::FileEntry> gone;
  gone.Swap(dir.mutable_entries());
}

// The pointer goes into the vector, so it holds only until a job is added or removed; after
// cancel_job for the same id it must not be used.
bfs::TransferJob* find(std::vector<bfs::TransferJob>& jobs, std::int32_t id) {
  for (auto& j : jobs)
    if (j.id == id) return &j;
  return nullptr;
}

// Moves the job out before erasing its slot, so the caller can still finish or clean it up while
// lookups by id no longer find it.
std::optional<bfs::TransferJob> take(std::vector<bfs::TransferJob>& jobs, std::int32_t id) {
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->id != id) continue;
    bfs::TransferJob j = std::move(*it);
    jobs.erase(it);
    return j;
  }
  return std::nullopt;
}

// The shortest text that reads back as the same double, so 1536.5 gives "1536.5" without padding
// zeros.
std::string shortest(double v) { return fmt::format("{}", v); }

// Accepting carries an offset, where 0 means from the start of the file; refusing sets skip
// instead and the offset is ignored.
jqb::FileTransferSendConfirmRequest confirm_of(std::int32_t id, std::int32_t file_num, bool overwrite,
                                               std::uint32_t offset) {
  jqb::FileTransferSendConfirmRequest r;
  r.set_id(id);
  r.set_file_num(file_num);
  if (overwrite) r.set_offset_blk(offset);
  else r.set_skip(true);
  return r;
}

}  // namespace

FileJobs::FileJobs(Session& session, std::shared_ptr<CommandChannel> channel, std::shared_ptr<vexo_common::Clock> clock)
    : session_(session), channel_(std::move(channel)), clock_(std::move(clock)), last_jobs_status_update_(clock_->now()) {}

// A failed send is only logged, with the caller's position, and the caller goes on as if it had
// succeeded. Code that must react to a failure, such as pump, calls the stream directly.
Task<void> FileJobs::send(Stream& stream, const jqb::Message& msg, vexo_common::CallSite at) {
  auto st = co_await vexo_common::stream::send(stream, msg);
  if (!st) NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:{}", st.error(), LOG_TARGET, at.file, at.line, at.column);
}

bool FileJobs::overwrite_detection() const {
  const auto version = session_.login_context()->read([](const LoginContext& c) { return c.version; });
  return version >= vexo_common::version_to_number("1.1.10");
}

bool FileJobs::peer_is_windows() const { return session_.peer_platform() == "Windows"; }

// Waiting jobs, marked is_last_job, do not count: they stay in the list until resumed and give the
// pump nothing to do.
bool FileJobs::has_read_jobs() const {
  return std::any_of(read_jobs_.begin(), read_jobs_.end(), [](const bfs::TransferJob& j) { return !j.is_last_job; });
}

void FileJobs::push_folder_files(std::string listing, bool is_local) {
  // Moved in, not copied through an initializer list: the text can be tens
  // of MiB.
  UiHandler::Fields fields;
  fields.emplace_back("value", std::move(listing));
  fields.emplace_back("is_local", is_local ? "true" : "false");
  session_.ui_handler().push_event("file_dir", fields);
}

void FileJobs::push_job_totals(const bfs::TransferJob& job) {
  std::uint64_t total = 0;
  for (const auto& e : job.files) total += e.size();
  nlohmann::json info{{"id", job.id}, {"num_entries", job.files.size()}, {"total_size", static_cast<double>(total)}};
  // The card says what the job leaves out of the folder, not only the
  // log.
  if (job.skipped_links.count > 0) info["links_skipped"] = job.skipped_links.count;
  session_.ui_handler().push_event("update_folder_files", {{"info", bfs::json_text(info)}});
}

// Each skipped file is counted under the job's id before the job sees the answer;
// handle_job_status later reports the count and clears it.
void FileJobs::confirm_file(bfs::TransferJob& job, const jqb::FileTransferSendConfirmRequest& req) {
  if (req.union_case() == jqb::FileTransferSendConfirmRequest::kSkip && req.skip()) ++skipped_[job.id];
  job.confirm(req);
}

// Reports the end of a step to the window and, for a folder deletion without confirmation, queues
// the next file. With three files, the status of file 0 queues file 1 and that of file 1 queues
// file 2; for file 2 the test 3 < 3 fails, so nothing more is queued and the event goes out. A
// file_num of -1 means that no particular file is concerned.
void FileJobs::handle_job_status(std::int32_t id, std::int32_t file_num, const std::optional<std::string>& error) {
  std::int64_t skipped = 0;
  // Taken out whatever the outcome, so a later job with the same id starts counting from zero.
  if (auto it = skipped_.find(id); it != skipped_.end()) {
    skipped = it->second;
    skipped_.erase(it);
  }
  if (auto it = remove_jobs_.find(id); it != remove_jobs_.end()) {
    auto& job = it->second;
    if (job.no_confirm && static_cast<std::size_t>(file_num + 1) < job.files.size()) {
      const auto& next = job.files[static_cast<std::size_t>(file_num + 1)];
      // Goes through the command channel instead of a direct call: a local removal reports back to
      // this method, and a large folder would otherwise recurse once per file.
      channel_->send(cmd::RemoveFile{job.path + job.sep + next.name(), id, file_num + 1, job.is_remote});
      const auto now = clock_->now();
      // The next removal is already queued at this point; only the window's event is held back, to
      // at most one a second while files remain.
      if (now - job.last_update < std::chrono::milliseconds(1000)) return;
      job.last_update = now;
    } else if (!job.no_confirm) {
      remove_jobs_.erase(it);
    }
  }
  if (error) {
    session_.ui_handler().push_event("job_error",
                                     {{"id", std::to_string(id)}, {"err", *error}, {"file_num", std::to_string(file_num)}});
  } else {
    UiHandler::Fields fields{{"id", std::to_string(id)}, {"file_num", std::to_string(file_num)}};
    if (skipped > 0) fields.emplace_back("skipped", std::to_string(skipped));
    session_.ui_handler().push_event("job_done", fields);
  }
}

void FileJobs::push_job_progress(const bfs::TransferJob& job, std::uint64_t elapsed_ms) {
  // Speed is the growth since the previous report over the measured time: from 1,000,000 to
  // 3,000,000 bytes in 2000 ms gives 1,000,000 per second. A job's first report counts from 0, and
  // the min keeps the unsigned difference from wrapping if the counter ever falls.
  const std::uint64_t last = last_transferred_.count(job.id) ? last_transferred_[job.id] : 0;
  last_transferred_[job.id] = job.transferred;
  const double speed = elapsed_ms == 0 ? 0.0
                                       : static_cast<double>(job.transferred - std::min(job.transferred, last)) /
                                             (static_cast<double>(elapsed_ms) / 1000.0);
  // "file_num" is the index of the file being handled: the window counts
  // it from 0 and shows one more, so a single running file reads "1/1".
  session_.ui_handler().push_event("job_progress", {{"id", std::to_string(job.id)},
                                                    {"file_num", std::to_string(std::max(job.file_num, 0))},
                                                    {"speed", shortest(speed)},
                                                    {"finished_size", shortest(static_cast<double>(job.finished_size))}});
}

void FileJobs::update_transfer_progress() {
  const auto now = clock_->now();
  // A clock that stands still or goes back yields 0, so the unsigned conversions below never see a
  // negative time.
  const auto elapsed = now > last_jobs_status_update_
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_jobs_status_update_).count()
                           : 0;
  // Called for every received block, but it reports at most once a second. The time that really
  // passed is handed on, so after a pause of three seconds the speed is an average over all three.
  if (elapsed < 1000) return;
  for (const auto& j : read_jobs_) push_job_progress(j, static_cast<std::uint64_t>(elapsed));
  for (const auto& j : write_jobs_) push_job_progress(j, static_cast<std::uint64_t>(elapsed));
  last_jobs_status_update_ = now;
}

// Tells the peer first, then forgets the job in all three lists and deletes what a download had
// written. It sends the window no event; a caller that cancels because of an error follows it with
// handle_job_status.
Task<void> FileJobs::cancel_job(std::int32_t id, Stream& stream) {
  jqb::Message msg;
  msg.mutable_file_action()->mutable_cancel()->set_id(id);
  co_await send(stream, msg);
  if (auto job = take(write_jobs_, id)) job->remove_download_file();
  (void)take(read_jobs_, id);
  remove_jobs_.erase(id);
}

// A remote source makes a download, a local one an upload. A waiting job is only put in its list,
// with nothing sent to the peer, until ResumeJob clears its is_last_job mark.
Task<void> FileJobs::start_job(const cmd::SendFiles& f, bool waiting, Stream& stream) {
  const bool detection = overwrite_detection();
  const auto type = f.job_type == 1 ? bfs::JobType::Printer : bfs::JobType::Generic;
  if (f.is_remote) {
    if (waiting) {
      NV_DEBUG(LOG_TARGET, "new write waiting job {}, write to {} from remote {}", f.id, f.to, f.path);
    } else {
      NV_DEBUG(LOG_TARGET, "New job {}, write to {} from remote {}", f.id, f.to, f.path);
      if (type == bfs::JobType::Generic) {
        // A refused name ends the job here, before it is listed or the peer hears of it.
        if (auto st = bfs::validate_download_file_name(f.path, peer_is_windows()); !st) {
          handle_job_status(f.id, -1, st.error());
          co_return;
        }
      }
    }
    // Only a print job that starts at once is collected in memory; the others write to the target
    // path.
    auto source = (type == bfs::JobType::Generic || waiting) ? bfs::DataSource::file(f.to) : bfs::DataSource::bytes({});
    auto job = bfs::TransferJob::new_write(f.id, type, f.path, std::move(source), f.file_num, f.include_hidden, true,
                                           detection);
    job.is_last_job = waiting;
    // Listed before the request is sent, because the coroutine may suspend there and the peer's
    // answer is matched to the job by id.
    write_jobs_.push_back(std::move(job));
    if (!waiting) co_await send(stream, bfs::new_send(f.id, f.path, f.file_num, type, f.include_hidden));
    co_return;
  }
  // Preparing an upload can already fail on the local path; the job then ends with an error and
  // never enters the list.
  auto job = bfs::TransferJob::new_read(f.id, type, f.to, bfs::DataSource::file(f.path), f.file_num, f.include_hidden,
                                        false, detection);
  if (!job) {
    handle_job_status(f.id, -1, job.error());
    co_return;
  }
  NV_DEBUG(LOG_TARGET, "{} {}, read {} to remote {}, {} files", waiting ? "new read waiting job" : "New job", f.id,
           f.path, f.to, job->files.size());
  job->is_last_job = waiting;
  if (!waiting) push_job_totals(*job);
  // Built while the job still owns its file list, since the next line moves the job away.
  auto msg = bfs::new_receive(f.id, f.to, f.file_num, job->files, job->total_size);
  read_jobs_.push_back(std::move(job).value());
  if (!waiting) co_await send(stream, msg);
}

// An empty result means the command is not a file command and is left for the caller; the record
// is looked at only after one that was handled.
Task<std::optional<bool>> FileJobs::on_command(SessionCommand& command, Stream& stream) {
  auto handled = co_await run_command(command, stream);
  if (handled) keep_record();
  co_return handled;
}

Task<std::optional<bool>> FileJobs::run_command(SessionCommand& command, Stream& stream) {
  if (auto* f = std::get_if<cmd::AddJob>(&command)) {
    co_await start_job(*f, true, stream);
    co_return true;
  }
  if (auto* f = std::get_if<cmd::SendFiles>(&command)) {
    NV_INFO(LOG_TARGET, "send files, is remote {}", f->is_remote);
    co_await start_job(*f, false, stream);
    co_return true;
  }
  if (auto* r = std::get_if<cmd::ResumeJob>(&command)) {
    if (r->is_remote) {
      if (auto* job = find(write_jobs_, r->id)) {
        // Clearing the mark turns the waiting job into an active one, and is_resume allows
        // on_digest to go on from a partial file. The peer is asked to start at the job's own
        // file_num, not at the first file.
        job->is_last_job = false;
        job->is_resume = true;
        co_await send(stream, bfs::new_send(job->id, job->remote, job->file_num, bfs::JobType::Generic, job->show_hidden));
      }
    } else if (auto* job = find(read_jobs_, r->id)) {
      if (!job->data_source.is_file()) {
        NV_ERROR(LOG_TARGET, "Resume job with memory cursor");
      } else {
        job->is_last_job = false;
        job->is_resume = true;
        // Bytes of files finished earlier are counted before the totals go out, so progress does
        // not start again from zero.
        job->set_finished_size_on_resume();
        // A job taken up from the saved record (a window opened again) has
        // a card that never counted its files.
        push_job_totals(*job);
        co_await send(stream, bfs::new_receive(job->id, job->remote, job->file_num, job->files, job->total_size));
      }
    }
    co_return true;
  }
  if (auto* c = std::get_if<cmd::CancelJob>(&command)) {
    co_await cancel_job(c->id, stream);
    co_return true;
  }
  if (auto* s = std::get_if<cmd::SetConfirmOverrideFile>(&command)) {
    const auto req = confirm_of(s->id, s->file_num, s->need_override, 0);
    // For an upload the answer concerns a file read here, for a download one written here, hence
    // the different lists.
    auto& jobs = s->is_upload ? read_jobs_ : write_jobs_;
    if (auto* job = find(jobs, s->id)) {
      // Remembered for the rest of the job: on_digest then decides later files without asking the
      // window.
      if (s->remember) job->default_overwrite_strategy = s->need_override;
      confirm_file(*job, req);
      // In a download the peer does the reading, so it has to hear whether to send or skip the
      // file; in an upload the local job has just been told.
      if (!s->is_upload) co_await send(stream, bfs::new_send_confirm(req));
    }
    co_return true;
  }
  if (auto* r = std::get_if<cmd::RemoveDirAll>(&command)) {
    if (r->is_remote) {
      jqb::Message msg;
      auto* a = msg.mutable_file_action()->mutable_all_files();
      a->set_id(r->id);
      a->set_path(r->path);
      a->set_include_hidden(r->include_hidden);
      co_await send(stream, msg);
      // The file list is still empty here; it is filled when the peer's listing with this id
      // arrives in on_response.
      remove_jobs_[r->id] = RemoveJob{{}, r->path, session_.get_path_sep(true), true, false, clock_->now()};
    } else {
      auto files = bfs::get_recursive_files(r->path, r->include_hidden);
      if (!files) {
        handle_job_status(r->id, -1, files.error());
      } else {
        // The text for the window is made before the entries are moved into the removal job below.
        push_folder_files(bfs::file_dir_to_json(r->id, r->path, *files), true);
        remove_jobs_[r->id] =
            RemoveJob{std::move(*files), r->path, session_.get_path_sep(false), false, false, clock_->now()};
      }
    }
    co_return true;
  }
  // Counted as handled although nothing is done, so the caller does not take it for an unknown
  // command.
  if (std::holds_alternative<cmd::ConfirmDeleteFiles>(command)) co_return true;
  if (auto* n = std::get_if<cmd::SetNoConfirm>(&command)) {
    // Only sets the flag: the chain of removals goes on from the next status that
    // handle_job_status receives for this id.
    if (auto it = remove_jobs_.find(n->id); it != remove_jobs_.end()) it->second.no_confirm = true;
    co_return true;
  }
  if (auto* r = std::get_if<cmd::RemoveDir>(&command)) {
    jqb::Message msg;
    auto* a = msg.mutable_file_action()->mutable_remove_dir();
    a->set_id(r->id);
    a->set_path(r->path);
    a->set_recursive(true);
    co_await send(stream, msg);
    co_return true;
  }
  if (auto* r = std::get_if<cmd::RemoveFile>(&command)) {
    if (r->is_remote) {
      jqb::Message msg;
      auto* a = msg.mutable_file_action()->mutable_remove_file();
      a->set_id(r->id);
      a->set_path(r->path);
      a->set_file_num(r->file_num);
      co_await send(stream, msg);
    } else {
      auto st = bfs::remove_file(r->path);
      // A local removal has its result at once, while a remote one is reported when the peer's
      // done or error response comes in.
      handle_job_status(r->id, r->file_num, st ? std::nullopt : std::optional<std::string>(st.error()));
    }
    co_return true;
  }
  if (auto* c = std::get_if<cmd::CreateDir>(&command)) {
    if (c->is_remote) {
      jqb::Message msg;
      auto* a = msg.mutable_file_action()->mutable_create();
      a->set_id(c->id);
      a->set_path(c->path);
      co_await send(stream, msg);
    } else {
      auto st = bfs::create_dir(c->path);
      handle_job_status(c->id, -1, st ? std::nullopt : std::optional<std::string>(st.error()));
    }
    co_return true;
  }
  if (auto* r = std::get_if<cmd::RenameFile>(&command)) {
    if (r->is_remote) {
      jqb::Message msg;
      auto* a = msg.mutable_file_action()->mutable_rename();
      a->set_id(r->id);
      a->set_path(r->path);
      a->set_new_name(r->new_name);
      co_await send(stream, msg);
    } else {
      auto st = bfs::rename_file(r->path, r->new_name);
      handle_job_status(r->id, -1, st ? std::nullopt : std::optional<std::string>(st.error()));
    }
    co_return true;
  }
  co_return std::nullopt;
}

Task<void> FileJobs::pump(Stream& stream) {
  if (!has_read_jobs()) co_return;
  // Returns the status instead of swallowing it like FileJobs::send, so that handle_read_jobs can
  // see a failed write. The lambda is a coroutine that refers to the stream through its capture,
  // so it is kept in a named local that outlives each of its calls.
  auto send_fn = [&stream](const jqb::Message& m) -> Task<vexo_common::Status> {
    co_return co_await vexo_common::stream::send(stream, m);
  };
  auto r = co_await bfs::handle_read_jobs(read_jobs_, send_fn);
  if (!r) session_.msgbox("error", "Connection Error", r.error(), "");
  keep_record();
}

// Of the peer's file actions only a send confirmation has an effect, and only for an upload still
// listed; other actions are consumed without one. Responses go to on_response, after which the
// record is brought up to date.
Task<bool> FileJobs::on_peer_message(jqb::Message& msg, Stream& stream) {
  if (msg.has_file_action()) {
    if (msg.file_action().has_send_confirm()) {
      const auto& req = msg.file_action().send_confirm();
      if (auto* job = find(read_jobs_, req.id())) confirm_file(*job, req);
    }
    co_return true;
  }
  if (msg.has_file_response()) co_await on_response(*msg.mutable_file_response(), stream);
  keep_record();
  co_return true;
}

Task<void> FileJobs::on_response(jqb::FileResponse& r, Stream& stream) {
  switch (r.union_case()) {
    case jqb::FileResponse::kDir: {
      auto& dir = *r.mutable_dir();
      // Names are normalized before the checks and before anything is stored or shown, so all
      // later steps see the same form.
      if (peer_is_windows()) bfs::normalize_entry_names(*dir.mutable_entries());
      if (dir.id() <= 0) {
        if (auto st = bfs::validate_remote_dir_entries(dir.entries(), peer_is_windows()); !st) {
          handle_job_status(dir.id(), -1, st.error());
          co_return;
        }
      }
      if (auto* job = find(write_jobs_, dir.id())) {
        NV_INFO(LOG_TARGET, "job set_files: {} entries", dir.entries_size());
        // The entries are moved, not copied, and the emptied messages are freed before set_files,
        // which keeps the peak memory of a very large folder down.
        std::vector<jqb::FileEntry> entries(std::make_move_iterator(dir.mutable_entries()->begin()),
                                            std::make_move_iterator(dir.mutable_entries()->end()));
        drop_entries(dir);
        if (auto st = job->set_files(std::move(entries)); !st) {
          NV_WARN(LOG_TARGET, "Rejected unsafe file list from remote peer for job {}: {}", dir.id(), st.error());
          const auto id = dir.id();
          // The peer is told to stop and the job is gone before the window hears of the error.
          co_await cancel_job(id, stream);
          handle_job_status(id, -1, st.error());
          co_return;
        }
        job->set_finished_size_on_resume();
        // The files of a resumed download are known only now: its card
        // counts them from here.
        if (job->is_resume) push_job_totals(*job);
        push_folder_files(bfs::file_dir_to_json(dir.id(), dir.path(), job->files), false);
        co_return;
      }
      // A plain listing goes to the window from the message itself, which
      // lets its entries go before the event is made: the listing is held
      // as entries and text, or as text and event, never all at once.
      auto listing = bfs::file_dir_to_json(dir.id(), dir.path(), dir.entries());
      // The text above and this count are both taken first, because the entries are moved or freed
      // just below.
      const auto entries = static_cast<std::size_t>(dir.entries_size());
      if (auto it = remove_jobs_.find(dir.id()); it != remove_jobs_.end())
        it->second.files.assign(std::make_move_iterator(dir.mutable_entries()->begin()),
                                std::make_move_iterator(dir.mutable_entries()->end()));
      drop_entries(dir);
      bfs::release_listing_memory(entries);
      push_folder_files(std::move(listing), false);
      co_return;
    }
    case jqb::FileResponse::kBlock: {
      auto* job = find(write_jobs_, r.block().id());
      // Blocks may still be under way when a job is cancelled; without a job they are dropped.
      if (!job) co_return;
      auto st = job->write(r.block());
      if (job->type == bfs::JobType::Generic) {
        update_transfer_progress();
        if (!st) {
          const auto id = r.block().id();
          co_await cancel_job(id, stream);
          handle_job_status(id, -1, st.error());
        }
      }
      co_return;
    }
    case jqb::FileResponse::kError: {
      const auto& e = r.error();
      auto job = take(write_jobs_, e.id());
      // The peer's error does not say which direction it concerns, so both lists are tried. With
      // no job in either, as for a removal or a rename, the status still goes to the window.
      if (!job) job = take(read_jobs_, e.id());
      if (job && job->type == bfs::JobType::Printer) {
        NV_ERROR(LOG_TARGET, "Printer job error: {}", e.error());
        co_return;
      }
      handle_job_status(e.id(), e.file_num(), e.error());
      co_return;
    }
    case jqb::FileResponse::kDone: {
      const auto& d = r.done();
      auto job = take(write_jobs_, d.id());
      // A done message also answers uploads and remote operations such as removing a file; for
      // those only the status counts, and it is what moves a folder deletion on to its next file.
      if (!job) {
        handle_job_status(d.id(), d.file_num(), std::nullopt);
        co_return;
      }
      std::optional<std::string> status;
      // A failure to finish the download takes precedence; files the job had to leave out are
      // reported only if finishing succeeded.
      if (auto st = job->finish_download(); !st) status = st.error();
      else if (auto skipped = job->skipped_error()) status = *skipped;
      if (job->type == bfs::JobType::Generic) {
        handle_job_status(d.id(), d.file_num(), status);
      } else if (status) {
        NV_ERROR(LOG_TARGET, "Receive print job failed, error {}", *status);
      } else {
        NV_INFO(LOG_TARGET, "Receive print job done, data len: {}",
                job->data_stream.is_memory() ? job->data_stream.memory_data().size() : 0);
      }
      co_return;
    }
    case jqb::FileResponse::kDigest:
      co_await on_digest(r.digest(), stream);
      co_return;
    case jqb::FileResponse::kEmptyDirs: {
      const auto& e = r.empty_dirs();
      nlohmann::json dirs = nlohmann::json::array();
      for (const auto& d : e.empty_dirs()) dirs.push_back(bfs::file_entries_to_json(d.id(), d.path(), d.entries()));
      const nlohmann::json value{{"path", e.path()}, {"empty_dirs", dirs}};
      session_.ui_handler().push_event("empty_dirs", {{"value", bfs::json_text(value)}, {"is_local", "false"}});
      co_return;
    }
    default:
      co_return;
  }
}

// Decides whether a file that may already exist at the destination is sent, skipped or continued.
// For an upload the peer describes its own file; for a download the peer describes the source and
// the local files are checked here. If neither a partial file nor a remembered choice decides, the
// window is asked and its answer returns as SetConfirmOverrideFile.
Task<void> FileJobs::on_digest(const jqb::FileTransferDigest& d, Stream& stream) {
  if (d.is_upload()) {
    auto* job = find(read_jobs_, d.id());
    // The index comes from the peer, so it is checked before it is used on the file list.
    if (!job || !job->has_file(d.file_num()) || job->remote.empty()) co_return;
    const auto read_path = bfs::join_file_path(job->remote, job->files[static_cast<std::size_t>(d.file_num())].name());
    std::optional<bool> decision = job->default_overwrite_strategy;
    std::uint32_t offset = 0;
    // A partial copy from a resumed job goes on where it stopped, even if the remembered choice
    // was to skip existing files.
    if (d.is_identical() && job->is_resume && d.transferred_size() != 0) {
      decision = true;
      offset = static_cast<std::uint32_t>(d.transferred_size());
    }
    if (!decision) {
      session_.ui_handler().override_file_confirm(d.id(), d.file_num(), read_path.string(), true, d.is_identical());
      co_return;
    }
    const auto req = confirm_of(d.id(), d.file_num(), *decision, offset);
    confirm_file(*job, req);
    co_await send(stream, bfs::new_send_confirm(req));
    co_return;
  }
  auto* job = find(write_jobs_, d.id());
  if (!job || !job->has_file(d.file_num()) || !job->data_source.is_file()) co_return;
  const auto path = bfs::join_file_path(job->data_source.path(), job->files[static_cast<std::size_t>(d.file_num())].name());
  job->download_digest = {d.file_size(), d.last_modified()};
  const auto version = session_.login_context()->read([](const LoginContext& c) { return c.version; });
  auto check = job->check_download_digest(d, version >= vexo_common::version_to_number("1.4.2"));
  // A failed check ends the whole job, not just this file.
  if (!check) {
    const auto id = d.id();
    co_await cancel_job(id, stream);
    handle_job_status(id, -1, check.error());
    co_return;
  }
  if (std::holds_alternative<bfs::NewFile>(*check)) {
    co_await send(stream, bfs::new_send_confirm(confirm_of(d.id(), d.file_num(), true, 0)));
    co_return;
  }
  const auto* local = std::get_if<jqb::FileTransferDigest>(&*check);
  // A partial file of this very source (the check offers one only while the
  // destination is absent) goes on at its length, whether the job was
  // restored or started again by hand. The confirmation carries a 32-bit
  // offset, so one past 4 GiB cannot go on.
  const bool partial = local && local->is_identical() && local->transferred_size() != 0;
  // A length of 4294967295 still fits the offset and goes on; one byte more, exactly 4 GiB, does
  // not, and the file starts again at 0.
  const bool continuable = partial && local->transferred_size() <= UINT32_MAX;
  if (!local || (partial && !continuable)) {
    // Only our own staging files are there (of another source, or too large
    // to go on with): no file of the user's to ask about. Confirmed from the
    // start, the first block replaces them.
    const auto req = confirm_of(d.id(), d.file_num(), true, 0);
    confirm_file(*job, req);
    co_await send(stream, bfs::new_send_confirm(req));
    co_return;
  }
  std::optional<bool> decision = job->default_overwrite_strategy;
  std::uint32_t offset = 0;
  // Continuing overrides the remembered choice: that choice is about finished files of the user,
  // not about the job's own partial one.
  if (continuable) {
    decision = true;
    offset = static_cast<std::uint32_t>(local->transferred_size());
  }
  // A local digest is certain to be present here, since its absence returned above.
  if (!decision) {
    session_.ui_handler().override_file_confirm(d.id(), d.file_num(), path.string(), false, local->is_identical());
    co_return;
  }
  const auto req = confirm_of(d.id(), d.file_num(), *decision, offset);
  confirm_file(*job, req);
  co_await send(stream, bfs::new_send_confirm(req));
}

// ---- jobs kept across sessions -----------------------------------------------------------------

std::string saved_job_text(const bfs::TransferJob& job) {
  // Keys keep this order, so equal jobs give equal text and records can be compared as strings.
  // The closing brace at the end is what mark_auto_start relies on.
  nlohmann::ordered_json j;
  j["id"] = job.id;
  j["remote"] = job.remote;
  j["to"] = job.data_source.to_path_text();
  j["show_hidden"] = job.show_hidden;
  j["file_num"] = job.file_num;
  j["is_remote"] = job.is_remote;
  // Written on one line; bytes that are not valid UTF-8, possible in file names, are replaced,
  // where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

vexo_common::config::TransferJobsRecord record_of(FileJobs& jobs) {
  vexo_common::config::TransferJobsRecord now;
  for (const auto& j : jobs.write_jobs()) now.write_jobs.push_back(saved_job_text(j));
  for (const auto& j : jobs.read_jobs()) now.read_jobs.push_back(saved_job_text(j));
  return now;
}

// The lists replace those of the peer's record, which is written only when
// they changed.
void store_record(const Session& session, vexo_common::config::TransferJobsRecord now) {
  namespace cfg = vexo_common::config;
  const auto& lc = session.login_context();
  // The whole configuration is loaded and only its transfer part replaced, so the peer's other
  // settings survive the save.
  cfg::PeerConfig rec = cfg::PeerConfig::load(get_id(lc));
  if (rec.transfer == now) return;
  rec.transfer = std::move(now);
  lc->write([&](LoginContext& c) { c.save_config(std::move(rec)); });
}

}  // namespace

void FileJobs::keep_record() {
  held_jobs_ = held_jobs();
  // Before the login has delivered the peer's info nothing is stored.
  if (!session_.login_context()->read([](const LoginContext& c) { return c.peer_info.has_value(); })) return;
  auto now = record_of(*this);
  if (kept_record_ == now) return;
  // A job that comes or goes is written at once; a job that only moved on
  // to its next file at most once a second, so that a tree of many small
  // files does not rewrite the record for each of them.
  const bool same_jobs = kept_record_.write_jobs.size() == now.write_jobs.size() &&
                         kept_record_.read_jobs.size() == now.read_jobs.size();
  const auto at = clock_->now();
  // kept_record_ stays as it was on this return, so the change is not lost: a step to the next
  // file 0.4 seconds after the last write is still seen as a difference by a later call and
  // written then.
  if (same_jobs && at - record_written_ < std::chrono::seconds(1)) return;
  store_record(session_, now);
  kept_record_ = std::move(now);
  record_written_ = at;
}

void save_unfinished_jobs(const Session& session, FileJobs& jobs) {
  // Every window to a peer shares its record: a session without jobs of its
  // own would wipe the ones a transfer window keeps there for its reconnect.
  if (!jobs.held_jobs()) return;
  const auto now = record_of(jobs);
  // Also kept in the session itself, so load_last_jobs can restore these jobs even if the shared
  // record has been replaced by then.
  session.last_round_jobs().set(now);
  // Each job is JSON text already; quoting it once more keeps the entries apart in the log line.
  auto quoted = [](const std::vector<std::string>& list) {
    std::string s;
    for (const auto& t : list) s += (s.empty() ? "" : ", ") + nlohmann::json(t).dump();
    return "[" + s + "]";
  };
  NV_INFO(LOG_TARGET, "meta: TransferJobsRecord {{ write_jobs: {}, read_jobs: {} }}", quoted(now.write_jobs),
          quoted(now.read_jobs));
  store_record(session, now);
}

std::string mark_auto_start(const std::string& job) {
  std::string trimmed(vexo_common::trim(job));
  if (trimmed.empty() || trimmed.back() != '}') {
    NV_WARN(LOG_TARGET, "The last character is not '}}': {}, auto start is ignored for the UI", trimmed);
    return trimmed;
  }
  // The text is extended without parsing it: {"id":3} becomes {"id":3,"auto_start": true}.
  trimmed.pop_back();
  return trimmed + ",\"auto_start\": true}";
}

namespace {

std::optional<std::int64_t> saved_job_id(const std::string& text) {
  // Parsing without exceptions turns broken text into a value that is not an object, which the
  // next line answers with no id.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) return std::nullopt;
  return j["id"].get<std::int64_t>();
}

// The jobs of `extra` whose ids `list` lacks, appended to it.
void add_missing(std::vector<std::string>& list, const std::vector<std::string>& extra) {
  // With ids 1 and 2 in the list and 2 and 5 in the extra one, only job 5 is appended; for a
  // shared id the list's own text stays. Extra entries without a readable id are left out.
  std::vector<std::int64_t> ids;
  for (const auto& t : list)
    if (auto id = saved_job_id(t)) ids.push_back(*id);
  for (const auto& t : extra) {
    const auto id = saved_job_id(t);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) list.push_back(t);
  }
}

}  // namespace

void load_last_jobs(const Session& session) {
  const auto rec = vexo_common::config::PeerConfig::load(get_id(session.login_context()));
  auto jobs = rec.transfer;
  // The record is shared by every window to this peer and by every client
  // this user runs: another one may have replaced it since this session's
  // last round ended. The session's own unfinished jobs go on all the same.
  const auto mine = session.last_round_jobs().get();
  // Uploads and downloads are compared separately, so an id in one list does not hide the same id
  // in the other.
  add_missing(jobs.read_jobs, mine.read_jobs);
  add_missing(jobs.write_jobs, mine.write_jobs);
  if (jobs.read_jobs.empty() && jobs.write_jobs.empty()) return;
  // After a reconnect the jobs are marked to start by themselves; on a session's first connection
  // the window gets them unmarked.
  const bool auto_start = session.reconnect_count() != 0;
  const auto restore = [&](const std::vector<std::string>& list, const char* kind) {
    for (const auto& job : list) {
      if (job.empty()) continue;
      session.ui_handler().push_event("load_last_job", {{"value", auto_start ? mark_auto_start(job) : job}});
      NV_INFO("libnorvalis::ui_session_interface", "restore {}: {}", kind, job);
    }
  };
  restore(jobs.read_jobs, "read_job");
  restore(jobs.write_jobs, "write_job");
}

}  // namespace client::file_jobs
