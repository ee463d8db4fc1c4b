#include "ui_cm_interface/cm_write_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/protos/messages.h"
#include "vexo_common/compress.h"
#include "vexo_common/log.h"

namespace ui_cm_interface {
namespace {

namespace stdfs = std::filesystem;
namespace fsr = ipc::fs_request;
using vexo_common::Err;
using vexo_common::Status;

// Queues a peer message as RawMessage.
void send_raw(const jqb::Message& msg, const DataSender& tx) {
  auto bytes = base::protos::encode_message(msg);
  if (!bytes) {
    NV_DEBUG(LOG_TARGET, "cannot encode a file answer: {}", bytes.error());
    return;
  }
  if (tx->send(ipc::data::RawMessage{ipc::Bytes(bytes->begin(), bytes->end())}) == vexo_common::SendResult::Closed)
    NV_DEBUG(LOG_TARGET, "file answer dropped: the connection's task has ended");
}

void send_error(std::int32_t id, const std::string& error, std::int32_t file_num, const DataSender& tx) {
  jqb::Message msg;
  auto* e = msg.mutable_file_response()->mutable_error();
  e->set_id(id);
  e->set_error(error);
  e->set_file_num(file_num);
  send_raw(msg, tx);
}

void send_done(std::int32_t id, std::int32_t file_num, const DataSender& tx) {
  jqb::Message msg;
  auto* d = msg.mutable_file_response()->mutable_done();
  d->set_id(id);
  d->set_file_num(file_num);
  send_raw(msg, tx);
}

nlohmann::ordered_json job_json(const WriteJob& job) {
  nlohmann::ordered_json j;
  j["id"] = job.id;
  j["remote"] = "";
  j["to"] = job.path;
  j["show_hidden"] = false;
  j["is_remote"] = false;
  j["file_num"] = job.file_num;
  j["total_size"] = job.total_size;
  j["finished_size"] = job.written;
  j["conn_id"] = job.conn_id;
  return j;
}

std::string dump_or_empty(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void log_status(JobLogQueue* job_log, const WriteJob& job, bool done, bool cancel, const std::string& error) {
  if (!job_log) return;
  auto j = job_json(job);
  j["done"] = done;
  j["cancel"] = cancel;
  j["error"] = error;
  job_log->send(dump_or_empty(j));
}

// The first job with `id`, taken out of the list.
std::optional<WriteJob> remove_job(WriteJobs& jobs, std::int32_t id) {
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->id != id) continue;
    WriteJob job = std::move(*it);
    jobs.erase(it);
    return job;
  }
  return std::nullopt;
}

WriteJob* find_job(WriteJobs& jobs, std::int32_t id) {
  for (auto& j : jobs)
    if (j.id == id) return &j;
  return nullptr;
}

Status check_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return Err("file name contains null bytes");
  for (const auto& part : stdfs::path(name))
    if (part == "..") return Err("path traversal detected in file name");
  if (!name.empty() && name.front() == '/') return Err("absolute path detected in file name");
  return vexo_common::Ok();
}

// Walks the name's components below `dest` without following links.
Status check_components(const std::string& dest, const std::string& name) {
  stdfs::path partial(dest);
  for (const auto& part : stdfs::path(name)) {
    if (part == ".") continue;
    if (part.empty() || part == ".." || part.has_root_name() || part.has_root_directory())
      return Err("invalid file name component");
    partial /= part;
    struct stat st {};
    if (::lstat(partial.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Err("failed to validate path component '" + partial.string() + "': " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return Err("symlink path component is not allowed");
  }
  return vexo_common::Ok();
}

// Writes `data` into the staging file of file `file_num`, opening it first
// when it is a new file (missing directories are made).
Status write_block(WriteJob& job, std::int32_t file_num, const ipc::Bytes& data, bool compressed) {
  if (file_num < 0 || static_cast<std::size_t>(file_num) >= job.files.size())
    return Err("invalid file number " + std::to_string(file_num));
  if (job.open_file_num != file_num) {
    job.close_file();
    const std::string staging = job.file_path(file_num) + ".download";
    std::error_code ec;
    stdfs::create_directories(stdfs::path(staging).parent_path(), ec);
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Err(std::string("cannot open ") + staging + ": " + std::strerror(errno));
    job.fd = fd;
    job.open_file_num = file_num;
    job.file_num = file_num;
  }
  ipc::Bytes plain;
  const ipc::Bytes* bytes = &data;
  if (compressed) {
    plain = vexo_common::compress::decompress(data);
    if (plain.empty() && !data.empty()) return Err("invalid compressed block");
    bytes = &plain;
  }
  std::size_t off = 0;
  while (off < bytes->size()) {
    const ssize_t n = ::write(job.fd, bytes->data() + off, bytes->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  job.written += bytes->size();
  return vexo_common::Ok();
}

// The current file is complete: its staging file takes the final name.
void complete_current_file(WriteJob& job) {
  const std::int32_t n = job.open_file_num;
  job.close_file();
  if (n < 0) return;
  std::error_code ec;
  const std::string final_path = job.file_path(n);
  stdfs::rename(final_path + ".download", final_path, ec);
  if (ec) NV_ERROR(LOG_TARGET, "Failed to finish download {}: {}", job.id, ec.message());
}

}  // namespace

WriteJob::WriteJob(WriteJob&& o) noexcept { *this = std::move(o); }

WriteJob& WriteJob::operator=(WriteJob&& o) noexcept {
  if (this == &o) return *this;
  close_file();
  id = o.id;
  file_num = o.file_num;
  path = std::move(o.path);
  files = std::move(o.files);
  overwrite_detection = o.overwrite_detection;
  total_size = o.total_size;
  written = o.written;
  conn_id = o.conn_id;
  fd = std::exchange(o.fd, -1);
  open_file_num = std::exchange(o.open_file_num, -1);
  return *this;
}

WriteJob::~WriteJob() { close_file(); }

std::string WriteJob::file_path(std::int32_t n) const {
  const std::string& name = files[static_cast<std::size_t>(n)].first;
  if (name.empty()) return path;
  return (stdfs::path(path) / name).string();
}

void WriteJob::close_file() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  open_file_num = -1;
}

Status check_write_file_list(const std::string& dest,
                             const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  const bool single_unnamed = files.size() == 1 && files[0].first.empty();
  if (!single_unnamed) {
    for (const auto& [name, size] : files) {
      if (name.empty()) return Err("empty file name in multi-file transfer");
      if (auto st = check_name(name); !st) return st;
    }
  }
  for (const auto& [name, size] : files) {
    if (name.empty()) continue;
    if (auto st = check_components(dest, name); !st) return st;
  }
  return vexo_common::Ok();
}

void handle_fs(ipc::FS request, WriteJobs& write_jobs, const DataSender& tx, JobLogQueue* job_log) {
  if (auto* nw = std::get_if<fsr::NewWrite>(&request)) {
    NV_INFO(LOG_TARGET, "new write {}", nw->path);
    if (auto st = check_write_file_list(nw->path, nw->files); !st) {
      NV_WARN(LOG_TARGET, "Reject unsafe transfer file list for {}: {}", nw->path, st.error());
      send_error(nw->id, st.error(), nw->file_num, tx);
      return;
    }
    WriteJob job;
    job.id = nw->id;
    job.file_num = nw->file_num;
    job.path = nw->path;
    job.files = nw->files;
    job.overwrite_detection = nw->overwrite_detection;
    job.total_size = nw->total_size;
    job.conn_id = nw->conn_id;
    write_jobs.push_back(std::move(job));
  } else if (auto* block = std::get_if<fsr::WriteBlock>(&request)) {
    WriteJob* job = find_job(write_jobs, block->id);
    if (!job) return;
    if (auto st = write_block(*job, block->file_num, block->data, block->compressed); !st)
      send_error(block->id, st.error(), block->file_num, tx);
  } else if (auto* done = std::get_if<fsr::WriteDone>(&request)) {
    auto job = remove_job(write_jobs, done->id);
    if (!job) return;
    complete_current_file(*job);
    send_done(done->id, done->file_num, tx);
    log_status(job_log, *job, true, false, "");
  } else if (auto* werr = std::get_if<fsr::WriteError>(&request)) {
    auto job = remove_job(write_jobs, werr->id);
    if (!job) return;
    log_status(job_log, *job, false, false, werr->err);
    send_error(job->id, werr->err, werr->file_num, tx);
  } else if (auto* cancel = std::get_if<fsr::CancelWrite>(&request)) {
    auto job = remove_job(write_jobs, cancel->id);
    if (!job) return;
    const std::int32_t n = job->open_file_num;
    job->close_file();
    if (n >= 0) {
      std::error_code ec;
      stdfs::remove(job->file_path(n) + ".download", ec);
      stdfs::remove(job->file_path(n) + ".digest", ec);
    }
    log_status(job_log, *job, false, true, "");
  } else if (std::holds_alternative<fsr::WriteOffset>(request)) {
    // Nothing to do.
  } else {
    // Directory work, digests and read jobs are not served by this process
    // yet; the host connection gets no answer for them.
    std::visit([](const auto& r) { NV_DEBUG(LOG_TARGET, "file-system request {} not served here", r.kName); },
               request);
  }
}

std::string transfer_jobs_to_json(const WriteJobs& jobs) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& j : jobs) arr.push_back(job_json(j));
  return dump_or_empty(arr);
}

}  // namespace ui_cm_interface
