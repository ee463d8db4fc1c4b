// The connection's write jobs: files a peer uploads to this machine through
// the host connection, written by the connection manager. The job list
// belongs to the connection's task and lives as long as the task, so a
// connection that is accepted while an upload runs keeps the upload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/data.h"
#include "ui_cm_interface/ui_cm_interface.h"
#include "vexo_common/channel.h"
#include "vexo_common/result.h"

namespace ui_cm_interface {

struct WriteJob {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string path;  // destination on this machine
  std::vector<std::pair<std::string, std::uint64_t>> files;
  bool overwrite_detection = false;
  std::uint64_t total_size = 0;
  std::uint64_t written = 0;
  std::int32_t conn_id = 0;
  // The staging file of the current file (its path with ".download").
  int fd = -1;
  std::int32_t open_file_num = -1;

  WriteJob() = default;
  WriteJob(const WriteJob&) = delete;
  WriteJob& operator=(const WriteJob&) = delete;
  WriteJob(WriteJob&& o) noexcept;
  WriteJob& operator=(WriteJob&& o) noexcept;
  ~WriteJob();

  // The final path of file `n`: the destination itself for a single file
  // with an empty name.
  std::string file_path(std::int32_t n) const;
  void close_file();
};
using WriteJobs = std::vector<WriteJob>;
using JobLogQueue = vexo_common::Channel<std::string>;

// Checks a file list of an upload to `dest`: names that would leave the
// destination (empty in a list of several, a NUL byte, "..", a leading "/")
// and symbolic links on the way below the destination are refused.
vexo_common::Status check_write_file_list(const std::string& dest,
                                          const std::vector<std::pair<std::string, std::uint64_t>>& files);

// Carries out one file-system request of the host connection. Answers for
// the peer are queued on `tx` as RawMessage; job status documents go to
// `job_log`. Requests this process does not serve yet are logged at debug
// level and dropped.
void handle_fs(ipc::FS request, WriteJobs& write_jobs, const DataSender& tx, JobLogQueue* job_log);

// The JSON array of the jobs ("[]" for none).
std::string transfer_jobs_to_json(const WriteJobs& jobs);

}  // namespace ui_cm_interface
