// A source file's identity (size and modification time) in its stored
// forms, and the check of a peer's digest against what is on disk: the
// resumable staging pair of an earlier transfer, else the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/names.h"
#include "base/fs/transfer_job.h"
#include "base/fs/transfer_steps.h"

namespace base::fs {

using namespace transfer_steps;

// ---- digest -------------------------------------------------------------

std::string FileDigest::to_json_size_first() const {
  return "{\"size\":" + std::to_string(size) + ",\"modified\":" + std::to_string(modified) + "}";
}

std::string FileDigest::to_json_sorted() const {
  return "{\"modified\":" + std::to_string(modified) + ",\"size\":" + std::to_string(size) + "}";
}

std::optional<FileDigest> FileDigest::parse(std::string_view text) {
  // Repeated keys must be refused, which a parsed object no longer shows:
  // the SAX-style callback sees every key as it comes.
  int size_seen = 0, modified_seen = 0;
  nlohmann::json::parser_callback_t cb = [&](int d, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && d == 1) {
      const auto k = parsed.get<std::string>();
      if (k == "size") ++size_seen;
      if (k == "modified") ++modified_seen;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  auto as_u64 = [](const nlohmann::json& v) -> std::optional<std::uint64_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::nullopt;
  };
  if (j.is_object()) {
    if (size_seen != 1 || modified_seen != 1) return std::nullopt;
    auto s = as_u64(j["size"]);
    auto m = as_u64(j["modified"]);
    if (!s || !m) return std::nullopt;
    return FileDigest{*s, *m};
  }
  if (j.is_array() && j.size() == 2) {
    auto s = as_u64(j[0]);
    auto m = as_u64(j[1]);
    if (!s || !m) return std::nullopt;
    return FileDigest{*s, *m};
  }
  return std::nullopt;
}

// ---- digest checks ----------------------------------------------------------

namespace {

jqb::FileTransferDigest local_digest(const jqb::FileTransferDigest& d) {
  jqb::FileTransferDigest out;
  out.set_id(d.id());
  out.set_file_num(d.file_num());
  return out;
}

// The shared steps: a resumable staging pair, else the destination itself.
// None when there is no regular file at `p`.
vexo_common::Result<std::optional<jqb::FileTransferDigest>> core_check(bool resumable, const stdfs::path& p,
                                                                       const jqb::FileTransferDigest& d) {
  if (resumable) {
    const auto dg = with_suffix(p, ".digest");
    const auto dl = with_suffix(p, ".download");
    struct stat a {}, b {};
    if (::stat(dg.c_str(), &a) == 0 && ::stat(dl.c_str(), &b) == 0) {
      std::string text;
      const int fd = ::open(dg.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<std::size_t>(r));
        ::close(fd);
      }
      auto stored = valid_utf8(text) ? FileDigest::parse(text) : std::nullopt;
      if (stored && stored->modified == d.last_modified() && stored->size == d.file_size()) {
        if (::stat(dl.c_str(), &b) == 0 && b.st_size > 0) {
          auto out = local_digest(d);
          out.set_last_modified(d.last_modified());
          out.set_file_size(d.file_size());
          out.set_transferred_size(static_cast<std::uint64_t>(b.st_size));
          out.set_is_identical(true);
          return std::optional<jqb::FileTransferDigest>(out);
        }
      }
    }
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<jqb::FileTransferDigest>();
  if (::stat(p.c_str(), &st) != 0) return os_err();
  if (st.st_mtim.tv_sec < 0) return Err("modification time is before the epoch");
  const auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  auto out = local_digest(d);
  out.set_last_modified(secs);
  out.set_file_size(static_cast<std::uint64_t>(st.st_size));
  out.set_is_identical(secs == d.last_modified() && st.st_mtim.tv_nsec == 0 &&
                       static_cast<std::uint64_t>(st.st_size) == d.file_size());
  return std::optional<jqb::FileTransferDigest>(out);
}

}  // namespace

vexo_common::Result<DigestCheck> TransferJob::check_download_digest(const jqb::FileTransferDigest& digest,
                                                                     bool peer_can_resume) {
  if (digest.file_num() != file_num && data_stream.is_open()) {
    auto fin = finish_download();
    data_stream.close();
    if (!fin) return fin.err();
  }
  auto p = download_path(digest.file_num());
  if (!p) return p.err();
  bool resumable = false;
  if (peer_can_resume) {
    auto e = path_exists(*p);
    if (!e) return e.err();
    resumable = !*e;
  }
  auto r = core_check(resumable, *p, digest);
  if (!r) return r.err();
  if (*r) return DigestCheck(**r);
  for (const auto& q : {with_suffix(*p, ".download"), with_suffix(*p, ".digest")}) {
    auto e = path_exists(q);
    if (!e) return e.err();
    if (*e) return DigestCheck(StaleStaging{});
  }
  return DigestCheck(NewFile{});
}

vexo_common::Result<DigestCheck> check_local_digest(bool resume, const std::string& path,
                                                    const jqb::FileTransferDigest& digest) {
  auto r = core_check(resume, path, digest);
  if (!r) return r.err();
  if (*r) return DigestCheck(**r);
  return DigestCheck(NewFile{});
}

}  // namespace base::fs
