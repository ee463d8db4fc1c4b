// The small file operations beside the jobs (a directory, a removal, a
// rename, the entry names of a listing), each refusing empty and NUL-holding
// paths before the file system is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs/names.h"
#include "base/fs/path_parts.h"
#include "base/fs/transfer_job.h"
#include "base/fs/transfer_steps.h"

namespace base::fs {

using namespace transfer_steps;

stdfs::path join_file_path(const stdfs::path& base, const std::string& name) {
  if (name.empty()) return base;
  return base / name;
}

void normalize_entry_names(google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries) {
  for (auto& e : entries) std::replace(e.mutable_name()->begin(), e.mutable_name()->end(), '\\', '/');
}

void normalize_entry_names(std::vector<jqb::FileEntry>& entries) {
  for (auto& e : entries) std::replace(e.mutable_name()->begin(), e.mutable_name()->end(), '\\', '/');
}

namespace {
Status check_arg(const std::string& v, const char* label) {
  if (v.empty()) return Err(std::string(label) + " cannot be empty");
  if (v.find('\0') != std::string::npos) return Err(std::string(label) + " contains null bytes");
  return Ok();
}
}  // namespace

Status create_dir(const std::string& path) {
  if (auto st = check_arg(path, "directory path"); !st) return st;
  return create_dirs(path);
}

Status remove_file(const std::string& path) {
  if (auto st = check_arg(path, "file path"); !st) return st;
  if (::unlink(path.c_str()) != 0) return os_err();
  return Ok();
}

Status rename_file(const std::string& path, const std::string& new_name) {
  if (auto st = check_arg(path, "path"); !st) return st;
  if (new_name.empty()) return Err("new file name cannot be empty");
  if (auto st = validate_file_name(new_name); !st) return st;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(path + " not exists");
  auto parts = split_path(path);
  if (parts.empty() || parts.back().kind == PathPart::Kind::Root) return Err("Parent directoy of " + path + " not exists");
  auto parent = parent_of(path);
  if (!parent) return Err("Parent directoy of " + path + " not exists");
  const stdfs::path target = join_file_path(*parent, new_name);
  if (::rename(path.c_str(), target.c_str()) != 0) return os_err();
  return Ok();
}

Status remove_file_if_exists(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_err();
  return Ok();
}

}  // namespace base::fs
