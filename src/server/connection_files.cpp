#include "server/connection_files.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/fs/listing.h"
#include "base/fs/path_parts.h"
#include "base/protos/messages.h"
#include "common/http_request.h"
#include "server/connection.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/password_security.h"

namespace server::connection {

namespace bfs = base::fs;
namespace fsr = ipc::fs_request;
using vexo_common::Task;

std::string FileRenameLog::to_json() const {
  try {
    nlohmann::ordered_json j;
    j["connId"] = conn_id;
    j["path"] = path;
    j["newName"] = new_name;
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // a path that is not valid UTF-8
  }
}

jqb::Message one_way_file_transfer_refusal(std::int32_t id) {
  return bfs::new_error(id, "one-way-file-transfer-tip", 0);
}

std::optional<std::int32_t> one_way_refused_action_id(const jqb::FileAction& action) {
  switch (action.union_case()) {
    case jqb::FileAction::kSend: return action.send().id();
    case jqb::FileAction::kCreate: return action.create().id();
    case jqb::FileAction::kRemoveDir: return action.remove_dir().id();
    case jqb::FileAction::kRemoveFile: return action.remove_file().id();
    case jqb::FileAction::kRename: return action.rename().id();
    default: return std::nullopt;
  }
}

// ---- removal log ------------------------------------------------------------

bool is_direct_parent(std::string_view dir, std::string_view path) {
  auto parent = bfs::split_path(path);
  if (parent.empty() || parent.back().kind == bfs::PathPart::Kind::Root) return false;
  parent.pop_back();
  const auto d = bfs::split_path(dir);
  if (d.size() != parent.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i].kind != parent[i].kind || d[i].text != parent[i].text) return false;
  return true;
}

void FileRemoveLog::record_file(const jqb::FileRemoveFile& f, vexo_common::Instant now) {
  last_change = now;
  files.push_back(f);
}

void FileRemoveLog::record_dir(const jqb::FileRemoveDir& d, vexo_common::Instant now) {
  last_change = now;
  std::erase_if(files, [&](const jqb::FileRemoveFile& f) { return is_direct_parent(d.path(), f.path()); });
  std::erase_if(dirs, [&](const jqb::FileRemoveDir& e) { return is_direct_parent(d.path(), e.path()); });
  const bool covered =
      std::any_of(dirs.begin(), dirs.end(), [&](const jqb::FileRemoveDir& e) { return is_direct_parent(e.path(), d.path()); });
  if (!covered) dirs.push_back(d);
}

std::vector<ipc::data::FileTransferLog> FileRemoveLog::take() {
  std::vector<ipc::data::FileTransferLog> out;
  auto item = [&](std::int32_t id, const std::string& path, bool dir) {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["connId"] = conn_id;
    j["path"] = path;
    j["dir"] = dir;
    try {
      out.push_back({"remove", j.dump()});
    } catch (const nlohmann::json::exception&) {
      // a path that is not valid UTF-8 has no record
    }
  };
  for (const auto& f : std::exchange(files, {})) item(f.id(), f.path(), false);
  for (const auto& d : std::exchange(dirs, {})) item(d.id(), d.path(), true);
  return out;
}

// ---- audit ------------------------------------------------------------------

std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(
    const google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.name(), static_cast<std::int64_t>(e.size()));
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(const std::vector<jqb::FileEntry>& entries) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.name(), static_cast<std::int64_t>(e.size()));
  return out;
}

nlohmann::json file_audit_record(std::int32_t conn_id, const std::string& peer_id, const std::string& peer_name,
                                 const std::string& ip, std::uint8_t type, const std::string& path,
                                 std::vector<std::pair<std::string, std::int64_t>> files, nlohmann::json info) {
  namespace ps = vexo_common::password_security;
  const std::size_t num = files.size();
  const bool is_file = files.size() == 1 && files[0].first.empty();
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (files.size() > 10) files.resize(10);
  if (!info.is_object()) info = nlohmann::json::object();
  info["ip"] = ip;
  info["name"] = peer_name;
  info["num"] = num;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, size] : files) list.push_back(nlohmann::json::array({name, size}));
  info["files"] = list;
  nlohmann::json record = nlohmann::json::object();
  record["id"] = vexo_common::config::Config::get_id();
  record["uuid"] = ps::base64_encode(ps::get_machine_uid());
  record["peer_id"] = peer_id;
  record["conn_id"] = conn_id;
  record["type"] = type;
  record["path"] = path;
  record["is_file"] = is_file;
  record["info"] = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  record["nonce"] = uuid_v4();
  return record;
}

// ---- the connection's steps ---------------------------------------------------

struct ConnectionFilesAccess {
  static ConnFilesState& state(Connection& c) {
    if (!c.files_) {
      c.files_ = std::make_shared<ConnFilesState>();
      c.files_->remove_log.conn_id = c.id_;
      c.files_->remove_log.last_change = c.deps_.clock->now();
    }
    return *c.files_;
  }
  static bool file_session(const Connection& c) { return c.file_transfer_.has_value(); }
  static void send_fs(Connection& c, ipc::FS fs) { c.send_fs(std::move(fs)); }
  static void send_to_cm(Connection& c, ipc::Data d) { c.send_to_cm(std::move(d)); }
  static void set_transferred(Connection& c) { c.file_transferred_ = true; }
  static bool overwrite_detection(const Connection& c) {
    return vexo_common::version_to_number(c.login_request_.version()) >=
           vexo_common::version_to_number("1.1.10");
  }
  static void schedule_pump(Connection& c) {
    auto& st = state(c);
    if (st.pump_posted || st.read_jobs.empty()) return;
    st.pump_posted = c.inbox_->send(event::FileTimerTick{}) != vexo_common::SendResult::Closed;
  }
  static vexo_common::Instant now(const Connection& c) { return c.deps_.clock->now(); }
  static void post_audit(Connection& c, std::uint8_t type, const std::string& path,
                         std::vector<std::pair<std::string, std::int64_t>> files) {
    if (c.audit_file_url_.empty()) return;
    auto record = file_audit_record(c.id_, c.login_request_.my_id(), c.login_request_.my_name(), c.ip_, type, path,
                                    std::move(files), nlohmann::json::object());
    if (!c.executor_) return;
    auto poster = c.deps_.audit_poster;
    auto url = c.audit_file_url_;
    boost::asio::co_spawn(
        *c.executor_,
        [poster, url, record]() -> Task<void> {
          auto st = co_await poster(url, record);
          if (!st) log_ignored(st.error());
        },
        boost::asio::detached);
  }
};

namespace {

ConnFilesState& state(Connection& c) { return ConnectionFilesAccess::state(c); }

void post_file_audit(Connection& c, std::uint8_t type, const std::string& path,
                     std::vector<std::pair<std::string, std::int64_t>> files) {
  ConnectionFilesAccess::post_audit(c, type, path, std::move(files));
}

Task<void> start_read_job(Connection& c, const jqb::FileTransferSendRequest& req, bool detection) {
  auto job = bfs::TransferJob::new_read(req.id(), bfs::JobType::Generic, "", bfs::DataSource::file(req.path()),
                                        req.file_num(), req.include_hidden(), false, detection);
  if (!job) {
    co_await c.send(bfs::new_error(req.id(), job.error(), 0));
    co_return;
  }
  if (auto st = bfs::check_file_transfer_max_files(job->files.size()); !st) {
    co_await c.send(bfs::new_error(req.id(), st.error(), 0));
    co_return;
  }
  co_await c.send(bfs::new_dir(job->id, req.path(), job->files));
  job->conn_id = c.id();
  job->is_remote = true;
  auto audit = file_entries_for_audit(job->files);
  state(c).read_jobs.push_back(std::move(job).value());
  ConnectionFilesAccess::schedule_pump(c);
  post_file_audit(c, 0, req.path(), std::move(audit));
}

}  // namespace

Task<bool> ConnectionFiles::on_message(Connection& c, const jqb::Message& msg) {
  if (msg.has_file_response()) {
    const auto& r = msg.file_response();
    switch (r.union_case()) {
      case jqb::FileResponse::kBlock: {
        const auto& b = r.block();
        ConnectionFilesAccess::send_fs(
            c, fsr::WriteBlock{b.id(), b.file_num(), ipc::Bytes(b.data().begin(), b.data().end()), b.compressed()});
        break;
      }
      case jqb::FileResponse::kError:
        ConnectionFilesAccess::send_fs(c, fsr::WriteError{r.error().id(), r.error().file_num(), r.error().error()});
        break;
      case jqb::FileResponse::kDone:
        ConnectionFilesAccess::send_fs(c, fsr::WriteDone{r.done().id(), r.done().file_num()});
        break;
      case jqb::FileResponse::kDigest: {
        const auto& d = r.digest();
        ConnectionFilesAccess::send_fs(
            c, fsr::CheckDigest{d.id(), d.file_num(), d.file_size(), d.last_modified(), true, d.is_resume()});
        break;
      }
      default:
        break;
    }
    co_return true;
  }
  if (!msg.has_file_action() || !ConnectionFilesAccess::file_session(c)) co_return true;
  const auto& a = msg.file_action();
  if (vexo_common::config::get_buildin_option("one-way-file-transfer") == "Y") {
    if (auto id = one_way_refused_action_id(a)) {
      co_await c.send(one_way_file_transfer_refusal(*id));
      co_return true;
    }
  }
  const bool detection = ConnectionFilesAccess::overwrite_detection(c);
  switch (a.union_case()) {
    case jqb::FileAction::kReadDir:
      ConnectionFilesAccess::send_fs(c, fsr::ReadDir{a.read_dir().path(), a.read_dir().include_hidden()});
      break;
    case jqb::FileAction::kReadEmptyDirs:
      ConnectionFilesAccess::send_fs(c,
                                     fsr::ReadEmptyDirs{a.read_empty_dirs().path(), a.read_empty_dirs().include_hidden()});
      break;
    case jqb::FileAction::kSend:
      if (a.send().file_type() == jqb::FileTransferSendRequest::Printer) break;
      co_await start_read_job(c, a.send(), detection);
      ConnectionFilesAccess::set_transferred(c);
      break;
    case jqb::FileAction::kReceive: {
      const auto& r = a.receive();
      fsr::NewWrite nw{r.path(), r.id(), r.file_num(), {}, detection, r.total_size(), c.id()};
      // Each file travels with its modification time, which the finished
      // file gets.
      for (const auto& f : r.files()) nw.files.emplace_back(f.name(), f.modified_time());
      ConnectionFilesAccess::send_fs(c, std::move(nw));
      post_file_audit(c, 1, r.path(), file_entries_for_audit(r.files()));
      ConnectionFilesAccess::set_transferred(c);
      break;
    }
    case jqb::FileAction::kCreate: {
      ConnectionFilesAccess::send_fs(c, fsr::CreateDir{a.create().path(), a.create().id()});
      nlohmann::ordered_json j;
      j["id"] = a.create().id();
      j["connId"] = c.id();
      j["path"] = a.create().path();
      j["dir"] = true;
      try {
        ConnectionFilesAccess::send_to_cm(c, ipc::data::FileTransferLog{"create_dir", j.dump()});
      } catch (const nlohmann::json::exception&) {
      }
      break;
    }
    case jqb::FileAction::kRemoveDir:
      ConnectionFilesAccess::send_fs(
          c, fsr::RemoveDir{a.remove_dir().path(), a.remove_dir().id(), a.remove_dir().recursive()});
      state(c).remove_log.record_dir(a.remove_dir(), ConnectionFilesAccess::now(c));
      break;
    case jqb::FileAction::kRemoveFile:
      ConnectionFilesAccess::send_fs(
          c, fsr::RemoveFile{a.remove_file().path(), a.remove_file().id(), a.remove_file().file_num()});
      state(c).remove_log.record_file(a.remove_file(), ConnectionFilesAccess::now(c));
      break;
    case jqb::FileAction::kRename: {
      const auto& r = a.rename();
      ConnectionFilesAccess::send_fs(c, fsr::Rename{r.id(), r.path(), r.new_name()});
      ConnectionFilesAccess::send_to_cm(
          c, ipc::data::FileTransferLog{"rename", FileRenameLog{c.id(), r.path(), r.new_name()}.to_json()});
      break;
    }
    case jqb::FileAction::kAllFiles: {
      const auto& r = a.all_files();
      auto files = bfs::get_recursive_files(r.path(), r.include_hidden());
      if (!files) {
        NV_ERROR_THROTTLED(c.log_throttle(), LOG_TARGET, "Failed to get recursive files for {}: {}", r.path(),
                           files.error());
        co_await c.send(bfs::new_error(r.id(), files.error(), -1));
      } else if (auto st = bfs::check_file_transfer_max_files(files->size()); !st) {
        co_await c.send(bfs::new_error(r.id(), st.error(), -1));
      } else {
        co_await c.send(bfs::new_dir(r.id(), r.path(), *files));
      }
      break;
    }
    case jqb::FileAction::kCancel: {
      const auto id = a.cancel().id();
      ConnectionFilesAccess::send_fs(c, fsr::CancelWrite{id});
      ConnectionFilesAccess::send_fs(c, fsr::CancelRead{id, c.id()});
      auto& jobs = state(c).read_jobs;
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const bfs::TransferJob& j) { return j.id == id; });
      if (it != jobs.end()) {
        const std::string status = bfs::transfer_job_status_json(*it, false, true, "");
        jobs.erase(it);
        ConnectionFilesAccess::send_to_cm(c, ipc::data::FileTransferLog{"transfer", status});
      }
      break;
    }
    case jqb::FileAction::kSendConfirm: {
      const auto& r = a.send_confirm();
      auto& jobs = state(c).read_jobs;
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const bfs::TransferJob& j) { return j.id == r.id(); });
      if (it != jobs.end()) {
        it->confirm(r);
        ConnectionFilesAccess::schedule_pump(c);
      } else if (auto bytes = base::protos::encode_file_transfer_send_confirm_request(r)) {
        ConnectionFilesAccess::send_fs(c, fsr::SendConfirm{ipc::Bytes(bytes->begin(), bytes->end())});
      }
      break;
    }
    default:
      break;
  }
  co_return true;
}

Task<bool> ConnectionFiles::on_pump(Connection& c) {
  auto& st = state(c);
  st.pump_posted = false;
  if (st.read_jobs.empty()) co_return true;
  bool ok = true;
  auto send = [&c, &ok](const jqb::Message& m) -> Task<vexo_common::Status> {
    co_await c.send(m);
    if (c.closed()) {
      ok = false;
      co_return vexo_common::Err("connection closed");
    }
    co_return vexo_common::Ok();
  };
  auto log = co_await bfs::handle_read_jobs(st.read_jobs, send);
  if (!log) {
    NV_DEBUG(LOG_TARGET, "#{} read jobs stopped: {}", c.id(), log.error());
    co_return ok;
  }
  if (!log->empty()) ConnectionFilesAccess::send_to_cm(c, ipc::data::FileTransferLog{"transfer", *log});
  ConnectionFilesAccess::schedule_pump(c);
  co_return true;
}

void ConnectionFiles::on_second(Connection& c) {
  auto& log = state(c).remove_log;
  if (log.empty() || ConnectionFilesAccess::now(c) - log.last_change < std::chrono::seconds(1)) return;
  for (auto& item : log.take()) ConnectionFilesAccess::send_to_cm(c, std::move(item));
}

void ConnectionFiles::on_teardown(Connection& c) {
  auto& log = state(c).remove_log;
  for (auto& item : log.take()) ConnectionFilesAccess::send_to_cm(c, std::move(item));
}

Task<void> ConnectionFiles::on_cm_data(Connection& c, const ipc::Data& data) {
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
      co_await c.send(bfs::new_error(all->id, *err, -1));
    } else {
      const auto& bytes = std::get<ipc::Bytes>(all->result);
      auto dir = base::protos::decode_file_directory(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!dir) {
        co_await c.send(bfs::new_error(all->id, "deserialize failed for " + all->path + ": " + dir.error(), -1));
      } else {
        jqb::Message m;
        *m.mutable_file_response()->mutable_dir() = std::move(*dir);
        co_await c.send(m);
      }
    }
  }
}

// ---- audit delivery -----------------------------------------------------------------------------

namespace {

// "12.403s", "3s"; below a second in ms, µs or ns.
std::string elapsed_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  const struct {
    std::uint64_t unit;
    const char* name;
    int digits;
  } units[] = {{1000000000, "s", 9}, {1000000, "ms", 6}, {1000, "\xc2\xb5s", 3}, {1, "ns", 0}};
  for (const auto& u : units) {
    if (ns < u.unit && u.unit != 1) continue;
    std::string out = std::to_string(ns / u.unit);
    if (const auto frac = ns % u.unit; frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(u.digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + u.name;
  }
  return "0ns";
}

std::string first_chars(const std::string& s, std::size_t n = 128) {
  // Whole UTF-8 characters.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string trim_ws(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

vexo_common::Result<std::pair<int, std::string>> audit_http_post(const std::string& url, const std::string& body) {
  auto answer = common::post_request_with_status_sync(url, body, "");
  if (!answer) return answer.err();
  return std::make_pair(static_cast<int>(answer->status), std::move(answer->body));
}

vexo_common::Status post_audit(const nlohmann::json& record, const std::string& url, vexo_common::Clock& clock,
                               const AuditHttpPost& post) {
  constexpr int kAttempts = 3;
  const std::string body = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto start = clock.now();
  auto elapsed = [&] {
    const auto now = clock.now();
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds(0);
  };
  for (int attempt = 1;; ++attempt) {
    std::string message;
    bool retryable = true;
    auto r = post(url, body);
    if (!r) {
      message = r.error();
    } else if (r->first < 200 || r->first > 299) {
      const int status = r->first;
      message = "status " + std::to_string(status) + ": " + first_chars(r->second);
      retryable = status >= 500 || status == 408 || status == 429;
    } else if (trim_ws(r->second).empty()) {
      return vexo_common::Ok();
    } else {
      const auto j = nlohmann::json::parse(r->second, nullptr, false);
      if (j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) {
        message = "server error: " + first_chars(j["error"].get<std::string>());
      } else {
        message = "unexpected response body: " + first_chars(r->second);
      }
    }
    if (retryable && attempt <= 2 && elapsed() < std::chrono::seconds(120)) {
      NV_WARN(LOG_TARGET, "Audit post failed (attempt {}/{}): {}", attempt, kAttempts, message);
      clock.sleep_for(attempt == 1 ? std::chrono::seconds(10) : std::chrono::seconds(30));
      if (elapsed() >= std::chrono::seconds(120)) {
        NV_ERROR(LOG_TARGET, "Audit post dropped (attempt {}/{}, deadline passed during backoff): {}", attempt,
                 kAttempts, message);
        return vexo_common::Err(message);
      }
      continue;
    }
    NV_ERROR(LOG_TARGET, "Audit post dropped (attempt {}/{}, {} elapsed): {}", attempt, kAttempts,
             elapsed_text(elapsed()), message);
    return vexo_common::Err(message);
  }
}

vexo_common::Task<vexo_common::Status> http_audit_poster(std::string url, nlohmann::json body) {
  // libcurl blocks, and a record may wait out its back-off: the connection's
  // task only waits for the answer.
  auto done = std::make_shared<vexo_common::Channel<vexo_common::Status>>();
  std::thread([done, url = std::move(url), body = std::move(body)] {
    done->send(post_audit(body, url, *vexo_common::system_clock(), audit_http_post));
  }).detach();
  auto st = co_await done->receive();
  co_return st ? std::move(*st) : vexo_common::Status(vexo_common::Err("the audit post ended without an answer"));
}

}  // namespace server::connection
