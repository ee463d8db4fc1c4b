/*
 * Decides whether a name or destination may be used, in two layers: text rules that look only at
 * the characters, and a walk that asks the file system about each component below a base.
 * safe_join runs the text rules first and the walk second, and joins only when both pass.
 * resolve_download_path puts the checks of the destination in front of that and the checks of the
 * two staging names behind it. The first check that fails ends the call with its error.
 */
#include "base/fs/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/fs/path_parts.h"

namespace base::fs {

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;
namespace stdfs = std::filesystem;

Status validate_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Err("file name contains null bytes");
  std::size_t start = 0;
  // The bound includes name.size() so that the part after a final '/' is looked at too. Only whole
  // parts are compared: "a/../b" is refused, "a..b" passes.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return Err("path traversal detected in file name");
    start = end + 1;
  }
  if (!name.empty() && name.front() == '/') return Err("absolute path detected in file name");
  return Ok();
}

Status validate_download_file_name(std::string_view name, bool backslash_separates) {
  auto is_sep = [&](char c) { return c == '/' || (backslash_separates && c == '\\'); };
  while (!name.empty() && is_sep(name.back())) name.remove_suffix(1);
  std::size_t cut = 0;
  // cut ends just past the last separator: for "dir/a.txt" it is 4, which leaves "a.txt"; with no
  // separator it stays 0 and the whole name is kept.
  for (std::size_t i = name.size(); i > 0; --i) {
    if (is_sep(name[i - 1])) {
      cut = i;
      break;
    }
  }
  const std::string_view last = name.substr(cut);
  if (auto st = validate_file_name(last); !st) return st;
  if (last.empty() || last == ".") return Err("invalid download file name: " + std::string(last));
  return Ok();
}

Status validate_entry_name(std::string_view name) {
  if (name.empty()) return Ok();
  const auto cut = name.rfind('/');
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == ".") return Err("invalid download file name: " + std::string(last));
  return Ok();
}

Status validate_write_destination(std::string_view destination) {
  auto parent = parent_of(destination);
  auto name = final_name(destination);
  if (!parent || !name) return Ok();
  return validate_path_components(*parent, *name);
}

Status validate_path_components(const stdfs::path& base, std::string_view relative) {
  if (relative.empty()) return Ok();
  stdfs::path current = base;
  for (const auto& part : split_path(relative)) {
    switch (part.kind) {
      case PathPart::Kind::Current: continue;
      case PathPart::Kind::Normal: break;
      default: return Err("invalid file name component");
    }
    current /= part.text;
    struct stat st {};
    // lstat describes the link itself; stat would follow it and the S_ISLNK test could not match.
    if (::lstat(current.c_str(), &st) != 0) {
      // Goes on rather than returning, so the kinds of later parts are still checked: "new/.." is
      // refused even when "new" does not exist.
      if (errno == ENOENT) continue;
      return Err("failed to validate path component '" + current.string() + "': " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return Err("symlink path component is not allowed");
  }
  return Ok();
}

vexo_common::Result<stdfs::path> safe_join(const stdfs::path& base, std::string_view relative) {
  if (auto st = validate_file_name(relative); !st) return st.err();
  if (auto st = validate_path_components(base, relative); !st) return st.err();
  // Joining an empty path would add a trailing separator to base.
  if (relative.empty()) return base;
  return base / stdfs::path(std::string(relative));
}

vexo_common::Result<stdfs::path> resolve_download_path(std::string_view destination, std::string_view relative) {
  auto dest_parent = parent_of(destination);
  if (!dest_parent) return Err("download destination has no parent");
  auto dest_name = final_name(destination);
  if (!dest_name) return Err("invalid download destination");
  if (auto st = validate_file_name(*dest_name); !st) return st.err();
  if (auto st = validate_path_components(*dest_parent, *dest_name); !st) return st.err();

  if (auto st = validate_entry_name(relative); !st) return st.err();
  auto joined = safe_join(stdfs::path(std::string(destination)), relative);
  if (!joined) return joined.err();
  // Taken from the joined path, since the staging files lie beside the target: "/d" with "a/b.txt"
  // checks "b.txt.download" and "b.txt.digest" in "/d/a".
  const std::string p = joined->string();
  auto parent = parent_of(p);
  if (!parent) return Err("download file has no parent");
  auto name = final_name(p);
  if (!name) return Err("invalid download file name");
  for (const char* suffix : {".download", ".digest"})
    if (auto st = validate_path_components(*parent, *name + suffix); !st) return st.err();
  return std::move(joined).value();
}

}  // namespace base::fs
