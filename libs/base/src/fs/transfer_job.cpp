#include "base/fs/transfer_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs/listing.h"
#include "base/fs/names.h"
#include "base/fs/path_parts.h"
#include "vexo_common/compress.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace base::fs {

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;
namespace stdfs = std::filesystem;
using Conf = DownloadConfirmation::State;

namespace {

Err os_err(int e = errno) { return Err(vexo_common::ErrorKind::Other, std::strerror(e), e); }

std::string lossy(const std::string& s) { return vexo_common::password_security::utf8_lossy(s); }

bool valid_utf8(const std::string& s) { return vexo_common::password_security::is_valid_utf8(s); }

// Existence following links: true, false for a missing entry, or the error.
vexo_common::Result<bool> path_exists(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return os_err();
}

bool exists_quiet(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

stdfs::path with_suffix(const stdfs::path& p, const char* suffix) { return stdfs::path(p.string() + suffix); }

// Sets the modification time to whole seconds, keeping the access time.
Status set_mtime(const stdfs::path& p, std::uint64_t secs) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return os_err();
  return Ok();
}

Status create_dirs(const stdfs::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Err(vexo_common::ErrorKind::Other, ec.message(), ec.value());
  return Ok();
}

bool skip_compression(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 2 && ext.size() != 3) return false;
  for (auto& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  static const char* const kSkip[] = {"xz", "gz", "7z", "zip", "bz2", "jpg", "png", "rar", "tgz"};
  return std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return ext == s; });
}

std::string dump(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

// ---- data source and stream -------------------------------------------------

std::string DataSource::text() const { return is_file() ? "File: " + lossy(path()) : "Bytes"; }
std::string DataSource::to_path_text() const { return is_file() ? lossy(path()) : std::string(); }

DataStream DataStream::file(int fd) {
  DataStream s;
  s.fd_ = fd;
  return s;
}

DataStream DataStream::memory(Bytes data, std::size_t pos) {
  DataStream s;
  s.mem_ = true;
  s.data_ = std::move(data);
  s.pos_ = pos;
  return s;
}

DataStream::DataStream(DataStream&& o) noexcept { *this = std::move(o); }

DataStream& DataStream::operator=(DataStream&& o) noexcept {
  if (this == &o) return *this;
  close();
  fd_ = std::exchange(o.fd_, -1);
  mem_ = std::exchange(o.mem_, false);
  data_ = std::move(o.data_);
  pos_ = std::exchange(o.pos_, 0);
  layout_known_ = std::exchange(o.layout_known_, false);
  sparse_ = std::exchange(o.sparse_, false);
  at_ = std::exchange(o.at_, 0);
  data_end_ = std::exchange(o.data_end_, 0);
  write_end_ = std::exchange(o.write_end_, WriteEnd::Unknown);
  wpos_ = std::exchange(o.wpos_, 0);
  return *this;
}

DataStream::~DataStream() { close(); }

void DataStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  mem_ = false;
  data_.clear();
  pos_ = 0;
  layout_known_ = sparse_ = false;
  at_ = data_end_ = 0;
  write_end_ = WriteEnd::Unknown;
  wpos_ = 0;
}

vexo_common::Result<std::size_t> DataStream::read(std::uint8_t* out, std::size_t n) {
  if (mem_) {
    const std::size_t k = pos_ >= data_.size() ? 0 : std::min(n, data_.size() - pos_);
    // An empty buffer has no storage: memcpy may not be handed its null.
    if (k > 0) std::memcpy(out, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  if (!layout_known_) {
    layout_known_ = true;
    struct stat st {};
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    // Fewer blocks than the size needs: the file has holes.
    if (at >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size)) {
      sparse_ = true;
      at_ = data_end_ = static_cast<std::uint64_t>(at);
    }
  }
  return sparse_ ? read_sparse(out, n) : read_fd(out, n);
}

vexo_common::Result<std::size_t> DataStream::read_fd(std::uint8_t* out, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, out, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return os_err();
  }
}

vexo_common::Result<std::size_t> DataStream::read_sparse(std::uint8_t* out, std::size_t n) {
  if (at_ >= data_end_) {
    const off_t data = ::lseek(fd_, static_cast<off_t>(at_), SEEK_DATA);
    std::uint64_t hole_end = 0;
    if (data >= 0) {
      hole_end = static_cast<std::uint64_t>(data);
    } else if (errno == ENXIO) {
      // No data after here: the rest up to the end is a hole.
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return os_err();
      hole_end = std::max<std::uint64_t>(at_, static_cast<std::uint64_t>(st.st_size));
    } else {
      // The file system cannot tell: read it all as it comes.
      sparse_ = false;
      if (::lseek(fd_, static_cast<off_t>(at_), SEEK_SET) < 0) return os_err();
      return read_fd(out, n);
    }
    if (hole_end > at_) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, hole_end - at_));
      std::memset(out, 0, k);
      at_ += k;
      return k;
    }
    if (data < 0) return std::size_t{0};  // at the end
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return os_err();
    data_end_ = static_cast<std::uint64_t>(hole);
    if (::lseek(fd_, data, SEEK_SET) < 0) return os_err();
  }
  auto r = read_fd(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, data_end_ - at_)));
  if (!r) return r;
  // The file ended early (it was cut short while being sent): so does the stream.
  if (*r == 0) data_end_ = at_;
  at_ += *r;
  return r;
}

Status DataStream::write_all(const std::uint8_t* data, std::size_t n) {
  if (mem_) {
    if (pos_ > data_.size()) data_.resize(pos_, 0);
    const std::size_t overlap = std::min(n, data_.size() - pos_);
    if (overlap > 0) std::memcpy(data_.data() + pos_, data, overlap);
    data_.insert(data_.end(), data + overlap, data + n);
    pos_ += n;
    return Ok();
  }
  if (n > 0 && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0) {
    if (write_end_ == WriteEnd::Unknown) {
      struct stat st {};
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      const bool at_end = at >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && at >= st.st_size;
      write_end_ = at_end ? WriteEnd::AtEnd : WriteEnd::Inside;
      wpos_ = at_end ? static_cast<std::uint64_t>(at) : 0;
    }
    if (write_end_ == WriteEnd::AtEnd) {
      const auto end = static_cast<off_t>(wpos_ + n);
      if (::ftruncate(fd_, end) == 0 && ::lseek(fd_, end, SEEK_SET) == end) {
        wpos_ += n;
        return Ok();
      }
      // The file system cannot grow a file this way: the zeros are written.
      if (::lseek(fd_, static_cast<off_t>(wpos_), SEEK_SET) < 0) return os_err();
      write_end_ = WriteEnd::Inside;
    }
  }
  std::size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(fd_, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (w == 0) return Err(vexo_common::ErrorKind::Other, "failed to write whole buffer");
    off += static_cast<std::size_t>(w);
  }
  if (write_end_ == WriteEnd::AtEnd) wpos_ += n;
  return Ok();
}

Status write_data_stream(DataStream& stream, const std::uint8_t* data, std::size_t n) {
  if (!stream.is_open()) return Err("data stream is None");
  return stream.write_all(data, n);
}

// ---- digest -------------------------------------------------------------

std::string FileDigest::to_json_size_first() const {
  return "{\"size\":" + std::to_string(size) + ",\"modified\":" + std::to_string(modified) + "}";
}

std::string FileDigest::to_json_sorted() const {
  return "{\"modified\":" + std::to_string(modified) + ",\"size\":" + std::to_string(size) + "}";
}

std::optional<FileDigest> FileDigest::parse(std::string_view text) {
  // Repeated keys must be refused, which a parsed object no longer shows:
  // the SAX-style callback sees every key as it comes.
  int size_seen = 0, modified_seen = 0;
  nlohmann::json::parser_callback_t cb = [&](int d, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && d == 1) {
      const auto k = parsed.get<std::string>();
      if (k == "size") ++size_seen;
      if (k == "modified") ++modified_seen;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  auto as_u64 = [](const nlohmann::json& v) -> std::optional<std::uint64_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::nullopt;
  };
  if (j.is_object()) {
    if (size_seen != 1 || modified_seen != 1) return std::nullopt;
    auto s = as_u64(j["size"]);
    auto m = as_u64(j["modified"]);
    if (!s || !m) return std::nullopt;
    return FileDigest{*s, *m};
  }
  if (j.is_array() && j.size() == 2) {
    auto s = as_u64(j[0]);
    auto m = as_u64(j[1]);
    if (!s || !m) return std::nullopt;
    return FileDigest{*s, *m};
  }
  return std::nullopt;
}

// ---- the record -------------------------------------------------------------

vexo_common::Result<TransferJob> TransferJob::new_read(std::int32_t id, JobType type, std::string remote,
                                                        DataSource source, std::int32_t file_num, bool show_hidden,
                                                        bool is_remote, bool enable_overwrite_detection) {
  NV_INFO(LOG_TARGET, "new read {}", source.text());
  TransferJob job;
  if (source.is_file()) {
    if (!valid_utf8(source.path())) return Err("Invalid path");
    auto files = get_recursive_files(source.path(), show_hidden);
    if (!files) return files.err();
    job.files = std::move(files).value();
    for (const auto& f : job.files) job.total_size += f.size();
  } else {
    job.total_size = std::get<DataSource::Buffer>(source.value).data.size();
  }
  job.id = id;
  job.type = type;
  job.remote = std::move(remote);
  job.data_source = std::move(source);
  job.file_num = file_num;
  job.show_hidden = show_hidden;
  job.is_remote = is_remote;
  job.enable_overwrite_detection = enable_overwrite_detection;
  return job;
}

TransferJob TransferJob::new_write(std::int32_t id, JobType type, std::string remote, DataSource source,
                                   std::int32_t file_num, bool show_hidden, bool is_remote,
                                   bool enable_overwrite_detection) {
  NV_INFO(LOG_TARGET, "new write {}", source.text());
  TransferJob job;
  job.id = id;
  job.type = type;
  job.remote = std::move(remote);
  job.data_source = std::move(source);
  job.file_num = file_num;
  job.show_hidden = show_hidden;
  job.is_remote = is_remote;
  job.enable_overwrite_detection = enable_overwrite_detection;
  job.download_confirmation.state = (type == JobType::Generic && is_remote) ? Conf::Pending : Conf::Untracked;
  return job;
}

std::optional<stdfs::path> TransferJob::file_path(const std::string& base, const std::string& name) const {
  if (type == JobType::Printer) return join_file_path(base, name);
  auto r = checked_download() ? resolve_download_path(base, name) : safe_join(base, name);
  if (!r) {
    NV_ERROR(LOG_TARGET, "Invalid file name in transfer job {}: {}", id, r.error());
    return std::nullopt;
  }
  return std::move(r).value();
}

vexo_common::Result<stdfs::path> TransferJob::download_path(std::int32_t n) const {
  if (!has_file(n)) return Err("Wrong file number");
  if (!data_source.is_file()) return Err("download destination is not a file path");
  return resolve_download_path(data_source.path(), files[static_cast<std::size_t>(n)].name());
}

void TransferJob::set_file_confirmed(bool confirmed) {
  NV_DEBUG(LOG_TARGET, "id: {}, file_confirmed: {}", id, confirmed);
  if (confirmed && !file_confirmed) ++files_confirmed;
  file_confirmed = confirmed;
  file_skipped = false;
}

void TransferJob::log_end(std::string_view how) const {
  NV_INFO(LOG_TARGET, "id: {}, job {}: {} files, {} confirmed, {} skipped, {} of {} bytes", id, how.substr(0, 200),
          files.size(), files_confirmed, files_skipped, finished_size, total_size);
}

std::optional<std::string> TransferJob::skipped_error() const {
  if (file_skipped && files.size() == 1) return std::string("skipped");
  return std::nullopt;
}

nlohmann::json TransferJob::to_json() const {
  nlohmann::json j = nlohmann::json::object();  // std::map underneath: keys sorted
  j["id"] = id;
  j["type"] = type == JobType::Generic ? "Generic" : "Printer";
  j["remote"] = remote;
  j["dataSource"] = data_source.is_file() && valid_utf8(data_source.path()) ? data_source.path() : std::string();
  j["showHidden"] = show_hidden;
  j["isRemote"] = is_remote;
  j["isLastJob"] = is_last_job;
  j["isResume"] = is_resume;
  j["fileNum"] = file_num;
  j["connId"] = conn_id;
  j["totalSize"] = total_size;
  j["finishedSize"] = finished_size;
  j["transferred"] = transferred;
  j["enableOverwriteDetection"] = enable_overwrite_detection;
  j["fileConfirmed"] = file_confirmed;
  j["fileSkipped"] = file_skipped;
  j["fileIsWaiting"] = file_is_waiting;
  j["defaultOverwriteStrategy"] =
      default_overwrite_strategy ? nlohmann::json(*default_overwrite_strategy) : nlohmann::json(nullptr);
  return j;
}

std::string transfer_jobs_to_json(const std::vector<TransferJob>& jobs) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& j : jobs) arr.push_back(j.to_json());
  return dump(arr);
}

std::string transfer_job_status_json(const TransferJob& job, bool done, bool cancel, const std::string& error) {
  nlohmann::json j = job.to_json();
  j["done"] = done;
  j["cancel"] = cancel;
  j["error"] = error;
  return dump(j);
}

// ---- file list and small operations -----------------------------------------

Status TransferJob::set_files(std::vector<jqb::FileEntry> new_files) {
  if (checked_download() && !files.empty()) return Err("cannot replace an accepted download file list");
  const bool single = new_files.size() == 1 && new_files[0].name().empty();
  if (!single) {
    for (const auto& f : new_files) {
      if (f.name().empty()) return Err("empty file name in multi-file transfer");
      if (auto st = validate_file_name(f.name()); !st) return st;
      if (auto st = validate_entry_name(f.name()); !st) return st;
    }
  }
  if (data_source.is_file())
    for (const auto& f : new_files)
      if (auto st = validate_path_components(data_source.path(), f.name()); !st) return st;
  total_size = 0;
  for (const auto& f : new_files) total_size += f.size();
  files = std::move(new_files);
  return Ok();
}

void TransferJob::set_finished_size_on_resume() {
  if (!is_resume || file_num <= 0) return;
  const std::size_t k = std::min(static_cast<std::size_t>(file_num), files.size());
  finished_size = 0;
  for (std::size_t i = 0; i < k; ++i) finished_size += files[i].size();
}

stdfs::path join_file_path(const stdfs::path& base, const std::string& name) {
  if (name.empty()) return base;
  return base / name;
}

void normalize_entry_names(google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries) {
  for (auto& e : entries) std::replace(e.mutable_name()->begin(), e.mutable_name()->end(), '\\', '/');
}

void normalize_entry_names(std::vector<jqb::FileEntry>& entries) {
  for (auto& e : entries) std::replace(e.mutable_name()->begin(), e.mutable_name()->end(), '\\', '/');
}

namespace {
Status check_arg(const std::string& v, const char* label) {
  if (v.empty()) return Err(std::string(label) + " cannot be empty");
  if (v.find('\0') != std::string::npos) return Err(std::string(label) + " contains null bytes");
  return Ok();
}
}  // namespace

Status create_dir(const std::string& path) {
  if (auto st = check_arg(path, "directory path"); !st) return st;
  return create_dirs(path);
}

Status remove_file(const std::string& path) {
  if (auto st = check_arg(path, "file path"); !st) return st;
  if (::unlink(path.c_str()) != 0) return os_err();
  return Ok();
}

Status rename_file(const std::string& path, const std::string& new_name) {
  if (auto st = check_arg(path, "path"); !st) return st;
  if (new_name.empty()) return Err("new file name cannot be empty");
  if (auto st = validate_file_name(new_name); !st) return st;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(path + " not exists");
  auto parts = split_path(path);
  if (parts.empty() || parts.back().kind == PathPart::Kind::Root) return Err("Parent directoy of " + path + " not exists");
  auto parent = parent_of(path);
  if (!parent) return Err("Parent directoy of " + path + " not exists");
  const stdfs::path target = join_file_path(*parent, new_name);
  if (::rename(path.c_str(), target.c_str()) != 0) return os_err();
  return Ok();
}

// ---- sending side -----------------------------------------------------------

vexo_common::Result<bool> TransferJob::open_current_file() {
  if (!data_source.is_file()) {
    if (!data_stream.is_open()) {
      auto& buf = std::get<DataSource::Buffer>(data_source.value);
      data_stream = DataStream::memory(std::move(buf.data), buf.pos);
      buf = DataSource::Buffer{};
    }
    return false;
  }
  if (!has_file(file_num)) {
    data_stream.close();
    return true;
  }
  if (data_stream.is_open()) return false;
  const stdfs::path p = join_file_path(data_source.path(), files[static_cast<std::size_t>(file_num)].name());
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  file_confirmed = false;
  file_is_waiting = false;
  if (fd < 0) {
    auto e = os_err();
    ++file_num;
    return e;
  }
  data_stream = DataStream::file(fd);
  return false;
}

vexo_common::Result<FileDigest> TransferJob::current_file_digest() {
  if (!data_stream.is_open()) return Err("file is None");
  if (data_stream.is_memory()) return Err("No digest for buf stream");
  struct stat st {};
  if (::fstat(data_stream.fd(), &st) != 0) return os_err();
  if (st.st_mtim.tv_sec < 0) return Err("modification time is before the epoch");
  return FileDigest{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
}

vexo_common::Result<std::optional<jqb::FileTransferBlock>> TransferJob::read_block() {
  if (pending_read_error) {
    std::string e = std::move(*pending_read_error);
    pending_read_error.reset();
    return Err(e);
  }
  if (type == JobType::Generic && enable_overwrite_detection && !file_confirmed) return std::nullopt;
  const std::int32_t block_file = file_num;
  std::string name;
  if (data_source.is_file()) {
    if (!has_file(file_num)) {
      data_stream.close();
      return std::nullopt;
    }
    if (files.size() == 1 && files[0].name().empty()) {
      name = final_name(data_source.path()).value_or(std::string());
    } else {
      name = files[static_cast<std::size_t>(file_num)].name();
    }
  }
  // The data is read straight into the message's own buffer: no zeroed
  // scratch block and no copy for a block that stays uncompressed.
  jqb::FileTransferBlock block;
  block.set_id(id);
  block.set_file_num(block_file);
  block.set_blk_id(0);
  std::string& buf = *block.mutable_data();
  buf.resize(kBlockSize);
  auto* data = reinterpret_cast<std::uint8_t*>(buf.data());
  std::size_t filled = 0;
  for (;;) {
    if (!data_stream.is_open()) return Err("data stream is None");
    auto n = data_stream.read(data + filled, kBlockSize - filled);
    if (!n) {
      ++file_num;
      data_stream.close();
      file_confirmed = false;
      file_is_waiting = false;
      return n.err();
    }
    filled += *n;
    if (*n == 0 || filled == kBlockSize) break;
  }
  buf.resize(filled);
  if (filled == 0) {
    data_stream.close();
    if (!data_source.is_file()) return std::nullopt;
    ++file_num;
    file_confirmed = false;
    file_is_waiting = false;
    return block;
  }
  finished_size += filled;
  bool compressed = false;
  if (data_source.is_file() && !skip_compression(name)) {
    auto z = vexo_common::compress::compress(std::span<const std::uint8_t>(data, filled));
    // An empty result is a failed compression, never a smaller form.
    if (!z.empty() && z.size() < filled) {
      buf.assign(reinterpret_cast<const char*>(z.data()), z.size());
      compressed = true;
    }
  }
  block.set_compressed(compressed);
  transferred += block.data().size();
  return block;
}

void TransferJob::confirm(const jqb::FileTransferSendConfirmRequest& req) {
  using R = jqb::FileTransferSendConfirmRequest;
  if (checked_download()) {
    if (req.id() == id) {
      if (!has_file(req.file_num()) || req.union_case() == R::UNION_NOT_SET) {
        download_confirmation = {Conf::Pending, 0, 0};
      } else if (req.union_case() == R::kOffsetBlk) {
        download_confirmation = {Conf::Confirmed, req.file_num(), req.offset_blk()};
      } else if (req.skip()) {
        download_confirmation = {Conf::Pending, 0, 0};
      } else {
        download_confirmation = {Conf::Confirmed, req.file_num(), 0};
      }
    }
    if (req.union_case() == R::kOffsetBlk && req.offset_blk() != 0) return;
  }
  if (req.file_num() != file_num) {
    NV_DEBUG(LOG_TARGET, "file num truncated, ignoring");
    return;
  }
  if (req.union_case() == R::UNION_NOT_SET) return;
  if (req.union_case() == R::kSkip) {
    if (req.skip()) {
      NV_DEBUG(LOG_TARGET, "skip file {} in job {}", file_num, id);
      data_stream.close();
      NV_DEBUG(LOG_TARGET, "id: {}, file_confirmed: {}", id, false);
      ++files_skipped;
      file_confirmed = false;
      ++file_num;
      file_skipped = true;
      file_is_waiting = false;
    } else {
      set_file_confirmed(true);
    }
    return;
  }
  const std::uint32_t v = req.offset_blk();
  set_file_confirmed(true);
  if (v == 0) return;
  if (!has_file(file_num) || !data_source.is_file()) return;
  // The peer now expects data from byte v on: if the file cannot be reopened
  // there, the file fails instead of being streamed again from its start.
  auto fail = [&](const std::string& why) {
    data_stream.close();
    ++file_num;
    file_confirmed = false;
    file_is_waiting = false;
    pending_read_error = why;
  };
  auto p = file_path(data_source.path(), files[static_cast<std::size_t>(file_num)].name());
  if (!p) return fail("invalid file name");
  const std::string pt = valid_utf8(p->string()) ? p->string() : std::string();
  int fd = -1;
  const auto dl = with_suffix(pt, ".download");
  if (exists_quiet(dl) && exists_quiet(with_suffix(pt, ".digest"))) {
    fd = ::open(dl.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } else if (exists_quiet(pt)) {
    fd = ::open(pt.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    NV_WARN(LOG_TARGET, "File {} not found, cannot seek to offset {}", pt, v);
    return fail("File " + pt + " not found, cannot seek to offset " + std::to_string(v));
  }
  if (fd < 0) {
    const std::string e = std::strerror(errno);
    NV_WARN(LOG_TARGET, "Failed to open file {}: {}", pt, e);
    return fail("Failed to open file " + pt + ": " + e);
  }
  if (::lseek(fd, static_cast<off_t>(v), SEEK_SET) < 0) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    return fail(e);
  }
  data_stream = DataStream::file(fd);
  finished_size += v;
  transferred += v;
}

// ---- receiving side ---------------------------------------------------------

Status TransferJob::write(const jqb::FileTransferBlock& block) {
  return checked_download() ? write_checked(block) : write_plain(block);
}

Status TransferJob::write_bytes(const jqb::FileTransferBlock& block) {
  const auto& raw = block.data();
  Bytes plain;
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(raw.data());
  std::size_t n = raw.size();
  if (block.compressed()) {
    plain = vexo_common::compress::decompress(std::span<const std::uint8_t>(p, n));
    // Nothing decoded from a non-empty block is a broken block, not an
    // empty one: writing nothing would complete a short file.
    if (plain.empty() && n != 0) return Err("failed to decompress file block");
    p = plain.data();
    n = plain.size();
  }
  if (!data_stream.is_open()) return Err(block.compressed() ? "data stream is None" : "file is None");
  if (auto st = data_stream.write_all(p, n); !st) return st;
  finished_size += n;
  transferred += raw.size();
  return Ok();
}

Status TransferJob::write_checked(const jqb::FileTransferBlock& block) {
  if (block.id() != id) return Err("Wrong id");
  if (!has_file(block.file_num())) return Err("Wrong file number");
  if (!(block.file_num() == file_num && data_stream.is_open())) {
    auto fin = finish_download();
    data_stream.close();
    if (!fin) return fin;
    if (!has_file(block.file_num())) return Err("Wrong file number");
    if (!data_source.is_file()) return Err("download destination is not a file path");
    auto p = resolve_download_path(data_source.path(), files[static_cast<std::size_t>(block.file_num())].name());
    if (!p) return p.err();
    const bool confirmed = download_confirmation.state == Conf::Confirmed &&
                           download_confirmation.file_num == block.file_num();
    const std::uint32_t offset = confirmed ? download_confirmation.offset : 0;
    bool any = false;
    for (const auto& q : {*p, with_suffix(*p, ".download"), with_suffix(*p, ".digest")}) {
      auto e = path_exists(q);
      if (!e) return e.err();
      if (*e) {
        any = true;
        break;
      }
    }
    if (any && !confirmed) return Err("download overwrite requires confirmation");
    if (confirmed && offset != 0) {
      if (auto st = resume_at(block.file_num(), offset); !st) return st;
    } else {
      if (auto st = fresh_start(block.file_num(), *p); !st) return st;
    }
  }
  // Checked mode writes only into a staging file.
  if (!data_stream.is_file()) return Err("download file stream is missing");
  return write_bytes(block);
}

Status TransferJob::fresh_start(std::int32_t n, const stdfs::path& p) {
  if (auto parent = parent_of(p.string()); parent && !parent->empty())
    if (auto st = create_dirs(*parent); !st) return st;
  const auto dl = with_suffix(p, ".download");
  const auto dg = with_suffix(p, ".digest");
  if (auto st = remove_file_if_exists(dl); !st) return st;
  const int fd = ::open(dl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_err();
  file_num = n;
  data_stream = DataStream::file(fd);
  if (auto st = remove_file_if_exists(dg); !st) return st;
  const int dfd = ::open(dg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (dfd < 0) return os_err();
  DataStream d = DataStream::file(dfd);
  const std::string text = download_digest.to_json_size_first();
  return d.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Status TransferJob::resume_at(std::int32_t n, std::uint32_t offset) {
  auto p = download_path(n);
  if (!p) return p.err();
  auto e = path_exists(*p);
  if (!e) return e.err();
  if (*e) return Err("download overwrite requires confirmation");
  struct stat st {};
  if (::stat(with_suffix(*p, ".digest").c_str(), &st) != 0) return os_err();
  if (!S_ISREG(st.st_mode)) return Err("download resume metadata is not a regular file");
  const auto dl = with_suffix(*p, ".download");
  const int fd = ::open(dl.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_err();
  DataStream f = DataStream::file(fd);
  if (::fstat(fd, &st) != 0) return os_err();
  if (!S_ISREG(st.st_mode)) return Err("download resume staging path is not a regular file");
  if (st.st_nlink != 1) return Err("hard-linked download resume staging file is not allowed");
  if (static_cast<std::uint64_t>(st.st_size) != offset) return Err("download resume offset does not match staging file size");
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return os_err();
  file_num = n;
  data_stream = std::move(f);
  finished_size += offset;
  transferred += offset;
  return Ok();
}

Status TransferJob::write_plain(const jqb::FileTransferBlock& block) {
  if (block.id() != id) return Err("Wrong id");
  if (!data_source.is_file()) {
    if (!data_stream.is_open()) {
      const auto& buf = std::get<DataSource::Buffer>(data_source.value);
      data_stream = DataStream::memory(buf.data, buf.pos);
    }
    return write_bytes(block);
  }
  if (!has_file(block.file_num())) return Err("Wrong file number");
  if (!(block.file_num() == file_num && data_stream.is_open())) {
    plain_finish();
    if (data_stream.is_file() && ::fsync(data_stream.fd()) != 0) return os_err();
    data_stream.close();
    file_num = block.file_num();
    stdfs::path target;
    if (type == JobType::Printer) {
      target = data_source.path();
    } else {
      // Checked again at each file: the destination may have been replaced
      // by a link since the list was accepted.
      const auto& name = files[static_cast<std::size_t>(file_num)].name();
      if (auto st = validate_write_destination(data_source.path()); !st) return st;
      if (auto st = validate_entry_name(name); !st) return st;
      auto t = safe_join(data_source.path(), name);
      if (!t) return t.err();
      target = *t;
      if (auto parent = parent_of(target.string()); parent && !parent->empty()) (void)create_dirs(*parent);
      const auto dg = with_suffix(target, ".digest");
      if (::unlink(dg.c_str()) != 0 && errno != ENOENT) return os_err();
    }
    const stdfs::path out = type == JobType::Printer ? target : with_suffix(target, ".download");
    // Staging names are never followed through a link: a planted link would
    // send the upload to wherever it points.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (type == JobType::Printer ? 0 : O_NOFOLLOW);
    const int fd = ::open(out.c_str(), flags, 0666);
    if (fd < 0) return os_err();
    data_stream = DataStream::file(fd);
    if (type == JobType::Generic) {
      const auto dg = with_suffix(target, ".digest");
      const int dfd = ::open(dg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (dfd >= 0) {
        DataStream d = DataStream::file(dfd);
        const std::string text = download_digest.to_json_sorted();
        (void)d.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      }
    }
  }
  return write_bytes(block);
}

Status TransferJob::finish_download() {
  if (!data_stream.is_open()) return Ok();
  if (!has_file(file_num)) return Err("Wrong file number");
  if (!data_source.is_file()) return Err("download destination is not a file path");
  auto p = resolve_download_path(data_source.path(), files[static_cast<std::size_t>(file_num)].name());
  if (!p) return p.err();
  auto e = path_exists(*p);
  if (!e) return e.err();
  if (*e) {
    const bool ok = download_confirmation.state == Conf::Confirmed && download_confirmation.file_num == file_num &&
                    download_confirmation.offset == 0;
    if (!ok) return Err("download overwrite requires confirmation");
  }
  if (::rename(with_suffix(*p, ".download").c_str(), p->c_str()) != 0) return os_err();
  if (::unlink(with_suffix(*p, ".digest").c_str()) != 0 && errno != ENOENT) return os_err();
  return set_mtime(*p, files[static_cast<std::size_t>(file_num)].modified_time());
}

void TransferJob::plain_finish() {
  if (type == JobType::Printer || !data_source.is_file() || !has_file(file_num)) return;
  if (!data_stream.is_open()) return;  // only the file that was open is finished
  const auto& entry = files[static_cast<std::size_t>(file_num)];
  auto target = file_path(data_source.path(), entry.name());
  if (!target) return;
  ::unlink(with_suffix(*target, ".digest").c_str());
  ::rename(with_suffix(*target, ".download").c_str(), target->c_str());
  (void)set_mtime(*target, entry.modified_time());
}

void TransferJob::finish_file() {
  if (checked_download()) {
    if (auto st = finish_download(); !st) NV_ERROR(LOG_TARGET, "Failed to finish download {}: {}", id, st.error());
    return;
  }
  plain_finish();
}

// ---- digest checks ----------------------------------------------------------

namespace {

jqb::FileTransferDigest local_digest(const jqb::FileTransferDigest& d) {
  jqb::FileTransferDigest out;
  out.set_id(d.id());
  out.set_file_num(d.file_num());
  return out;
}

// The shared steps: a resumable staging pair, else the destination itself.
// None when there is no regular file at `p`.
vexo_common::Result<std::optional<jqb::FileTransferDigest>> core_check(bool resumable, const stdfs::path& p,
                                                                       const jqb::FileTransferDigest& d) {
  if (resumable) {
    const auto dg = with_suffix(p, ".digest");
    const auto dl = with_suffix(p, ".download");
    struct stat a {}, b {};
    if (::stat(dg.c_str(), &a) == 0 && ::stat(dl.c_str(), &b) == 0) {
      std::string text;
      const int fd = ::open(dg.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<std::size_t>(r));
        ::close(fd);
      }
      auto stored = valid_utf8(text) ? FileDigest::parse(text) : std::nullopt;
      if (stored && stored->modified == d.last_modified() && stored->size == d.file_size()) {
        if (::stat(dl.c_str(), &b) == 0 && b.st_size > 0) {
          auto out = local_digest(d);
          out.set_last_modified(d.last_modified());
          out.set_file_size(d.file_size());
          out.set_transferred_size(static_cast<std::uint64_t>(b.st_size));
          out.set_is_identical(true);
          return std::optional<jqb::FileTransferDigest>(out);
        }
      }
    }
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<jqb::FileTransferDigest>();
  if (::stat(p.c_str(), &st) != 0) return os_err();
  if (st.st_mtim.tv_sec < 0) return Err("modification time is before the epoch");
  const auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  auto out = local_digest(d);
  out.set_last_modified(secs);
  out.set_file_size(static_cast<std::uint64_t>(st.st_size));
  out.set_is_identical(secs == d.last_modified() && st.st_mtim.tv_nsec == 0 &&
                       static_cast<std::uint64_t>(st.st_size) == d.file_size());
  return std::optional<jqb::FileTransferDigest>(out);
}

}  // namespace

vexo_common::Result<DigestCheck> TransferJob::check_download_digest(const jqb::FileTransferDigest& digest,
                                                                     bool peer_can_resume) {
  if (digest.file_num() != file_num && data_stream.is_open()) {
    auto fin = finish_download();
    data_stream.close();
    if (!fin) return fin.err();
  }
  if (!has_file(digest.file_num())) return Err("Wrong file number");
  if (!data_source.is_file()) return Err("download destination is not a file path");
  auto p = resolve_download_path(data_source.path(), files[static_cast<std::size_t>(digest.file_num())].name());
  if (!p) return p.err();
  bool resumable = false;
  if (peer_can_resume) {
    auto e = path_exists(*p);
    if (!e) return e.err();
    resumable = !*e;
  }
  auto r = core_check(resumable, *p, digest);
  if (!r) return r.err();
  if (*r) return DigestCheck(**r);
  for (const auto& q : {with_suffix(*p, ".download"), with_suffix(*p, ".digest")}) {
    auto e = path_exists(q);
    if (!e) return e.err();
    if (*e) return DigestCheck(StaleStaging{});
  }
  return DigestCheck(NewFile{});
}

vexo_common::Result<DigestCheck> check_local_digest(bool resume, const std::string& path,
                                                    const jqb::FileTransferDigest& digest) {
  auto r = core_check(resume, path, digest);
  if (!r) return r.err();
  if (*r) return DigestCheck(**r);
  return DigestCheck(NewFile{});
}

void TransferJob::remove_download_file() {
  if (checked_download() && !data_stream.is_open()) return;
  if (type == JobType::Printer || !data_source.is_file() || !has_file(file_num)) return;
  auto target = file_path(data_source.path(), files[static_cast<std::size_t>(file_num)].name());
  if (!target) return;
  ::unlink(with_suffix(*target, ".download").c_str());
  ::unlink(with_suffix(*target, ".digest").c_str());
}

Status remove_file_if_exists(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_err();
  return Ok();
}

// ---- messages ---------------------------------------------------------------

jqb::Message new_receive(std::int32_t id, const std::string& path, std::int32_t file_num,
                         const std::vector<jqb::FileEntry>& files, std::uint64_t total_size) {
  jqb::Message m;
  auto* r = m.mutable_file_action()->mutable_receive();
  r->set_id(id);
  r->set_path(path);
  r->set_file_num(file_num);
  for (const auto& f : files) *r->add_files() = f;
  r->set_total_size(total_size);
  return m;
}

jqb::Message new_send_confirm(const jqb::FileTransferSendConfirmRequest& req) {
  jqb::Message m;
  *m.mutable_file_action()->mutable_send_confirm() = req;
  return m;
}

jqb::Message new_dir(std::int32_t id, const std::string& path, const std::vector<jqb::FileEntry>& entries) {
  jqb::Message m;
  auto* d = m.mutable_file_response()->mutable_dir();
  d->set_id(id);
  d->set_path(path);
  for (const auto& e : entries) *d->add_entries() = e;
  return m;
}

jqb::Message new_send(std::int32_t id, const std::string& path, std::int32_t file_num, JobType file_type,
                      bool include_hidden) {
  NV_INFO(LOG_TARGET, "new send: {}, id: {}", path, id);
  jqb::Message m;
  auto* s = m.mutable_file_action()->mutable_send();
  s->set_id(id);
  s->set_path(path);
  s->set_include_hidden(include_hidden);
  s->set_file_num(file_num);
  s->set_file_type(static_cast<jqb::FileTransferSendRequest::FileType>(file_type));
  return m;
}

jqb::Message new_done(std::int32_t id, std::int32_t file_num) {
  jqb::Message m;
  auto* d = m.mutable_file_response()->mutable_done();
  d->set_id(id);
  d->set_file_num(file_num);
  return m;
}

jqb::Message new_error(std::int32_t id, const std::string& error, std::int32_t file_num) {
  jqb::Message m;
  auto* e = m.mutable_file_response()->mutable_error();
  e->set_id(id);
  e->set_error(error);
  e->set_file_num(file_num);
  return m;
}

}  // namespace base::fs
