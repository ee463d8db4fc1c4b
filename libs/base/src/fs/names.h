// Checks for every file name and destination that comes from a peer, before
// any of them touches the local file system. Plain functions without state;
// they only read metadata.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vexo_common/result.h"

namespace base::fs {

inline constexpr const char* LOG_TARGET = "base::fs";

// Refuses NUL bytes, ".." components between '/' separators and a leading '/'.
// The empty name passes; the backslash is an ordinary character.
vexo_common::Status validate_file_name(std::string_view name);

// The final part of a peer's download path (after trailing separators are
// removed) must pass validate_file_name and be neither empty nor ".".
vexo_common::Status validate_download_file_name(std::string_view name, bool backslash_separates);

// Walks `relative` below `base` without following links: an existing
// symbolic link on the way is refused; what does not exist yet passes.
vexo_common::Status validate_path_components(const std::filesystem::path& base, std::string_view relative);

// validate_file_name, validate_path_components, then base / relative (base
// itself for an empty relative text).
vexo_common::Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);

// A file name in a job's list names a file: unless it is empty (the
// destination itself), its last part after '/' is neither empty nor ".",
// which would stage the file as "<dir>/..download" and write nothing.
vexo_common::Status validate_entry_name(std::string_view name);

// The destination of a write must not itself be a symbolic link (a folder a
// peer uploads into is not followed elsewhere); its own parents are not
// examined. The root, which has no parent, passes.
vexo_common::Status validate_write_destination(std::string_view destination);

// The local path of one downloaded file: the destination must not be a link,
// the name must stay below it, and neither staging name may be a link.
vexo_common::Result<std::filesystem::path> resolve_download_path(std::string_view destination,
                                                                 std::string_view relative);

}  // namespace base::fs
