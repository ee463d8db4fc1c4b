#include "clipboard_file/clipboard_file.h"

#include <sys/stat.h>

#include <cstring>
#include <set>

#include "vexo_common/log.h"
#include "vexo_common/utf8.h"

namespace clipboard_file {

using vexo_common::Err;

// ---- messages -----------------------------------------------------------------------------

jqb::Message event_to_message(FileClipEvent event) {
  jqb::Message msg;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        auto* c = msg.mutable_cliprdr();
        if constexpr (std::is_same_v<T, ev::NotifyCallback>) {
          auto* box = msg.mutable_message_box();
          box->set_msgtype(std::move(e.type));
          box->set_title(std::move(e.title));
          box->set_text(std::move(e.text));
        } else if constexpr (std::is_same_v<T, ev::MonitorReady>) {
          c->mutable_ready();
        } else if constexpr (std::is_same_v<T, ev::FormatList>) {
          auto* l = c->mutable_format_list();
          for (auto& [id, name] : e.formats) {
            auto* f = l->add_formats();
            f->set_id(id);
            f->set_format(std::move(name));
          }
        } else if constexpr (std::is_same_v<T, ev::FormatListResponse>) {
          c->mutable_format_list_response()->set_msg_flags(e.msg_flags);
        } else if constexpr (std::is_same_v<T, ev::FormatDataRequest>) {
          c->mutable_format_data_request()->set_requested_format_id(e.requested_format_id);
        } else if constexpr (std::is_same_v<T, ev::FormatDataResponse>) {
          auto* r = c->mutable_format_data_response();
          r->set_msg_flags(e.msg_flags);
          r->set_format_data(std::move(e.format_data));
        } else if constexpr (std::is_same_v<T, ev::FileContentsRequest>) {
          auto* r = c->mutable_file_contents_request();
          r->set_stream_id(e.stream_id);
          r->set_list_index(e.list_index);
          r->set_dw_flags(e.dw_flags);
          r->set_n_position_low(e.n_position_low);
          r->set_n_position_high(e.n_position_high);
          r->set_cb_requested(e.cb_requested);
          r->set_have_clip_data_id(e.have_clip_data_id);
          r->set_clip_data_id(e.clip_data_id);
        } else if constexpr (std::is_same_v<T, ev::FileContentsResponse>) {
          auto* r = c->mutable_file_contents_response();
          r->set_msg_flags(e.msg_flags);
          r->set_stream_id(e.stream_id);
          r->set_requested_data(std::move(e.requested_data));
        } else if constexpr (std::is_same_v<T, ev::TryEmpty>) {
          c->mutable_try_empty();
        } else {
          auto* l = c->mutable_files();
          for (auto& [name, size] : e.files) {
            auto* f = l->add_files();
            f->set_name(std::move(name));
            f->set_size(size);
          }
        }
      },
      event);
  return msg;
}

std::optional<FileClipEvent> message_to_event(jqb::Cliprdr msg) {
  switch (msg.union_case()) {
    case jqb::Cliprdr::kReady:
      return ev::MonitorReady{};
    case jqb::Cliprdr::kFormatList: {
      ev::FormatList l;
      for (auto& f : *msg.mutable_format_list()->mutable_formats()) l.formats.emplace_back(f.id(), std::move(*f.mutable_format()));
      return l;
    }
    case jqb::Cliprdr::kFormatListResponse:
      return ev::FormatListResponse{msg.format_list_response().msg_flags()};
    case jqb::Cliprdr::kFormatDataRequest:
      return ev::FormatDataRequest{msg.format_data_request().requested_format_id()};
    case jqb::Cliprdr::kFormatDataResponse: {
      auto* r = msg.mutable_format_data_response();
      return ev::FormatDataResponse{r->msg_flags(), std::move(*r->mutable_format_data())};
    }
    case jqb::Cliprdr::kFileContentsRequest: {
      const auto& r = msg.file_contents_request();
      return ev::FileContentsRequest{r.stream_id(),    r.list_index(),   r.dw_flags(),          r.n_position_low(),
                                     r.n_position_high(), r.cb_requested(), r.have_clip_data_id(), r.clip_data_id()};
    }
    case jqb::Cliprdr::kFileContentsResponse: {
      auto* r = msg.mutable_file_contents_response();
      return ev::FileContentsResponse{r->msg_flags(), r->stream_id(), std::move(*r->mutable_requested_data())};
    }
    case jqb::Cliprdr::kTryEmpty:
      return ev::TryEmpty{};
    default:
      return std::nullopt;
  }
}

ev::FormatList file_format_list() {
  // No format-name registry exists on this desktop: the default names.
  return ev::FormatList{{{kFileDescriptorFormatId, kFileDescriptorFormatName},
                         {kFileContentsFormatId, kFileContentsFormatName}}};
}

// ---- descriptor blocks -------------------------------------------------------------------

namespace {

constexpr std::uint32_t kFlagAttributes = 0x04, kFlagMode = 0x08, kFlagWriteTime = 0x20, kFlagSize = 0x40,
                        kFlagProgressUi = 0x4000;
constexpr std::uint32_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrDirectory = 0x10, kAttrNormal = 0x80;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDelta = 116444736000000000ull;

std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::size_t at, std::uint64_t v) {
  put32(out, at, static_cast<std::uint32_t>(v));
  put32(out, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

std::uint32_t fnv1a(std::string_view data) {
  std::uint32_t h = 0x811C9DC5u;
  for (char c : data) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

vexo_common::Status is_normalized_relative_path(const std::string& name) {
  const Err bad("clipboard file name is not a normalized relative path");
  if (name.empty() || name[0] == '/') return bad;
  if (name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
      (name[2] == '/' || name[2] == '\\'))
    return bad;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = name.find('/', pos);
    const std::string part = name.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return bad;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

vexo_common::Result<std::vector<ReceivedFile>> parse_file_descriptors(std::string_view block, std::int32_t conn_id) {
  if (block.size() < 4) return Err("file descriptor request with infficient length");
  const std::uint64_t count = le32(block, 0);
  if (block.size() != 4 + kDescriptorSize * count) return Err("file descriptor request with invalid length");
  const std::uint32_t hash = fnv1a(block);
  std::vector<ReceivedFile> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view d = block.substr(4 + kDescriptorSize * i, kDescriptorSize);
    const std::uint32_t flags = le32(d, 0);
    if (!(flags & kFlagAttributes)) return Err("file description must have valid attributes");
    const std::uint32_t attrs = le32(d, 36);
    std::vector<std::uint16_t> units;
    bool terminated = false;
    for (std::size_t u = 0; u < kNameUnits; ++u) {
      const auto unit = static_cast<std::uint16_t>(static_cast<std::uint8_t>(d[72 + 2 * u]) |
                                                   (static_cast<std::uint8_t>(d[73 + 2 * u]) << 8));
      if (unit == 0) {
        terminated = true;
        break;
      }
      units.push_back(unit);
    }
    if (!terminated) return Err("clipboard file name is not null-terminated");
    auto name = vexo_common::utf16_to_utf8(units);
    if (!name) {
      NV_ERROR("clipboard::platform::unix::filetype", "cannot convert file descriptor path: unpaired surrogate");
      return Err("conversion failure");
    }
    for (char& c : *name)
      if (c == '\\') c = '/';
    if (auto st = is_normalized_relative_path(*name); !st) return st.err();
    ReceivedFile f;
    f.path = std::move(*name);
    f.is_dir = (attrs & kAttrDirectory) != 0;
    f.size = (static_cast<std::uint64_t>(le32(d, 64)) << 32) | le32(d, 68);
    const std::uint64_t wt = le64(d, 56);
    if ((flags & kFlagWriteTime) && wt >= kEpochDelta) {
      const std::uint64_t since = wt - kEpochDelta;
      f.mtime_sec = static_cast<std::int64_t>(since / 10000000);
      f.mtime_nsec = static_cast<std::uint32_t>((since % 10000000) * 100);
    }
    if (flags & kFlagMode) {
      // Only permission bits: a peer does not get to set setuid or the type.
      f.perm = le32(d, 52) & 0777;
    } else if (f.is_dir || attrs == kAttrNormal) {
      f.perm = 0755;
    } else if (attrs & kAttrReadOnly) {
      f.perm = 0444;
    } else if (attrs & kAttrHidden) {
      f.perm = 0400;
    } else {
      f.perm = 0644;
    }
    f.conn_id = conn_id;
    f.list_hash = hash;
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

vexo_common::Result<LocalFile> stat_entry(const std::filesystem::path& path, std::string name, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0)
    return Err("failure to read file metadata or content, path: " + path.string() + ", err: " + std::strerror(errno));
  LocalFile f;
  f.local_path = path;
  f.name = std::move(name);
  f.is_dir = S_ISDIR(st.st_mode);
  f.size = f.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  f.mtime_sec = st.st_mtim.tv_sec;
  f.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  f.perm = st.st_mode & 0777;
  return f;
}

vexo_common::Status walk(const std::filesystem::path& dir, const std::string& prefix,
                         std::set<std::pair<dev_t, ino_t>>& on_walk, std::vector<LocalFile>& out) {
  std::error_code ec;
  std::vector<std::filesystem::path> children;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    children.push_back(it->path());
  if (ec) return Err("failure to read file metadata or content, path: " + dir.string() + ", err: " + ec.message());
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    struct stat st {};
    auto f = stat_entry(child, prefix + "/" + child.filename().string(), st);
    if (!f) continue;  // a dangling link or a file gone meanwhile
    const bool is_dir = f->is_dir;
    if (is_dir && on_walk.contains({st.st_dev, st.st_ino})) continue;  // a link back up the tree
    out.push_back(*f);
    if (is_dir) {
      on_walk.insert({st.st_dev, st.st_ino});
      if (auto s = walk(child, out.back().name, on_walk, out); !s) return s;
      on_walk.erase({st.st_dev, st.st_ino});
    }
  }
  return {};
}

}  // namespace

vexo_common::Result<std::vector<LocalFile>> list_local_files(const std::vector<std::string>& paths) {
  std::vector<LocalFile> out;
  for (const auto& p : paths) {
    std::filesystem::path path(p);
    if (path.has_filename() == false) path = path.parent_path();
    // Names are relative to the copied path's folder: the root has none.
    if (!path.has_filename() || !path.has_parent_path()) return Err("invalid request: empty parent");
    struct stat st {};
    auto f = stat_entry(path, path.filename().string(), st);
    if (!f) return f.err();
    out.push_back(*f);
    if (f->is_dir) {
      std::set<std::pair<dev_t, ino_t>> on_walk{{st.st_dev, st.st_ino}};
      if (auto s = walk(path, f->name, on_walk, out); !s) return s.err();
    }
  }
  return out;
}

vexo_common::Result<std::string> build_file_descriptors(const std::vector<LocalFile>& files) {
  std::string block(4 + kDescriptorSize * files.size(), '\0');
  put32(block, 0, static_cast<std::uint32_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::size_t at = 4 + kDescriptorSize * i;
    // A name the peer would refuse (a copied "x/.." names ".."), refused
    // here: the peer would drop the whole list.
    if (auto ok = is_normalized_relative_path(f.name); !ok) return Err("invalid request: " + ok.error());
    std::string windows_name = f.name;
    for (char& c : windows_name)
      if (c == '/') c = '\\';
    auto units = vexo_common::utf8_to_utf16(windows_name);
    if (!units) return Err("conversion failure");
    if (units->size() >= kNameUnits)
      return Err("invalid request: clipboard file name exceeds " + std::to_string(kNameUnits - 1) +
                 " UTF-16 code units: " + f.name);
    put32(block, at, kFlagAttributes | kFlagMode | kFlagWriteTime | kFlagSize | kFlagProgressUi);
    // A peer that ignores the mode still sees an entry nobody may write as read-only.
    std::uint32_t attrs = (f.is_dir ? kAttrDirectory : 0) | ((f.perm & 0222) == 0 ? kAttrReadOnly : 0);
    put32(block, at + 36, attrs == 0 ? kAttrNormal : attrs);
    put32(block, at + 52, f.perm);
    const std::uint64_t wt = kEpochDelta + static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.mtime_sec)) * 10000000 +
                             f.mtime_nsec / 100;
    put64(block, at + 56, wt);
    put32(block, at + 64, static_cast<std::uint32_t>(f.size >> 32));
    put32(block, at + 68, static_cast<std::uint32_t>(f.size));
    for (std::size_t u = 0; u < units->size(); ++u) {
      block[at + 72 + 2 * u] = static_cast<char>((*units)[u] & 0xFF);
      block[at + 73 + 2 * u] = static_cast<char>((*units)[u] >> 8);
    }
  }
  return block;
}

}  // namespace clipboard_file
