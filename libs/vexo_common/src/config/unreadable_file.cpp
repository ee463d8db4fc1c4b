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

Locked<std::vector<SetAsideFile>>& SET_ASIDE_FILES() {
  static Locked<std::vector<SetAsideFile>> files;
  return files;
}

namespace {

// Notes the file once, logging it as a warning unless `logged` already did.
void note_set_aside(const fs::path& path, const fs::path& bad, bool logged) {
  const bool fresh = SET_ASIDE_FILES().with([&](std::vector<SetAsideFile>& files) {
    for (const auto& f : files)
      if (f.file == path) return false;
    files.push_back({path, bad, log::enabled(log::Level::Warn, LOG_TARGET)});
    return true;
  });
  if (fresh && !logged)
    NV_WARN(LOG_TARGET, "Unreadable configuration file '{}' is kept as '{}'; the defaults are used", path.string(),
            bad.string());
}

}  // namespace

namespace detail {

KeptCopy keep_unreadable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return KeptCopy::Nothing;

  fs::path bad = path;
  bad += ".bad";
  // Kept when it was loaded (here or by another process of the user): the
  // store that follows finds the same file.
  if (fs::equivalent(path, bad, ec)) {
    note_set_aside(path, bad, false);
    return KeptCopy::Already;
  }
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
      return KeptCopy::Failed;
    }
  }
  if (::rename(tmp.c_str(), bad.c_str()) != 0) {
    why = std::strerror(errno);
    ::unlink(tmp.c_str());
    NV_ERROR(LOG_TARGET, "Failed to keep unreadable configuration file '{}' as '{}': {}; leaving it unchanged",
             path.string(), bad.string(), why);
    return KeptCopy::Failed;
  }
  NV_WARN(LOG_TARGET, "Kept unreadable configuration file '{}' as '{}'", path.string(), bad.string());
  note_set_aside(path, bad, true);
  return KeptCopy::Now;
}

}  // namespace detail

bool keep_unreadable_file(const fs::path& path) { return detail::keep_unreadable(path) != detail::KeptCopy::Failed; }

}  // namespace vexo_common::config
