// A transfer job's record: a read or a write job made for a source, the
// local path of each entry, the peer's confirmation of a file, the file list
// with its name checks and the sizes a resumed job starts from.
#include "base/fs/transfer_job.h"

#include <algorithm>

#include "base/fs/listing.h"
#include "base/fs/names.h"
#include "base/fs/transfer_steps.h"
#include "vexo_common/log.h"

namespace base::fs {

using namespace transfer_steps;
using Conf = DownloadConfirmation::State;

// The listing is made before the other fields are filled, so a path that cannot be listed gives an
// error and no job. A buffer source gets no file entries, only a total size.
vexo_common::Result<TransferJob> TransferJob::new_read(std::int32_t id, JobType type, std::string remote,
                                                        DataSource source, std::int32_t file_num, bool show_hidden,
                                                        bool is_remote, bool enable_overwrite_detection) {
  NV_INFO(LOG_TARGET, "new read {}", source.text());
  TransferJob job;
  if (source.is_file()) {
    if (!valid_utf8(source.path())) return Err("Invalid path");
    auto files = get_recursive_files(source.path(), show_hidden, &job.skipped_links);
    if (!files) return files.err();
    job.files = std::move(files).value();
    // The names kept may be fewer than the links counted; then the list ends in ", ...", as for 7
    // links with 5 names kept.
    if (const auto& l = job.skipped_links; l.count > 0) {
      std::string names;
      for (const auto& n : l.first) names += (names.empty() ? "" : ", ") + n;
      NV_WARN(LOG_TARGET, "{} in {}: links are not followed ({}{})", skipped_links_text(l.count),
              source.to_path_text(), names, l.count > l.first.size() ? ", ..." : "");
    }
    for (const auto& f : job.files) job.total_size += f.size();
  } else {
    job.total_size = std::get<DataSource::Buffer>(source.value).data.size();
  }
  job.id = id;
  job.type = type;
  job.remote = std::move(remote);
  // Moved only here, because the listing, the log line and the buffer size above still read
  // source.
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
  // Pending makes checked_download() true, which selects the stricter path check in file_path and
  // lets set_files replace only an empty list. Other write jobs stay Untracked.
  job.download_confirmation.state = (type == JobType::Generic && is_remote) ? Conf::Pending : Conf::Untracked;
  return job;
}

std::optional<stdfs::path> TransferJob::file_path(const std::string& base, const std::string& name) const {
  if (type == JobType::Printer) return join_file_path(base, name);
  // resolve_download_path also refuses a destination that is itself a link and staging names that
  // are links; safe_join examines only what lies below base.
  auto r = checked_download() ? resolve_download_path(base, name) : safe_join(base, name);
  if (!r) {
    NV_ERROR(LOG_TARGET, "Invalid file name in transfer job {}: {}", id, r.error());
    return std::nullopt;
  }
  return std::move(r).value();
}

vexo_common::Result<stdfs::path> TransferJob::download_path(std::int32_t n) const {
  // has_file also refuses negative numbers, which the cast to size_t below would turn into huge
  // indexes.
  if (!has_file(n)) return Err("Wrong file number");
  if (!data_source.is_file()) return Err("download destination is not a file path");
  return resolve_download_path(data_source.path(), files[static_cast<std::size_t>(n)].name());
}

void TransferJob::set_file_confirmed(bool confirmed) {
  NV_DEBUG(LOG_TARGET, "id: {}, file_confirmed: {}", id, confirmed);
  // Counts only the change from false to true, so confirming the same file twice adds one. The
  // flag has to go back to false before the next file can be counted.
  if (confirmed && !file_confirmed) ++files_confirmed;
  file_confirmed = confirmed;
  file_skipped = false;
}

void TransferJob::log_end(std::string_view how) const {
  // how can be a whole error text, so at most its first 200 bytes are logged.
  NV_INFO(LOG_TARGET, "id: {}, job {}: {} files, {} confirmed, {} skipped, {} of {} bytes", id, how.substr(0, 200),
          files.size(), files_confirmed, files_skipped, finished_size, total_size);
}

std::optional<std::string> TransferJob::skipped_error() const {
  // Only a job of exactly one file reports a skip as its error; with more files handle_read_jobs
  // ends the job with a done message.
  if (file_skipped && files.size() == 1) return std::string("skipped");
  return std::nullopt;
}

// All checks come before the first assignment, so a refused list leaves the old files and
// total_size as they were.
Status TransferJob::set_files(std::vector<jqb::FileEntry> new_files) {
  if (checked_download() && !files.empty()) return Err("cannot replace an accepted download file list");
  // One entry with an empty name stands for the destination itself and needs no name checks. In a
  // longer list an empty name is refused.
  const bool single = new_files.size() == 1 && new_files[0].name().empty();
  if (!single) {
    for (const auto& f : new_files) {
      if (f.name().empty()) return Err("empty file name in multi-file transfer");
      if (auto st = validate_file_name(f.name()); !st) return st;
      if (auto st = validate_entry_name(f.name()); !st) return st;
    }
  }
  // Runs after the text checks of the whole list, so a bad name anywhere is refused before the
  // file system is asked. A buffer source has no folder to walk.
  if (data_source.is_file())
    for (const auto& f : new_files)
      if (auto st = validate_path_components(data_source.path(), f.name()); !st) return st;
  total_size = 0;
  for (const auto& f : new_files) total_size += f.size();
  files = std::move(new_files);
  return Ok();
}

// Counts the files before file_num as already finished: with sizes 10, 20, 30 and file_num 2 the
// result is 30. A file_num past the end is cut to the list's length, giving 60. For file_num 0 or
// a job that does not resume, finished_size is left alone.
void TransferJob::set_finished_size_on_resume() {
  if (!is_resume || file_num <= 0) return;
  const std::size_t k = std::min(static_cast<std::size_t>(file_num), files.size());
  finished_size = 0;
  for (std::size_t i = 0; i < k; ++i) finished_size += files[i].size();
}

}  // namespace base::fs
