#include "server_api/record_upload.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/server_address.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace server_api::record_upload {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;

vexo_common::Locked<bool>& RECORDING_UPLOAD_ENABLED() {
  static vexo_common::Locked<bool> v(false);
  return v;
}

namespace {

std::string form_encode(const std::string& s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// The last plain component of a path ("rec" for "/var/rec/"); none for a root, "..", or nothing.
std::optional<std::string> file_name(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  const std::string name = p.filename().string();
  if (name.empty() || name == ".." || name == "." || name == "/") return std::nullopt;
  return name;
}

std::string io_error(const std::filesystem::path& p) {
  std::error_code ec(errno, std::generic_category());
  return ec.message() + ": " + p.string();
}

}  // namespace

RecordUploader::RecordUploader(std::string api, std::shared_ptr<vexo_common::Clock> clock)
    : api_(std::move(api)),
      clock_(std::move(clock)),
      client_(http_client::create_http_client_with_url(api_ + "/api/login-options")),
      last_send_(clock_->now()) {}

void RecordUploader::handle(const RecordingEvent& e) {
  const bool created = std::holds_alternative<FileCreated>(e);
  if (!created && !running_) return;
  Status st = std::visit([this](const auto& ev) { return on(ev); }, e);
  if (!st) {
    running_ = false;
    NV_ERROR(LOG_TARGET, "upload stop: {}", st.err().text);
  }
}

Status RecordUploader::on(const FileCreated& e) {
  auto name = file_name(e.path);
  if (!name) return Err("can't parse filepath:" + e.path);
  if (!vexo_common::password_security::is_valid_utf8(*name))
    return Err("can't parse filename:" +
               nlohmann::json(*name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  name_ = *name;
  path_ = e.path;
  uploaded_ = 0;
  running_ = true;
  last_send_ = clock_->now();
  return send_record_request({{"type", "new"}, {"file", name_}}, {});
}

Status RecordUploader::on(const FrameWritten&) { return upload_new_part(false); }

Status RecordUploader::on(const FileFinished&) {
  if (auto st = upload_new_part(true); !st) return st;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Err(io_error(path_));
  std::string head(kTailBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (auto st = send_record_request(
          {{"type", "tail"}, {"file", name_}, {"offset", "0"}, {"length", std::to_string(head.size())}}, head);
      !st)
    return st;
  NV_INFO(LOG_TARGET, "upload success, file: {}", name_);
  return Ok();
}

Status RecordUploader::on(const FileDiscarded&) { return send_record_request({{"type", "remove"}, {"file", name_}}, {}); }

Status RecordUploader::upload_new_part(bool flush) {
  const auto now = clock_->now();
  if (!flush && (now < last_send_ || now - last_send_ < std::chrono::seconds(1))) return Ok();
  std::error_code ec;
  const auto length = std::filesystem::file_size(path_, ec);
  if (ec) return Err(ec.message() + ": " + path_);
  if (length <= uploaded_ || (!flush && length - uploaded_ < kPartBytes)) return Ok();
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Err(io_error(path_));
  in.seekg(static_cast<std::streamoff>(uploaded_));
  if (!in) return Err(io_error(path_));
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(io_error(path_));
  const std::string sent = std::to_string(body.size());
  if (auto st = send_record_request(
          {{"type", "part"}, {"file", name_}, {"offset", std::to_string(uploaded_)}, {"length", sent}}, std::move(body));
      !st)
    return st;
  uploaded_ = length;
  last_send_ = clock_->now();
  return Ok();
}

Status RecordUploader::send_record_request(std::vector<std::pair<std::string, std::string>> query, std::string body) {
  std::string url = api_ + "/api/record";
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep + form_encode(k) + "=" + form_encode(v);
    sep = '&';
  }
  const auto got = client_.send("POST", url, {{"Content-Type", "application/octet-stream"}}, std::move(body));
  if (!got.response) return Err(got.error);
  const auto j = nlohmann::json::parse(got.response->body, nullptr, false);
  if (j.is_object() && j.contains("error")) return Err(j["error"].dump());
  // A refusal without a reason would leave a hole in the server's copy.
  if (got.response->status < 200 || got.response->status > 299)
    return Err("HTTP status " + std::to_string(got.response->status));
  return Ok();
}

void recording_upload_thread(std::shared_ptr<RecordingEvents> events, std::shared_ptr<vexo_common::Clock> clock) {
  RecordUploader uploader(
      common::get_api_server(cfg::Config::get_option("api-server"), cfg::Config::get_option("custom-rendezvous-server")),
      std::move(clock));
  while (auto e = events->receive_blocking()) uploader.handle(*e);
  NV_TRACE(LOG_TARGET, "upload thread stop: {}", "the recorder is gone");
}

std::shared_ptr<RecordingEvents> start_recording_upload(std::shared_ptr<vexo_common::Clock> clock) {
  auto events = std::make_shared<RecordingEvents>();
  std::thread([events, clock = std::move(clock)] { recording_upload_thread(events, clock); }).detach();
  return events;
}

}  // namespace server_api::record_upload
