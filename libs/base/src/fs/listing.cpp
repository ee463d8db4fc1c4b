#include "base/fs/listing.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "base/fs/names.h"
#include "base/protos/wire_format.h"

namespace base::fs {

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;

namespace {

std::string join(const std::string& base, const std::string& name) {
  if (name.empty()) return base;
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

bool is_dir_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t seconds_of(const struct stat& st) {
  return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

// Calls `fn` with each entry of one directory as read_local_dir lists it,
// without holding the listing.
template <class Fn>
Status visit_local_dir(const std::string& path, bool include_hidden, Fn&& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Err(vexo_common::ErrorKind::Other, std::strerror(errno), errno);
  jqb::FileEntry e;
  while (dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (!vexo_common::password_security::is_valid_utf8(name)) continue;
    const bool hidden = name.front() == '.';
    if (hidden && !include_hidden) continue;
    const std::string full = join(path, std::string(name));
    struct stat own {};
    if (::lstat(full.c_str(), &own) != 0) continue;
    const bool is_link = S_ISLNK(own.st_mode);
    const bool is_dir = is_link ? is_dir_following(full) : S_ISDIR(own.st_mode);
    e.set_name(name.data(), name.size());
    e.set_is_hidden(hidden);
    e.set_entry_type(is_link ? (is_dir ? jqb::DirLink : jqb::FileLink) : (is_dir ? jqb::Dir : jqb::File));
    e.set_size(is_link || is_dir ? 0 : static_cast<std::uint64_t>(own.st_size));
    e.set_modified_time(seconds_of(own));
    fn(e);
  }
  return Ok();
}

// Walks the folders of a tree depth first, each after its parent, as a
// recursion would, but with the chain of folders it is in on a list of its
// own rather than on the call stack: a peer can make a tree thousands of
// folders deep, one create at a time, which a recursion would follow to the
// stack's end. Each level holds its path and the names of its subfolders,
// as a recursion's frame would. `enter(path, prefix, subdirs)` reads one
// folder (`prefix` is its path below the top) and lists the names of its
// subfolders; a folder below the top that fails is left out. `leave(path)`
// runs once everything below the folder was walked, the top's last. The
// top's failure is the walk's.
template <class Enter, class Leave>
Status walk_tree(const std::string& top, Enter&& enter, Leave&& leave) {
  struct Level {
    std::string path, prefix;
    std::vector<std::string> subdirs;
    std::size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A folder that is already on the chain (the same device and inode) is
  // not entered again: however the tree came to lead back into itself, the
  // walk ends.
  const auto identify = [](Level& l) {
    struct stat st {};
    if (::stat(l.path.c_str(), &st) != 0) return false;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    return true;
  };
  std::vector<Level> levels(1);
  levels[0].path = top;
  (void)identify(levels[0]);
  if (auto st = enter(levels[0].path, levels[0].prefix, levels[0].subdirs); !st) return st;
  while (!levels.empty()) {
    Level& at = levels.back();
    if (at.next == at.subdirs.size()) {
      leave(at.path);
      levels.pop_back();
      continue;
    }
    Level below;
    below.path = join(at.path, at.subdirs[at.next]);
    ++at.next;
    // A folder the system cannot name by its path is not entered.
    if (below.path.size() >= PATH_MAX || !identify(below)) continue;
    if (std::any_of(levels.begin(), levels.end(),
                    [&](const Level& l) { return l.dev == below.dev && l.ino == below.ino; }))
      continue;
    below.prefix = join(at.prefix, at.subdirs[at.next - 1]);
    if (enter(below.path, below.prefix, below.subdirs)) levels.push_back(std::move(below));
  }
  return Ok();
}

// The files of a tree go straight to `add`, one at a time: a folder of
// hundreds of thousands of files is held once, in what `add` builds, not
// level by level as well. Subfolders are walked once their parent is
// closed, so a deep tree holds one open folder at a time.
template <class Add>
Status collect_files(const std::string& top, bool include_hidden, Add& add, SkippedLinks* links) {
  auto enter = [&](const std::string& path, const std::string& prefix, std::vector<std::string>& subdirs) {
    return visit_local_dir(path, include_hidden, [&](jqb::FileEntry& e) {
      if (e.entry_type() == jqb::Dir) {
        subdirs.push_back(e.name());
      } else if (e.entry_type() == jqb::File) {
        if (!prefix.empty()) e.set_name(join(prefix, e.name()));
        add(e);
      } else if (links && (e.entry_type() == jqb::DirLink || e.entry_type() == jqb::FileLink)) {
        ++links->count;
        if (links->first.size() < SkippedLinks::kNamesKept) links->first.push_back(join(prefix, e.name()));
      }
    });
  };
  return walk_tree(top, enter, [](const std::string&) {});
}

template <class Add>
Status collect_tree_files(const std::string& path, bool include_hidden, Add&& add, SkippedLinks* links) {
  if (is_dir_following(path)) return collect_files(path, include_hidden, add, links);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    jqb::FileEntry e;
    e.set_entry_type(jqb::File);
    e.set_size(static_cast<std::uint64_t>(st.st_size));
    e.set_modified_time(seconds_of(st));
    add(e);
    return Ok();
  }
  return Err(vexo_common::ErrorKind::NotFound, "Not exists");
}

Status collect_empty_dirs(const std::string& top, bool include_hidden, std::vector<jqb::FileDirectory>& out) {
  auto enter = [&](const std::string& path, const std::string&, std::vector<std::string>& subdirs) -> Status {
    auto dir = read_local_dir(path, include_hidden);
    if (!dir) return dir.err();
    if (dir->entries_size() == 0) {
      jqb::FileDirectory d;
      d.set_path(vexo_common::password_security::is_valid_utf8(path) ? path : std::string());
      out.push_back(std::move(d));
    }
    for (const auto& e : dir->entries())
      if (e.entry_type() == jqb::Dir) subdirs.push_back(e.name());
    return Ok();
  };
  return walk_tree(top, enter, [](const std::string&) {});
}

bool is_regular_following(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// The encoded peer message of a listing: a `file_response` holding the
// directory `head` with the entries `walk` hands to the function it is
// given, each written as it comes (`count` of them), so the listing is held
// once, as its bytes.
template <class Walk>
vexo_common::Result<std::vector<std::uint8_t>> encode_dir_message(const jqb::FileDirectory& head, std::size_t& count,
                                                                  Walk&& walk) {
  using base::protos::detail::put_varint;
  constexpr std::uint32_t kLen = 2;  // the wire type of a length-delimited field
  const std::string head_bytes = head.SerializeAsString();
  // Room in front for the head and the two enclosing fields' tags and
  // lengths (at most eleven bytes each), written once the size is known.
  const std::size_t front = head_bytes.size() + 2 * 11;
  std::vector<std::uint8_t> out(front);
  std::string one;
  count = 0;
  auto st = walk([&](const jqb::FileEntry& e) {
    one.clear();
    e.SerializeToString(&one);
    std::uint8_t lead[20];
    std::uint8_t* p = put_varint(lead, (jqb::FileDirectory::kEntriesFieldNumber << 3) | kLen);
    p = put_varint(p, one.size());
    out.insert(out.end(), lead, p);
    out.insert(out.end(), one.begin(), one.end());
    ++count;
  });
  if (!st) return st.err();
  const std::size_t dir_size = head_bytes.size() + (out.size() - front);
  std::uint8_t dir_tag[11];
  std::uint8_t* d = put_varint(dir_tag, (jqb::FileResponse::kDirFieldNumber << 3) | kLen);
  d = put_varint(d, dir_size);
  std::uint8_t lead[22];
  std::uint8_t* p = put_varint(lead, (jqb::Message::kFileResponseFieldNumber << 3) | kLen);
  p = put_varint(p, static_cast<std::size_t>(d - dir_tag) + dir_size);
  p = std::copy(dir_tag, d, p);
  const std::size_t lead_size = static_cast<std::size_t>(p - lead);
  const std::size_t start = front - head_bytes.size() - lead_size;
  std::copy(lead, p, out.begin() + static_cast<std::ptrdiff_t>(start));
  std::copy(head_bytes.begin(), head_bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(start + lead_size));
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return out;
}

}  // namespace

vexo_common::Result<jqb::FileDirectory> read_local_dir(const std::string& path, bool include_hidden) {
  jqb::FileDirectory fd;
  fd.set_path(vexo_common::password_security::is_valid_utf8(path) ? path : std::string());
  auto st = visit_local_dir(path, include_hidden, [&](const jqb::FileEntry& e) { *fd.add_entries() = e; });
  if (!st) return st.err();
  return fd;
}

vexo_common::Result<std::vector<std::uint8_t>> encode_local_dir_message(const std::string& path, bool include_hidden) {
  jqb::FileDirectory head;
  head.set_path(vexo_common::password_security::is_valid_utf8(path) ? path : std::string());
  std::size_t count = 0;
  return encode_dir_message(head, count, [&](auto&& add) { return visit_local_dir(path, include_hidden, add); });
}

vexo_common::Result<std::vector<std::uint8_t>> encode_recursive_files_message(std::int32_t id, const std::string& path,
                                                                              bool include_hidden, std::size_t& count) {
  jqb::FileDirectory head;
  head.set_id(id);
  head.set_path(path);
  return encode_dir_message(head, count,
                            [&](auto&& add) { return collect_tree_files(path, include_hidden, add, nullptr); });
}

std::string skipped_links_text(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " symbolic link skipped" : " symbolic links skipped");
}

vexo_common::Result<std::vector<jqb::FileEntry>> get_recursive_files(const std::string& path, bool include_hidden,
                                                                     SkippedLinks* links) {
  std::vector<jqb::FileEntry> out;
  auto st = collect_tree_files(
      path, include_hidden, [&](jqb::FileEntry& e) { out.push_back(std::move(e)); }, links);
  if (!st) return st.err();
  return out;
}

vexo_common::Result<std::vector<jqb::FileDirectory>> get_empty_dirs_recursive(const std::string& path,
                                                                              bool include_hidden) {
  std::vector<jqb::FileDirectory> out;
  if (is_dir_following(path)) {
    if (auto st = collect_empty_dirs(path, include_hidden, out); !st) return st.err();
    return out;
  }
  struct stat st {};
  if (is_regular_following(path, &st)) return out;
  return Err(vexo_common::ErrorKind::NotFound, "Not exists");
}

Status remove_all_empty_dirs(const std::string& path) {
  auto enter = [](const std::string& at, const std::string&, std::vector<std::string>& subdirs) -> Status {
    auto dir = read_local_dir(at, true);
    if (!dir) return dir.err();
    for (const auto& e : dir->entries()) {
      if (e.entry_type() == jqb::Dir) {
        subdirs.push_back(e.name());
      } else if (e.entry_type() == jqb::DirLink || e.entry_type() == jqb::FileLink) {
        ::unlink(join(at, e.name()).c_str());
      }
    }
    return Ok();
  };
  // Each folder goes once what it held has gone; the top's removal, the
  // last, tells whether the tree is gone: a directory still holding files
  // must not be reported as removed.
  int top_error = 0;
  auto leave = [&](const std::string& at) { top_error = ::rmdir(at.c_str()) == 0 ? 0 : errno; };
  if (auto st = walk_tree(path, enter, leave); !st) return st;
  if (top_error != 0) return Err(vexo_common::ErrorKind::Other, std::strerror(top_error), top_error);
  return Ok();
}

Status validate_remote_dir_entries(const google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries,
                                   bool peer_is_windows) {
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (const auto& e : entries) {
    const std::string& n = e.name();
    if (e.entry_type() == jqb::DirDrive && n.size() == 2 && n[1] == ':' && ascii_letter(n[0])) continue;
    bool bad = n.empty() || n == "." || n == ".." || n.find('\0') != std::string::npos ||
               n.find('/') != std::string::npos;
    if (!bad && peer_is_windows)
      bad = n.find('\\') != std::string::npos || (n.size() >= 2 && n[1] == ':' && ascii_letter(n[0]));
    if (bad) return Err(vexo_common::ErrorKind::InvalidData, "invalid file name in remote directory listing: " + n);
  }
  return Ok();
}

void release_listing_memory(std::size_t entries) {
  // Below this a listing's few MiB are not worth the trim's walk of the heap.
  constexpr std::size_t kLargeListing = 10000;
  if (entries > kLargeListing) ::malloc_trim(0);
}

std::uint64_t parse_file_transfer_max_files(std::string_view text) {
  constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kNoLimit;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return kNoLimit;
  return v == 0 ? 10000 : v;
}

Status check_file_transfer_max_files(std::uint64_t count) {
  static std::once_flag once;
  static std::uint64_t limit = 0;
  std::call_once(once, [] {
    limit = parse_file_transfer_max_files(vexo_common::config::get_buildin_option("file-transfer-max-files"));
  });
  if (count <= limit) return vexo_common::Ok();
  const std::string text = "file transfer rejected: too many files (" + std::to_string(count) +
                           " files exceeds limit of " + std::to_string(limit) +
                           "). Adjust 'file-transfer-max-files' option to increase limit.";
  NV_WARN(LOG_TARGET, "{}", text);
  return Err(text);
}

Status check_request_file_count(std::uint64_t count) {
  if (count <= kMaxFilesPerRequest) return vexo_common::Ok();
  return Err("file transfer rejected: too many files (" + std::to_string(count) + " files exceeds limit of " +
             std::to_string(kMaxFilesPerRequest) + " per request)");
}

nlohmann::json file_entry_to_json(const jqb::FileEntry& entry) {
  return nlohmann::json{{"entry_type", static_cast<int>(entry.entry_type())},
                        {"name", entry.name()},
                        {"size", entry.size()},
                        {"modified_time", entry.modified_time()}};
}

std::string json_text(const nlohmann::json& view) {
  try {
    return view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace base::fs
