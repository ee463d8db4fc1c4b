#include "server/features/files.h"

#include <algorithm>
#include <chrono>

#include "base/fs/listing.h"
#include "base/protos/messages.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::features {

namespace bfs = base::fs;
namespace fsr = ipc::fs_request;
using vexo_common::Task;

FilesFeature::FilesFeature(FeatureHost& host) : host_(host) {
  remove_log_.conn_id = host_.conn_id();
  remove_log_.last_change = host_.clock().now();
}

void FilesFeature::send_fs(ipc::FS request) { host_.send_to_cm(ipc::data::FS{std::move(request)}); }

void FilesFeature::schedule_pump() {
  if (pump_posted_ || read_jobs_.empty()) return;
  pump_posted_ = host_.queue_file_pump();
}

Task<void> FilesFeature::start_read_job(const jqb::FileTransferSendRequest& req, bool detection) {
  auto job = bfs::TransferJob::new_read(req.id(), bfs::JobType::Generic, "", bfs::DataSource::file(req.path()),
                                        req.file_num(), req.include_hidden(), false, detection);
  if (!job) {
    co_await host_.send(bfs::new_error(req.id(), job.error(), 0));
    co_return;
  }
  if (auto st = bfs::check_file_transfer_max_files(job->files.size()); !st) {
    co_await host_.send(bfs::new_error(req.id(), st.error(), 0));
    co_return;
  }
  co_await host_.send(bfs::new_dir(job->id, req.path(), job->files));
  job->conn_id = host_.conn_id();
  job->is_remote = true;
  auto audit = file_entries_for_audit(job->files);
  read_jobs_.push_back(std::move(job).value());
  schedule_pump();
  host_.post_file_audit(0, req.path(), std::move(audit));
}

Task<void> FilesFeature::refuse_upload_request(const base::protos::UploadRequestPeek& request) {
  if (host_.conn_type() != ConnType::FileTransfer) co_return;
  auto st = bfs::check_request_file_count(request.files);
  if (st) co_return;
  NV_WARN_THROTTLED(log_throttle_, LOG_TARGET, "#{} {}", host_.conn_id(), st.error());
  co_await host_.send(bfs::new_error(request.id, st.error(), request.file_num));
}

Task<std::optional<bool>> FilesFeature::on_message(jqb::Message& msg) {
  if (!msg.has_file_action() && !msg.has_file_response()) co_return std::nullopt;
  if (msg.has_file_response()) {
    const auto& r = msg.file_response();
    switch (r.union_case()) {
      case jqb::FileResponse::kBlock: {
        const auto& b = r.block();
        send_fs(fsr::WriteBlock{b.id(), b.file_num(), ipc::Bytes(b.data().begin(), b.data().end()), b.compressed()});
        break;
      }
      case jqb::FileResponse::kError:
        send_fs(fsr::WriteError{r.error().id(), r.error().file_num(), r.error().error()});
        break;
      case jqb::FileResponse::kDone:
        send_fs(fsr::WriteDone{r.done().id(), r.done().file_num()});
        break;
      case jqb::FileResponse::kDigest: {
        const auto& d = r.digest();
        send_fs(fsr::CheckDigest{d.id(), d.file_num(), d.file_size(), d.last_modified(), true, d.is_resume()});
        break;
      }
      default:
        break;
    }
    co_return true;
  }
  if (!msg.has_file_action() || host_.conn_type() != ConnType::FileTransfer) co_return true;
  const auto& a = msg.file_action();
  if (vexo_common::config::get_buildin_option("one-way-file-transfer") == "Y") {
    if (auto id = one_way_refused_action_id(a)) {
      co_await host_.send(one_way_file_transfer_refusal(*id));
      co_return true;
    }
  }
  const bool detection = vexo_common::version_to_number(host_.login_request().version()) >=
                         vexo_common::version_to_number("1.1.10");
  switch (a.union_case()) {
    case jqb::FileAction::kReadDir:
      send_fs(fsr::ReadDir{a.read_dir().path(), a.read_dir().include_hidden()});
      break;
    case jqb::FileAction::kReadEmptyDirs:
      send_fs(fsr::ReadEmptyDirs{a.read_empty_dirs().path(), a.read_empty_dirs().include_hidden()});
      break;
    case jqb::FileAction::kSend:
      if (a.send().file_type() == jqb::FileTransferSendRequest::Printer) break;
      co_await start_read_job(a.send(), detection);
      transferred_ = true;
      break;
    case jqb::FileAction::kReceive: {
      const auto& r = a.receive();
      if (static_cast<std::uint64_t>(r.files_size()) > bfs::kMaxFilesPerRequest) {
        co_await refuse_upload_request({r.id(), r.file_num(), static_cast<std::uint64_t>(r.files_size())});
        break;
      }
      fsr::NewWrite nw{r.path(), r.id(), r.file_num(), {}, detection, r.total_size(), host_.conn_id()};
      // Each file travels with its modification time, which the finished
      // file gets.
      for (const auto& f : r.files()) nw.files.emplace_back(f.name(), f.modified_time());
      send_fs(std::move(nw));
      host_.post_file_audit(1, r.path(), file_entries_for_audit(r.files()));
      transferred_ = true;
      break;
    }
    case jqb::FileAction::kCreate: {
      send_fs(fsr::CreateDir{a.create().path(), a.create().id()});
      nlohmann::ordered_json j;
      j["id"] = a.create().id();
      j["connId"] = host_.conn_id();
      j["path"] = a.create().path();
      j["dir"] = true;
      try {
        host_.send_to_cm(ipc::data::FileTransferLog{"create_dir", j.dump()});
      } catch (const nlohmann::json::exception&) {
      }
      break;
    }
    case jqb::FileAction::kRemoveDir:
      send_fs(
          fsr::RemoveDir{a.remove_dir().path(), a.remove_dir().id(), a.remove_dir().recursive()});
      remove_log_.record_dir(a.remove_dir(), host_.clock().now());
      break;
    case jqb::FileAction::kRemoveFile:
      send_fs(
          fsr::RemoveFile{a.remove_file().path(), a.remove_file().id(), a.remove_file().file_num()});
      remove_log_.record_file(a.remove_file(), host_.clock().now());
      break;
    case jqb::FileAction::kRename: {
      const auto& r = a.rename();
      send_fs(fsr::Rename{r.id(), r.path(), r.new_name()});
      host_.send_to_cm(
          ipc::data::FileTransferLog{"rename", FileRenameLog{host_.conn_id(), r.path(), r.new_name()}.to_json()});
      break;
    }
    case jqb::FileAction::kAllFiles: {
      const auto& r = a.all_files();
      // The tree is encoded into the answer as it is walked: a tree of
      // hundreds of thousands of files is held once, as its bytes.
      std::size_t entries = 0;
      auto bytes = bfs::encode_recursive_files_message(r.id(), r.path(), r.include_hidden(), entries);
      if (!bytes) {
        NV_ERROR_THROTTLED(log_throttle_, LOG_TARGET, "Failed to get recursive files for {}: {}", r.path(),
                           bytes.error());
        co_await host_.send(bfs::new_error(r.id(), bytes.error(), -1));
      } else if (auto st = bfs::check_file_transfer_max_files(entries); !st) {
        bytes = std::vector<std::uint8_t>();
        co_await host_.send(bfs::new_error(r.id(), st.error(), -1));
      } else {
        co_await host_.send_encoded(std::move(*bytes));
      }
      break;
    }
    case jqb::FileAction::kCancel: {
      const auto id = a.cancel().id();
      send_fs(fsr::CancelWrite{id});
      send_fs(fsr::CancelRead{id, host_.conn_id()});
      auto& jobs = read_jobs_;
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const bfs::TransferJob& j) { return j.id == id; });
      if (it != jobs.end()) {
        const std::string status = bfs::transfer_job_status_json(*it, false, true, "");
        it->log_end("cancelled");
        jobs.erase(it);
        host_.send_to_cm(ipc::data::FileTransferLog{"transfer", status});
      }
      break;
    }
    case jqb::FileAction::kSendConfirm: {
      const auto& r = a.send_confirm();
      auto& jobs = read_jobs_;
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const bfs::TransferJob& j) { return j.id == r.id(); });
      if (it != jobs.end()) {
        it->confirm(r);
        schedule_pump();
      } else if (auto bytes = base::protos::encode_file_transfer_send_confirm_request(r)) {
        send_fs(fsr::SendConfirm{ipc::Bytes(bytes->begin(), bytes->end())});
      }
      break;
    }
    default:
      break;
  }
  co_return true;
}

Task<bool> FilesFeature::on_pump() {
  pump_posted_ = false;
  if (read_jobs_.empty()) co_return true;
  bool ok = true;
  auto send = [this, &ok](const jqb::Message& m) -> Task<vexo_common::Status> {
    co_await host_.send(m);
    if (host_.closed()) {
      ok = false;
      co_return vexo_common::Err("connection closed");
    }
    co_return vexo_common::Ok();
  };
  auto log = co_await bfs::handle_read_jobs(read_jobs_, send);
  if (!log) {
    NV_DEBUG(LOG_TARGET, "#{} read jobs stopped: {}", host_.conn_id(), log.error());
    co_return ok;
  }
  if (!log->empty()) host_.send_to_cm(ipc::data::FileTransferLog{"transfer", *log});
  schedule_pump();
  co_return true;
}

void FilesFeature::on_tick() {
  auto& log = remove_log_;
  if (log.empty() || host_.clock().now() - log.last_change < std::chrono::seconds(1)) return;
  for (auto& item : log.take()) host_.send_to_cm(std::move(item));
}

void FilesFeature::flush_removals() {
  auto& log = remove_log_;
  for (auto& item : log.take()) host_.send_to_cm(std::move(item));
}

Task<std::optional<bool>> FilesFeature::on_cm_data(const ipc::Data& data) {
  const std::optional<std::int32_t> job_conn = std::visit(
      [](const auto& d) -> std::optional<std::int32_t> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, ipc::data::ReadJobInitResult> || std::is_same_v<D, ipc::data::FileBlockFromCM> ||
                      std::is_same_v<D, ipc::data::FileReadDone> || std::is_same_v<D, ipc::data::FileReadError> ||
                      std::is_same_v<D, ipc::data::FileDigestFromCM> || std::is_same_v<D, ipc::data::AllFilesResult>) {
          return d.conn_id;
        } else {
          return std::nullopt;
        }
      },
      data);
  if (!job_conn) co_return std::nullopt;
  if (*job_conn != host_.conn_id()) co_return true;
  using namespace ipc::data;
  if (auto* r = std::get_if<ReadJobInitResult>(&data)) {
    NV_WARN(LOG_TARGET, "Received ReadJobInitResult for unknown or stale job id={}, ignoring", r->id);
  } else if (auto* b = std::get_if<FileBlockFromCM>(&data)) {
    NV_DEBUG(LOG_TARGET, "Dropping file block for cancelled/unknown job id={}, file_num={}", b->id, b->file_num);
  } else if (auto* d = std::get_if<FileReadDone>(&data)) {
    NV_DEBUG(LOG_TARGET, "Dropping FileReadDone for cancelled/unknown job id={}, file_num={}", d->id, d->file_num);
  } else if (auto* e = std::get_if<FileReadError>(&data)) {
    NV_DEBUG(LOG_TARGET, "Dropping FileReadError for cancelled/unknown job id={}, file_num={}", e->id, e->file_num);
  } else if (auto* g = std::get_if<FileDigestFromCM>(&data)) {
    NV_DEBUG(LOG_TARGET, "Dropping digest for cancelled/unknown job id={}, file_num={}", g->id, g->file_num);
  } else if (auto* all = std::get_if<AllFilesResult>(&data)) {
    if (auto* err = std::get_if<std::string>(&all->result)) {
      co_await host_.send(bfs::new_error(all->id, *err, -1));
    } else {
      const auto& bytes = std::get<ipc::Bytes>(all->result);
      auto dir = base::protos::decode_file_directory(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!dir) {
        co_await host_.send(bfs::new_error(all->id, "deserialize failed for " + all->path + ": " + dir.error(), -1));
      } else {
        jqb::Message m;
        *m.mutable_file_response()->mutable_dir() = std::move(*dir);
        co_await host_.send(m);
      }
    }
  }
  co_return true;
}


}  // namespace server::features
