// "--import-config": the copy of a main configuration file and its companion
// over this user's files, each only when newer than the current one.

#include "core_main.h"
#include "core_main_shared.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/process.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace core_main {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using cfg::Config;
using cfg::Config2;

namespace {

// ---- configuration import -------------------------------------------------------

using FileTime = std::pair<int64_t, int64_t>;  // seconds, nanoseconds since the epoch

FileTime modified_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The later of the running program's modification and creation times.
FileTime program_time() {
  auto exe = common::current_exe();
  if (!exe) return {0, 0};
  FileTime t = modified_time(*exe);
  struct statx stx {};
  if (statx(AT_FDCWD, exe->c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME)) {
    t = std::max(t, FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec});
  }
  return t;
}

}  // namespace

vexo_common::Status import_config(const std::string& path) {
  const std::string path2 = replace_all(path, ".toml", "2.toml");
  NV_INFO(LOG_TARGET, "import config from {} and {}", path, path2);
  using vexo_common::Err;
  const std::string nothing = "Nothing was imported: '" + path + "' ";

  // Read as it is, not through the store's loader: a source that cannot be
  // read is said, and it is no file of this store's to keep aside.
  const auto source = cfg::read_record<Config>(path, Config::read_toml);
  if (source.error) {
    NV_ERROR(LOG_TARGET, "Failed to load config '{}': {}", path, source.error->text());
    return Err(nothing + "cannot be read as a configuration file (" + source.error->text() + ").");
  }
  if (!source.record) {
    NV_INFO(LOG_TARGET, "Empty source config, skipped");
    return Err(nothing + "does not exist.");
  }
  const Config& config = *source.record;
  if ((config.id.empty() && config.enc_id.empty()) || config.key_pair.secret_key.empty()) {
    NV_INFO(LOG_TARGET, "Empty source config, skipped");
    return Err(nothing + "holds no device ID and key pair.");
  }
  // A pair that cannot sign would close every connection of the device.
  if (!config.key_pair.consistent()) {
    NV_WARN(LOG_TARGET, "The key pair in '{}' does not match itself; nothing imported", path);
    return Err(nothing + "holds a key pair that does not match itself.");
  }
  const fs::path target = Config::file_with_suffix("");
  const FileTime source_time = modified_time(path);
  if (source_time > modified_time(target) && source_time < program_time()) {
    if (auto failed = cfg::store_path(target, config)) {
      return Err("The configuration could not be written to '" + target.string() + "': " + failed->text() + ".");
    }
    NV_INFO(LOG_TARGET, "config written");
  }

  // A companion that exists but cannot be read or parsed is left alone: its
  // defaults must not replace the current second file.
  const fs::path target2 = Config::file_with_suffix("2");
  const auto source2 = Config2::read_file(path2);
  if (source2.error) {
    NV_ERROR(LOG_TARGET, "Failed to load config '{}': {}; config2 not imported", path2, source2.error->text());
    return Err("The options were not imported: '" + path2 + "' cannot be read as a configuration file (" +
               source2.error->text() + "); '" + target2.string() + "' is as it was.");
  }
  if (source2.record && modified_time(path2) > modified_time(target2)) {
    if (auto failed = cfg::store_path(target2, *source2.record)) {
      return Err("The options could not be written to '" + target2.string() + "': " + failed->text() + ".");
    }
    NV_INFO(LOG_TARGET, "config2 written");
  }
  return vexo_common::Ok();
}

}  // namespace core_main
