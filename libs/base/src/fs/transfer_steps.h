// The file-system steps that the parts of a transfer job share (the record,
// the sending and receiving sides, the digest checks and the small file
// operations): an errno as an error, the existence checks, the staging names
// beside a destination, the modification time and the directories a file
// goes into. Private to those parts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "vexo_common/password_security.h"
#include "vexo_common/result.h"

namespace base::fs::transfer_steps {

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;
namespace stdfs = std::filesystem;

inline Err os_err(int e = errno) { return Err(vexo_common::ErrorKind::Other, std::strerror(e), e); }

// A whole block of zeros in its compressed form, made once (empty should
// compression fail): how a sender sends a whole block of a hole, which a
// receiver knows again without decoding it.
const std::string& compressed_zero_block();

inline bool valid_utf8(const std::string& s) { return vexo_common::password_security::is_valid_utf8(s); }

// Existence following links: true, false for a missing entry, or the error.
inline vexo_common::Result<bool> path_exists(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return os_err();
}

inline bool exists_quiet(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

inline stdfs::path with_suffix(const stdfs::path& p, const char* suffix) { return stdfs::path(p.string() + suffix); }

// Sets the modification time to whole seconds, keeping the access time.
inline Status set_mtime(const stdfs::path& p, std::uint64_t secs) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return os_err();
  return Ok();
}

inline Status create_dirs(const stdfs::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Err(vexo_common::ErrorKind::Other, ec.message(), ec.value());
  return Ok();
}

}  // namespace base::fs::transfer_steps
