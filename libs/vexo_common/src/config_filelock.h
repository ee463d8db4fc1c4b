// Exclusive lock across threads and processes for the read-modify-write of
// one configuration file: a process-wide recursive mutex plus flock on
// "<file>.lock" beside it. Re-entrant on one thread.
#pragma once

#include <filesystem>
#include <mutex>

namespace vexo_common::config {

struct FileLockState {
  std::recursive_mutex mu;
  int depth = 0;
  int fd = -1;
};

class ScopedFileLock {
 public:
  // `target` is the configuration file; an empty path locks only the mutex.
  ScopedFileLock(FileLockState& state, const std::filesystem::path& target);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

 private:
  FileLockState& st_;
};

}  // namespace vexo_common::config
