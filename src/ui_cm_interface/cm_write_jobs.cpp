#include "ui_cm_interface/cm_write_jobs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/steady_timer.hpp>

#include "base/fs/listing.h"
#include "ipc/blocking_worker.h"
#include "event_hub/global_events.h"
#include "vexo_common/async_util.h"
#include "base/protos/messages.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace ui_cm_interface {
namespace {

namespace fsr = ipc::fs_request;
namespace data = ipc::data;
namespace bfs = base::fs;
using vexo_common::Err;
using vexo_common::Status;

// Queues one answer for the host connection. Should the queue be closed, the
// log names the send error, or, for a read job's progress, the lost message
// itself (which job and file it was about).
enum class OnClosed { SayError, SayMessage };
void queue(const DataSender& tx, ipc::Data item, const char* what, OnClosed say = OnClosed::SayError) {
  if (tx->try_send(item) != vexo_common::SendResult::Closed) return;
  NV_ERROR(LOG_TARGET, "error sending {} via IPC: {}", what,
           say == OnClosed::SayMessage ? item.debug_text() : std::string("channel closed"));
}

// Queues an encoded peer message as RawMessage.
void queue_raw(ipc::Bytes bytes, const DataSender& tx) {
  if (tx->send(ipc::data::RawMessage{std::move(bytes)}) == vexo_common::SendResult::Closed)
    NV_DEBUG(LOG_TARGET, "channel closed, {}:{}:{}", LOG_TARGET, __FILE__, __LINE__);
}

// The message encoded straight into the buffer the item carries.
std::optional<ipc::Bytes> encode_raw(const jqb::Message& msg) {
  auto bytes = base::protos::encode_bytes(msg);
  if (!bytes) {
    NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", bytes.error(), LOG_TARGET, __FILE__, __LINE__);
    return std::nullopt;
  }
  return std::move(bytes).value();
}

// Queues a peer message as RawMessage.
void send_raw(const jqb::Message& msg, const DataSender& tx) {
  if (auto bytes = encode_raw(msg)) queue_raw(std::move(*bytes), tx);
}

// The answer to a file operation run on a worker: the worker's own failure
// and the operation's error both reach the peer as its error.
void send_fs_result(std::int32_t id, std::int32_t file_num, const vexo_common::Result<Status>& st, const DataSender& tx) {
  const std::string& error = !st ? st.error() : st->error();
  send_raw(st && *st ? bfs::new_done(id, file_num) : bfs::new_error(id, error, file_num), tx);
}

void log_status(JobLogQueue* job_log, const bfs::TransferJob& job, bool done, bool cancel, const std::string& error) {
  job.log_end(done ? "done" : cancel ? "cancelled" : error);
  if (!job_log) return;
  if (job_log->send(bfs::transfer_job_status_json(job, done, cancel, error)) == vexo_common::SendResult::Closed &&
      cancel)
    NV_ERROR(LOG_TARGET, "error sending transfer job log via IPC: channel closed");
}

std::optional<bfs::TransferJob> remove_job(std::vector<bfs::TransferJob>& jobs, std::int32_t id) {
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->id != id) continue;
    bfs::TransferJob job = std::move(*it);
    jobs.erase(it);
    return job;
  }
  return std::nullopt;
}

bfs::TransferJob* find_job(std::vector<bfs::TransferJob>& jobs, std::int32_t id) {
  for (auto& j : jobs)
    if (j.id == id) return &j;
  return nullptr;
}

ipc::Bytes to_bytes(const std::string& s) { return ipc::Bytes(s.begin(), s.end()); }

ipc::FileListResult listing_bytes(std::int32_t id, const std::string& path, const std::vector<jqb::FileEntry>& files) {
  if (auto st = bfs::check_file_transfer_max_files(files.size()); !st) return st.error();
  jqb::FileDirectory dir;
  dir.set_id(id);
  dir.set_path(path);
  for (const auto& f : files) *dir.add_entries() = f;
  auto bytes = base::protos::encode_file_directory(dir);
  if (!bytes) return "serialize failed: " + bytes.error();
  return to_bytes(*bytes);
}

void handle_write(fsr::NewWrite& nw, WriteJobs& write_jobs, const DataSender& tx) {
  auto job = bfs::TransferJob::new_write(nw.id, bfs::JobType::Generic, "", bfs::DataSource::file(nw.path),
                                         nw.file_num, false, false, nw.overwrite_detection);
  std::vector<jqb::FileEntry> entries;
  for (const auto& [name, modified] : nw.files) {
    jqb::FileEntry e;
    e.set_name(name);
    e.set_modified_time(modified);
    entries.push_back(std::move(e));
  }
  if (auto st = job.set_files(std::move(entries)); !st) {
    NV_WARN(LOG_TARGET, "Reject unsafe transfer file list for {}: {}", nw.path, st.error());
    send_raw(bfs::new_error(nw.id, st.error(), nw.file_num), tx);
    return;
  }
  job.total_size = nw.total_size;
  job.conn_id = nw.conn_id;
  write_jobs.push_back(std::move(job));
}

void handle_check_digest(const fsr::CheckDigest& cd, WriteJobs& write_jobs, const DataSender& tx) {
  auto* job = find_job(write_jobs, cd.id);
  if (!job || !job->has_file(cd.file_num) || !job->data_source.is_file()) return;
  const auto path = bfs::join_file_path(job->data_source.path(), job->files[static_cast<std::size_t>(cd.file_num)].name());
  jqb::FileTransferDigest offered;
  offered.set_id(cd.id);
  offered.set_file_num(cd.file_num);
  offered.set_file_size(cd.file_size);
  offered.set_last_modified(cd.last_modified);
  auto r = bfs::check_local_digest(cd.is_resume, path.string(), offered);
  if (!r) {
    send_raw(bfs::new_error(cd.id, r.error(), cd.file_num), tx);
    return;
  }
  job->download_digest = {cd.file_size, cd.last_modified};
  const auto* local = std::get_if<jqb::FileTransferDigest>(&*r);
  if (!local) {
    jqb::FileTransferSendConfirmRequest req;
    req.set_id(cd.id);
    req.set_file_num(cd.file_num);
    req.set_offset_blk(0);
    send_raw(bfs::new_send_confirm(req), tx);
    return;
  }
  jqb::Message msg;
  auto* d = msg.mutable_file_response()->mutable_digest();
  *d = *local;
  d->set_is_upload(cd.is_upload);
  d->set_is_resume(false);
  send_raw(msg, tx);
}

}  // namespace

// The listing, removal and read-job preparation below run on the blocking
// workers with copies of what they need: a huge folder or a slow disk holds
// only this connection's requests (the task awaits each one before the next),
// while the connection manager's thread serves every other connection.
vexo_common::Task<void> handle_fs(ipc::FS request, WriteJobs& write_jobs, ReadJobs& read_jobs, DataSender tx,
                                  JobLogQueue* job_log) {
  if (auto* rd = std::get_if<fsr::ReadDir>(&request)) {
    std::string dir = rd->dir.empty() ? vexo_common::config::get_home_dir().string() : rd->dir;
    // A listing can hold hundreds of thousands of entries: it is encoded as
    // it is read, so only its bytes are held and wait in the queue.
    auto list = [dir = std::move(dir), hidden = rd->include_hidden] { return bfs::encode_local_dir_message(dir, hidden); };
    auto bytes = co_await ipc::run_blocking(std::move(list));
    if (bytes && *bytes) {
      queue_raw(std::move(**bytes), tx);
    } else {
      send_raw(bfs::new_error(0, bytes ? bytes->error() : bytes.error(), -1), tx);
    }
  } else if (auto* red = std::get_if<fsr::ReadEmptyDirs>(&request)) {
    auto list = [dir = red->dir, hidden = red->include_hidden] {
      std::optional<ipc::Bytes> out;
      auto dirs = bfs::get_empty_dirs_recursive(dir, hidden);
      if (!dirs) return out;
      jqb::Message msg;
      auto* r = msg.mutable_file_response()->mutable_empty_dirs();
      r->set_path(dir);
      for (auto& d : *dirs) *r->add_empty_dirs() = std::move(d);
      out = encode_raw(msg);
      return out;
    };
    auto answer = co_await ipc::run_blocking(std::move(list));
    if (answer && *answer) queue_raw(std::move(**answer), tx);
  } else if (auto* rmd = std::get_if<fsr::RemoveDir>(&request)) {
    auto remove = [path = rmd->path, recursive = rmd->recursive]() -> Status {
      if (recursive) return bfs::remove_all_empty_dirs(path);
      if (::rmdir(path.c_str()) != 0) return Err(std::strerror(errno));
      return vexo_common::Ok();
    };
    auto st = co_await ipc::run_blocking(std::move(remove));
    send_fs_result(rmd->id, 0, st, tx);
  } else if (auto* rmf = std::get_if<fsr::RemoveFile>(&request)) {
    auto remove = [path = rmf->path] { return bfs::remove_file(path); };
    auto st = co_await ipc::run_blocking(std::move(remove));
    send_fs_result(rmf->id, rmf->file_num, st, tx);
  } else if (auto* cd = std::get_if<fsr::CreateDir>(&request)) {
    auto create = [path = cd->path] { return bfs::create_dir(path); };
    auto st = co_await ipc::run_blocking(std::move(create));
    send_fs_result(cd->id, 0, st, tx);
  } else if (auto* rn = std::get_if<fsr::Rename>(&request)) {
    auto rename = [path = rn->path, name = rn->new_name] { return bfs::rename_file(path, name); };
    auto st = co_await ipc::run_blocking(std::move(rename));
    send_fs_result(rn->id, 0, st, tx);
  } else if (auto* nw = std::get_if<fsr::NewWrite>(&request)) {
    handle_write(*nw, write_jobs, tx);
  } else if (auto* dg = std::get_if<fsr::CheckDigest>(&request)) {
    handle_check_digest(*dg, write_jobs, tx);
  } else if (auto* sc = std::get_if<fsr::SendConfirm>(&request)) {
    auto req = base::protos::decode_file_transfer_send_confirm_request(
        std::string_view(reinterpret_cast<const char*>(sc->value.data()), sc->value.size()));
    if (!req) co_return;
    if (auto* job = find_job(write_jobs, req->id())) job->confirm(*req);
  } else if (auto* block = std::get_if<fsr::WriteBlock>(&request)) {
    auto* job = find_job(write_jobs, block->id);
    if (!job) co_return;
    jqb::FileTransferBlock b;
    b.set_id(block->id);
    b.set_file_num(block->file_num);
    b.set_data(reinterpret_cast<const char*>(block->data.data()), block->data.size());
    b.set_compressed(block->compressed);
    if (auto st = job->write(b); !st) send_raw(bfs::new_error(block->id, st.error(), block->file_num), tx);
  } else if (auto* done = std::get_if<fsr::WriteDone>(&request)) {
    auto job = remove_job(write_jobs, done->id);
    if (!job) co_return;
    job->finish_file();
    send_raw(bfs::new_done(done->id, done->file_num), tx);
    log_status(job_log, *job, true, false, "");
  } else if (auto* werr = std::get_if<fsr::WriteError>(&request)) {
    auto job = remove_job(write_jobs, werr->id);
    if (!job) co_return;
    log_status(job_log, *job, false, false, werr->err);
    send_raw(bfs::new_error(job->id, werr->err, werr->file_num), tx);
  } else if (auto* cancel = std::get_if<fsr::CancelWrite>(&request)) {
    auto job = remove_job(write_jobs, cancel->id);
    if (!job) co_return;
    job->remove_download_file();
    log_status(job_log, *job, false, true, "");
  } else if (auto* rf = std::get_if<fsr::ReadFile>(&request)) {
    // The job is made and its listing encoded on a worker; the list is
    // touched only here, after the wait, on the task's own thread.
    struct Prepared {
      std::optional<bfs::TransferJob> job;
      ipc::FileListResult listing;
    };
    auto prepare = [r = *rf] {
      Prepared p;
      auto job = bfs::TransferJob::new_read(r.id, bfs::JobType::Generic, "", bfs::DataSource::file(r.path), r.file_num,
                                            r.include_hidden, true, r.overwrite_detection);
      if (!job) {
        p.listing = "validation failed: " + job.error();
        return p;
      }
      p.listing = listing_bytes(r.id, r.path, job->files);
      p.job.emplace(std::move(job).value());
      return p;
    };
    auto prepared = co_await ipc::run_blocking(std::move(prepare));
    data::ReadJobInitResult res{rf->id, rf->file_num, rf->include_hidden, rf->conn_id, std::string()};
    if (!prepared) {
      res.result = "validation task failed: " + prepared.error();
    } else {
      res.result = std::move(prepared->listing);
    }
    const bool ok = std::holds_alternative<ipc::Bytes>(res.result);
    queue(tx, std::move(res), "ReadJobInitResult");
    if (ok) {
      prepared->job->conn_id = rf->conn_id;
      read_jobs.push_back(std::move(*prepared->job));
    }
  } else if (auto* all = std::get_if<fsr::ReadAllFiles>(&request)) {
    auto list = [id = all->id, path = all->path, hidden = all->include_hidden] {
      auto files = bfs::get_recursive_files(path, hidden);
      return files ? listing_bytes(id, path, *files) : ipc::FileListResult(files.error());
    };
    auto listing = co_await ipc::run_blocking(std::move(list));
    data::AllFilesResult res{all->id, all->conn_id, all->path, std::string()};
    if (!listing) {
      res.result = "task failed: " + listing.error();
    } else {
      res.result = std::move(*listing);
    }
    queue(tx, std::move(res), "AllFilesResult");
  } else if (auto* cr = std::get_if<fsr::CancelRead>(&request)) {
    auto job = remove_job(read_jobs, cr->id);
    if (job) log_status(job_log, *job, false, true, "");
  } else if (auto* scr = std::get_if<fsr::SendConfirmForRead>(&request)) {
    auto* job = find_job(read_jobs, scr->id);
    if (!job) co_return;
    jqb::FileTransferSendConfirmRequest req;
    req.set_id(scr->id);
    req.set_file_num(job->file_num);
    if (scr->skip) req.set_skip(true);
    else req.set_offset_blk(scr->offset_blk);
    job->confirm(req);
  }
  // WriteOffset: nothing to do.
}

void pump_read_jobs(ReadJobs& read_jobs, const DataSender& tx, std::int32_t conn_id) {
  std::vector<std::int32_t> finished;
  for (auto& job : read_jobs) {
    if (job.is_last_job) continue;
    auto fail = [&](const std::string& err) {
      queue(tx, data::FileReadError{job.id, job.file_num, err, conn_id}, "FileReadError", OnClosed::SayMessage);
      finished.push_back(job.id);
    };
    auto opened = job.open_current_file();
    if (!opened) {
      fail(opened.error());
      continue;
    }
    if (!*opened && job.type == bfs::JobType::Generic && job.enable_overwrite_detection && !job.file_confirmed &&
        !job.file_is_waiting) {
      auto digest = job.current_file_digest();
      if (!digest) {
        fail(digest.error());
        continue;
      }
      job.file_is_waiting = true;
      queue(tx, data::FileDigestFromCM{job.id, job.file_num, digest->modified, digest->size, job.is_resume, conn_id},
            "FileDigestFromCM", OnClosed::SayMessage);
    }
    auto block = job.read_block();
    if (!block) {
      fail(block.error());
    } else if (*block) {
      const auto& b = **block;
      queue(tx, data::FileBlockFromCM{b.id(), b.file_num(), to_bytes(b.data()), b.compressed(), conn_id},
            "FileBlockFromCM", OnClosed::SayMessage);
    } else if (!job.enable_overwrite_detection || (!job.file_confirmed && !job.file_is_waiting)) {
      finished.push_back(job.id);
      if (job.file_skipped && job.files.size() == 1) {
        queue(tx, data::FileReadError{job.id, job.file_num, "skipped", conn_id}, "FileReadError", OnClosed::SayMessage);
      } else {
        queue(tx, data::FileReadDone{job.id, job.file_num, conn_id}, "FileReadDone", OnClosed::SayMessage);
      }
    }
    break;
  }
  for (auto id : finished) (void)remove_job(read_jobs, id);
}

vexo_common::Task<void> read_job_ticker(ReadJobs& read_jobs, DataSender tx, const std::int32_t& conn_id,
                                        std::shared_ptr<bool> alive) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const bool busy = *alive && !read_jobs.empty();
    timer.expires_after(busy ? std::chrono::milliseconds(5) : std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (!*alive) co_return;
    if (read_jobs.empty()) continue;
    pump_read_jobs(read_jobs, tx, conn_id);
    event_hub::push_cm_event("cm_file_transfer_log", {{"transfer", bfs::transfer_jobs_to_json(read_jobs)}});
  }
}

}  // namespace ui_cm_interface
