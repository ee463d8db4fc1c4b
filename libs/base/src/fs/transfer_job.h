// One transfer of one file or one directory tree between the two sides of a
// session. A read job reads local data and sends it in blocks; a write job
// receives blocks and writes them locally through staging files
// ("<name>.download" beside "<name>.digest") so that an interrupted download
// can be resumed. Every name from the peer passes the checks of names.h
// before the file system is touched.
//
// The calls here block on the file system; a job belongs to one owner, which
// changes it from one task only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/listing.h"
#include "message.pb.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace base::fs {

using Bytes = std::vector<std::uint8_t>;

// The size of one block of file data.
inline constexpr std::size_t kBlockSize = 131072;

enum class JobType : std::int32_t { Generic = 0, Printer = 1 };

// The job's local side: a path, or an in-memory buffer with a position.
struct DataSource {
  struct Buffer {
    Bytes data;
    std::size_t pos = 0;
  };
  std::variant<std::string, Buffer> value;

  static DataSource file(std::string path) { return DataSource{std::move(path)}; }
  static DataSource bytes(Bytes data) { return DataSource{Buffer{std::move(data), 0}}; }
  bool is_file() const { return value.index() == 0; }
  const std::string& path() const { return std::get<0>(value); }
  // "File: <path>" (invalid UTF-8 replaced) or "Bytes".
  std::string text() const;
  // The path as text with invalid UTF-8 replaced; empty for a buffer.
  std::string to_path_text() const;
};

// The open stream of the current file: a local file, or a stream over an
// in-memory buffer.
class DataStream {
 public:
  DataStream() = default;
  static DataStream file(int fd);
  static DataStream memory(Bytes data, std::size_t pos);
  DataStream(DataStream&& o) noexcept;
  DataStream& operator=(DataStream&& o) noexcept;
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;
  ~DataStream();

  bool is_open() const { return fd_ >= 0 || mem_; }
  bool is_file() const { return fd_ >= 0; }
  bool is_memory() const { return mem_; }
  int fd() const { return fd_; }
  void close();

  // Reads up to `n` bytes; 0 at the end. A file with holes is read by its
  // data: a hole is known to read as zeros, so it is filled without a read.
  vexo_common::Result<std::size_t> read(std::uint8_t* out, std::size_t n);
  // Moves past the next `n` bytes without reading them when they all lie
  // in one of a file's holes (they read as zeros); false, and nothing moved,
  // otherwise.
  bool skip_hole(std::size_t n);
  // Writes every byte (a write that accepts none is an error). Zeros that
  // extend a file are left as a hole: the file grows by them, nothing is
  // written, so a sparse file arrives at the pace of its data.
  vexo_common::Status write_all(const std::uint8_t* data, std::size_t n);
  // The in-memory buffer (after the stream's writes) and its position.
  const Bytes& memory_data() const { return data_; }

 private:
  vexo_common::Result<std::size_t> read_fd(std::uint8_t* out, std::size_t n);
  vexo_common::Result<std::size_t> read_sparse(std::uint8_t* out, std::size_t n);
  void learn_layout();
  // Finds the region the next read starts in once the stream has passed the
  // last one found: a hole up to hole_end_, data up to data_end_, or the end
  // of the file (neither past at_). Where the file system cannot tell, the
  // stream stops looking at the layout.
  vexo_common::Status locate();

  int fd_ = -1;
  bool mem_ = false;
  Bytes data_;
  std::size_t pos_ = 0;
  // A file stream's layout, looked at on its first read: whether it has
  // holes, the offset the next read starts at and where the data region or
  // the hole it is in ends.
  bool layout_known_ = false;
  bool sparse_ = false;
  std::uint64_t at_ = 0;
  std::uint64_t data_end_ = 0;
  std::uint64_t hole_end_ = 0;
  // Where writes go, looked at on the first run of zeros: at the file's end
  // (zeros may stay a hole; `wpos_` is the offset) or inside it (written).
  enum class WriteEnd : std::uint8_t { Unknown, AtEnd, Inside };
  WriteEnd write_end_ = WriteEnd::Unknown;
  std::uint64_t wpos_ = 0;
};

// The identity of a source file: its size and modification time (whole
// seconds since the epoch).
struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const FileDigest&) const = default;
  // {"size":N,"modified":N}: the checked fresh start's form.
  std::string to_json_size_first() const;
  // {"modified":N,"size":N}: the plain receive form.
  std::string to_json_sorted() const;
  // An object holding both keys (others ignored; a repeated key is an error)
  // or the array [size, modified].
  static std::optional<FileDigest> parse(std::string_view text);
};

// What a digest check found on disk: a digest of it; nothing; or, for a
// download, no file at the destination but the staging pair of an earlier
// transfer that cannot be continued (another source, or a peer that cannot
// resume). The last is no file to ask about: a fresh start replaces it.
struct NewFile {};
struct StaleStaging {};
using DigestCheck = std::variant<jqb::FileTransferDigest, NewFile, StaleStaging>;

// A checked download's confirmation for its current file.
struct DownloadConfirmation {
  enum class State { Untracked, Pending, Confirmed };
  State state = State::Untracked;
  std::int32_t file_num = 0;
  std::uint32_t offset = 0;
};

class TransferJob {
 public:
  std::int32_t id = 0;
  JobType type = JobType::Generic;
  std::string remote;
  DataSource data_source;
  bool show_hidden = false;
  bool is_remote = false;
  bool is_last_job = false;
  bool is_resume = false;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  std::uint64_t total_size = 0;
  std::uint64_t finished_size = 0;
  std::uint64_t transferred = 0;
  bool enable_overwrite_detection = false;
  bool file_confirmed = false;
  bool file_skipped = false;
  bool file_is_waiting = false;
  std::optional<bool> default_overwrite_strategy;
  std::vector<jqb::FileEntry> files;
  DataStream data_stream;
  FileDigest download_digest;
  DownloadConfirmation download_confirmation;
  // A failure of the current file found outside read_block (a reopen at an
  // offset that did not work); the next open_current_file or read_block
  // reports it.
  std::optional<std::string> pending_read_error;
  std::optional<vexo_common::Err> take_pending_read_error();
  // The files of the job the peer confirmed or skipped so far, told once in
  // the job's last log line rather than a line per file.
  std::uint32_t files_confirmed = 0;
  std::uint32_t files_skipped = 0;
  // The symbolic links in the folder a read job sends, which it leaves out.
  SkippedLinks skipped_links;

  static vexo_common::Result<TransferJob> new_read(std::int32_t id, JobType type, std::string remote,
                                                   DataSource source, std::int32_t file_num, bool show_hidden,
                                                   bool is_remote, bool enable_overwrite_detection);
  static TransferJob new_write(std::int32_t id, JobType type, std::string remote, DataSource source,
                               std::int32_t file_num, bool show_hidden, bool is_remote,
                               bool enable_overwrite_detection);

  bool has_file(std::int32_t n) const { return n >= 0 && static_cast<std::size_t>(n) < files.size(); }
  bool checked_download() const { return download_confirmation.state != DownloadConfirmation::State::Untracked; }

  // The local path of one entry under `base`; none (and an error log line)
  // when a name check fails.
  std::optional<std::filesystem::path> file_path(const std::string& base, const std::string& name) const;
  // The destination of entry n of a checked download.
  vexo_common::Result<std::filesystem::path> download_path(std::int32_t n) const;
  void set_file_confirmed(bool confirmed);
  // The job's one log line at its end (`how`: "done", "cancelled", an error).
  void log_end(std::string_view how) const;
  std::optional<std::string> skipped_error() const;
  nlohmann::json to_json() const;

  // File list and resume bookkeeping.
  vexo_common::Status set_files(std::vector<jqb::FileEntry> new_files);
  void set_finished_size_on_resume();

  // Sending side.
  vexo_common::Result<bool> open_current_file();
  vexo_common::Result<FileDigest> current_file_digest();
  vexo_common::Result<std::optional<jqb::FileTransferBlock>> read_block();
  // Applies the peer's answer for one file. A reopen at an offset that
  // fails ends the current file with an error (pending_read_error) rather
  // than streaming it from its start.
  void confirm(const jqb::FileTransferSendConfirmRequest& req);

  // Receiving side.
  vexo_common::Status write(const jqb::FileTransferBlock& block);
  vexo_common::Status finish_download();
  void finish_file();
  // The check for one file of a checked download. A staging pair is
  // continued whenever the peer can resume and the destination does not
  // exist, also for a job started anew: the pair's digest names the source
  // it came from, so a download retried after the client was killed goes on
  // where it stopped.
  vexo_common::Result<DigestCheck> check_download_digest(const jqb::FileTransferDigest& digest,
                                                          bool peer_can_resume);
  void remove_download_file();

 private:
  vexo_common::Status write_checked(const jqb::FileTransferBlock& block);
  vexo_common::Status write_plain(const jqb::FileTransferBlock& block);
  vexo_common::Status fresh_start(std::int32_t n, const std::filesystem::path& p);
  vexo_common::Status resume_at(std::int32_t n, std::uint32_t offset);
  void plain_finish();
  vexo_common::Status write_bytes(const jqb::FileTransferBlock& block);
};

std::string transfer_jobs_to_json(const std::vector<TransferJob>& jobs);
std::string transfer_job_status_json(const TransferJob& job, bool done, bool cancel, const std::string& error);

// Small operations beside the jobs.
std::filesystem::path join_file_path(const std::filesystem::path& base, const std::string& name);
void normalize_entry_names(google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries);
void normalize_entry_names(std::vector<jqb::FileEntry>& entries);
vexo_common::Status create_dir(const std::string& path);
vexo_common::Status remove_file(const std::string& path);
vexo_common::Status rename_file(const std::string& path, const std::string& new_name);
vexo_common::Status write_data_stream(DataStream& stream, const std::uint8_t* data, std::size_t n);

// The digest check for a path the caller gives (the receiving host's side).
vexo_common::Result<DigestCheck> check_local_digest(bool resume, const std::string& path,
                                                    const jqb::FileTransferDigest& digest);
// A missing file is success.
vexo_common::Status remove_file_if_exists(const std::filesystem::path& path);

// Message builders.
jqb::Message new_receive(std::int32_t id, const std::string& path, std::int32_t file_num,
                         const std::vector<jqb::FileEntry>& files, std::uint64_t total_size);
jqb::Message new_send_confirm(const jqb::FileTransferSendConfirmRequest& req);
jqb::Message new_dir(std::int32_t id, const std::string& path, const std::vector<jqb::FileEntry>& entries);
jqb::Message new_send(std::int32_t id, const std::string& path, std::int32_t file_num, JobType file_type,
                      bool include_hidden);
jqb::Message new_done(std::int32_t id, std::int32_t file_num);
jqb::Message new_error(std::int32_t id, const std::string& error, std::int32_t file_num);

// Drives the read jobs of one session by one step: opens every job's current
// file and sends the digests that are due, then one block (or the end of a
// job) of the first job. A job whose file cannot be opened, described or
// read ends with its error message to the peer. The job log is the status
// JSON of a job this call finished or ended, else empty; the error is the
// failure of a send.
using SendFn = std::function<vexo_common::Task<vexo_common::Status>(const jqb::Message&)>;
vexo_common::Task<vexo_common::Result<std::string>> handle_read_jobs(std::vector<TransferJob>& jobs, SendFn send);

}  // namespace base::fs
