// Reading the local file system for file transfer, and checking a directory
// listing that arrives from the peer. All calls block on the file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "message.pb.h"
#include "vexo_common/result.h"

namespace base::fs {

// One directory's entries, in the order the system returns them. Fails only
// when the directory cannot be opened.
vexo_common::Result<jqb::FileDirectory> read_local_dir(const std::string& path, bool include_hidden);

// The same listing as the encoded peer message that answers it (a
// `file_response` holding the directory), written entry by entry: a folder
// of hundreds of thousands of entries is held once, as its bytes.
vexo_common::Result<std::vector<std::uint8_t>> encode_local_dir_message(const std::string& path, bool include_hidden);

// The symbolic links a walk left out: how many, and the first few of their
// names (relative to the walked folder) for a log line.
struct SkippedLinks {
  static constexpr std::size_t kNamesKept = 5;
  std::uint64_t count = 0;
  std::vector<std::string> first;
};

// "1 symbolic link skipped", "3 symbolic links skipped".
std::string skipped_links_text(std::uint64_t count);

// Every regular file below `path` (names relative to it, depth first), or one
// entry with an empty name when `path` is a regular file. Links are neither
// followed nor listed (a link may lead out of the folder, or back into it);
// `links`, when given, counts those left out. Unreadable subdirectories are
// left out. The files of a folder come before those of its subfolders.
vexo_common::Result<std::vector<jqb::FileEntry>> get_recursive_files(const std::string& path, bool include_hidden,
                                                                     SkippedLinks* links = nullptr);
// The same files encoded as the peer message that answers a request for
// them (a `file_response` holding the directory `id` of `path`), written as
// they are found; `count` tells how many.
vexo_common::Result<std::vector<std::uint8_t>> encode_recursive_files_message(std::int32_t id, const std::string& path,
                                                                              bool include_hidden, std::size_t& count);

// Every empty directory below `path`, `path` included when it is empty.
vexo_common::Result<std::vector<jqb::FileDirectory>> get_empty_dirs_recursive(const std::string& path,
                                                                              bool include_hidden);

// Removes the empty directories and the links below `path`, then `path`.
// Files stay. Fails when `path` cannot be listed, and when `path` itself
// could not be removed because something is left in it (a tree that still
// holds files is not reported as removed).
vexo_common::Status remove_all_empty_dirs(const std::string& path);

// The names of a listing from the peer: empty, ".", "..", NUL and '/' are
// refused from every peer; a backslash and a drive prefix from a Windows peer.
vexo_common::Status validate_remote_dir_entries(const google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries,
                                                bool peer_is_windows);

// Once a listing of `entries` entries has been let go: when it was a large
// one, the memory it took is handed back to the system rather than kept in
// the allocator's free lists for the process's life.
void release_listing_memory(std::size_t entries);

// The built-in limit ("file-transfer-max-files") on the number of files of
// one read job or listing; the refusal text names the count and the limit.
vexo_common::Status check_file_transfer_max_files(std::uint64_t count);
// The most files one upload request from a peer may name, whatever the
// option says: every name is held several times over before the first byte
// arrives (the decoded request, the write job, the audit record, the request
// to the connection manager), so a request is refused before any of that is
// built. A hundred thousand covers the largest trees people copy in one go
// (a whole source checkout) and keeps such a request within tens of MiB.
inline constexpr std::uint64_t kMaxFilesPerRequest = 100000;
// Nothing when `count` is at most kMaxFilesPerRequest; otherwise the text
// the peer is told.
vexo_common::Status check_request_file_count(std::uint64_t count);
// The limit an option text gives: 0 is 10000, anything unreadable no limit.
std::uint64_t parse_file_transfer_max_files(std::string_view text);

// The JSON view of a listing that the file windows read, in the directory
// events and the local reads alike: {"entries":[{"entry_type","modified_time",
// "name","size"}...],"id","path"}, keys sorted. The hidden flag stays out:
// the listing was already made with or without hidden entries.
nlohmann::json file_entry_to_json(const jqb::FileEntry& entry);
template <class Entries>
nlohmann::json file_entries_to_json(std::int32_t id, const std::string& path, const Entries& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(file_entry_to_json(e));
  return nlohmann::json{{"id", id}, {"path", path}, {"entries", std::move(list)}};
}
// Compact JSON text (invalid UTF-8 replaced); "" when it cannot be written.
std::string json_text(const nlohmann::json& view);
// The same text written entry by entry: a listing of hundreds of thousands
// of entries is never held as a JSON tree, which costs tens of times its text.
template <class Entries>
std::string file_dir_to_json(std::int32_t id, const std::string& path, const Entries& entries) {
  std::string out = "{\"entries\":[";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    out += json_text(file_entry_to_json(e));
  }
  out += "],\"id\":";
  out += std::to_string(id);
  out += ",\"path\":";
  out += json_text(path);
  out.push_back('}');
  return out;
}

}  // namespace base::fs
