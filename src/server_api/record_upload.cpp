#include "server_api/record_upload.h"

#include <sodium.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/server_address.h"
#include "server_api/replies.h"
#include "vexo_common/thread.h"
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

std::array<unsigned char, 16> digest_of(std::string_view bytes) {
  std::array<unsigned char, 16> d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  return d;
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
  sent_.clear();
  running_ = true;
  last_send_ = clock_->now();
  return send_record_request({{"type", "new"}, {"file", name_}}, {});
}

Status RecordUploader::on(const FrameWritten&) { return upload_new_part(false); }

Status RecordUploader::on(const FileFinished&) {
  if (auto st = upload_new_part(true); !st) return st;
  if (auto st = resend_rewritten(); !st) return st;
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
  // Bytes past `length` go again with the next part, which starts there:
  // only those before it are the server's for good.
  const std::string_view kept(body.data(), std::min<std::uint64_t>(body.size(), length - uploaded_));
  std::vector<SentPiece> pieces;
  for (std::size_t at = 0; at < kept.size(); at += kPieceBytes) {
    const auto piece = kept.substr(at, kPieceBytes);
    pieces.push_back({uploaded_ + at, piece.size(), digest_of(piece)});
  }
  if (auto st = send_part(uploaded_, std::move(body)); !st) return st;
  sent_.insert(sent_.end(), pieces.begin(), pieces.end());
  uploaded_ = length;
  last_send_ = clock_->now();
  return Ok();
}

Status RecordUploader::resend_rewritten() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Err(io_error(path_));
  std::string piece;
  for (const auto& p : sent_) {
    piece.resize(p.length);
    in.clear();
    in.seekg(static_cast<std::streamoff>(p.offset));
    in.read(piece.data(), static_cast<std::streamsize>(p.length));
    if (in.bad()) return Err(io_error(path_));
    piece.resize(static_cast<std::size_t>(in.gcount()));
    if (piece.size() == p.length && digest_of(piece) == p.digest) continue;
    if (auto st = send_part(p.offset, piece); !st) return st;
  }
  return Ok();
}

Status RecordUploader::send_part(std::uint64_t offset, std::string body) {
  const std::string length = std::to_string(body.size());
  return send_record_request(
      {{"type", "part"}, {"file", name_}, {"offset", std::to_string(offset)}, {"length", length}}, std::move(body));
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
  if (auto why = replies::record_reply_error(got.response->status, got.response->body)) return Err(std::move(*why));
  return Ok();
}

RecordingEvent recording_event(const scrap::record::RecordingNotice& notice) {
  using Kind = scrap::record::RecordingNotice::Kind;
  switch (notice.kind) {
    case Kind::FileOpened: return FileCreated{notice.path};
    case Kind::FramesWritten: return FrameWritten{};
    case Kind::FileCompleted: return FileFinished{};
    case Kind::FileRemoved: return FileDiscarded{};
  }
  return FrameWritten{};
}

void recording_upload_thread(std::shared_ptr<scrap::record::NoticeChannel> notices,
                             std::shared_ptr<vexo_common::Clock> clock) {
  RecordUploader uploader(
      common::get_api_server(cfg::Config::get_option("api-server"), cfg::Config::get_option("custom-rendezvous-server")),
      std::move(clock));
  while (auto n = notices->receive_blocking()) uploader.handle(recording_event(*n));
  NV_TRACE(LOG_TARGET, "upload thread stop: {}", "the recorder is gone");
}

std::shared_ptr<scrap::record::NoticeChannel> start_recording_upload(std::shared_ptr<vexo_common::Clock> clock) {
  auto channel = std::make_shared<scrap::record::NoticeChannel>();
  auto thread = std::make_shared<vexo_common::Thread>(
      "record-upload", [channel, clock = std::move(clock)] { recording_upload_thread(channel, clock); });
  // The sending end: when its last copy goes it closes the channel, which
  // ends the thread once the uploads queued are through (the thread keeps its
  // own reference to the channel itself). The recorder does not wait for
  // them: the kit joins the thread when it has ended.
  return std::shared_ptr<scrap::record::NoticeChannel>(channel.get(), [channel, thread](scrap::record::NoticeChannel* c) {
    c->close();
    vexo_common::retire(std::move(*thread));
  });
}

}  // namespace server_api::record_upload
