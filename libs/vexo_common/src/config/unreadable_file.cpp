// Keeping a configuration file that could not be read before it is written
// anew.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace fs = std::filesystem;

namespace vexo_common::config {

bool keep_unreadable_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return true;

  fs::path bad = path;
  bad += ".bad";
  // A name of this thread's own beside the copy, then one rename: an older
  // copy is replaced whole and a reader of ".bad" never sees half a file.
  fs::path tmp = bad;
  tmp += "." + std::to_string(::getpid()) + "_" + std::to_string(::gettid());
  ::unlink(tmp.c_str());
  // A second link needs no read access and keeps the owner and the mode;
  // where links are refused, a copy.
  std::string why;
  if (::link(path.c_str(), tmp.c_str()) != 0) {
    why = std::strerror(errno);
    fs::copy_file(path, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(tmp.c_str());
      NV_ERROR(LOG_TARGET, "Failed to keep unreadable configuration file '{}' as '{}': {}; {}; leaving it unchanged",
               path.string(), bad.string(), why, ec.message());
      return false;
    }
  }
  if (::rename(tmp.c_str(), bad.c_str()) != 0) {
    why = std::strerror(errno);
    ::unlink(tmp.c_str());
    NV_ERROR(LOG_TARGET, "Failed to keep unreadable configuration file '{}' as '{}': {}; leaving it unchanged",
             path.string(), bad.string(), why);
    return false;
  }
  NV_WARN(LOG_TARGET, "Kept unreadable configuration file '{}' as '{}'", path.string(), bad.string());
  return true;
}

}  // namespace vexo_common::config
