// Peer input into the file-transfer engine: a file entry list (as a
// directory message) checked as a listing, as a job's file list and as
// download names, and a digest file's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fs/listing.h"
#include "base/fs/names.h"
#include "base/fs/transfer_job.h"
#include "base/protos/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base::fs::FileDigest::parse(text);
  (void)base::fs::validate_file_name(text);
  (void)base::fs::validate_download_file_name(text, true);
  (void)base::fs::validate_download_file_name(text, false);
  auto dir = base::protos::decode_file_directory(text);
  if (!dir) return 0;
  (void)base::fs::validate_remote_dir_entries(dir->entries(), true);
  (void)base::fs::validate_remote_dir_entries(dir->entries(), false);
  // A destination that does not exist: only the text checks and the walk of
  // missing components run, nothing is created.
  auto job = base::fs::TransferJob::new_write(1, base::fs::JobType::Generic, "",
                                              base::fs::DataSource::file("/nonexistent-fuzz-dest"), 0, false, true,
                                              true);
  std::vector<jqb::FileEntry> files(dir->entries().begin(), dir->entries().end());
  if (job.set_files(files)) {
    for (std::size_t i = 0; i < job.files.size() && i < 8; ++i)
      (void)job.download_path(static_cast<std::int32_t>(i));
  }
  return 0;
}
