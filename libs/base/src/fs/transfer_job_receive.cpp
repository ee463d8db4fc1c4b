// The receiving side of a transfer job: blocks written through the staging
// pair ("<name>.download" beside "<name>.digest"), a checked download's
// fresh start or resume at a confirmed offset, and each file's finish, which
// puts it in place with the source's modification time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/names.h"
#include "base/fs/path_parts.h"
#include "base/fs/transfer_job.h"
#include "base/fs/transfer_steps.h"
#include "vexo_common/compress.h"
#include "vexo_common/log.h"

namespace base::fs {

using namespace transfer_steps;
using Conf = DownloadConfirmation::State;

Status TransferJob::write(const jqb::FileTransferBlock& block) {
  return checked_download() ? write_checked(block) : write_plain(block);
}

Status TransferJob::write_bytes(const jqb::FileTransferBlock& block) {
  const auto& raw = block.data();
  Bytes plain;
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(raw.data());
  std::size_t n = raw.size();
  if (block.compressed() && !raw.empty() && raw == compressed_zero_block()) {
    // A whole block of a hole: its zeros need no decoding.
    static const Bytes zeros(kBlockSize, 0);
    p = zeros.data();
    n = zeros.size();
  } else if (block.compressed()) {
    plain = vexo_common::compress::decompress(std::span<const std::uint8_t>(p, n));
    // Nothing decoded from a non-empty block is a broken block, not an
    // empty one: writing nothing would complete a short file.
    if (plain.empty() && n != 0) return Err("failed to decompress file block");
    p = plain.data();
    n = plain.size();
  }
  if (!data_stream.is_open()) return Err(block.compressed() ? "data stream is None" : "file is None");
  if (auto st = data_stream.write_all(p, n); !st) return st;
  finished_size += n;
  transferred += raw.size();
  return Ok();
}

Status TransferJob::write_checked(const jqb::FileTransferBlock& block) {
  if (block.id() != id) return Err("Wrong id");
  if (!has_file(block.file_num())) return Err("Wrong file number");
  if (!(block.file_num() == file_num && data_stream.is_open())) {
    auto fin = finish_download();
    data_stream.close();
    if (!fin) return fin;
    auto p = download_path(block.file_num());
    if (!p) return p.err();
    const bool confirmed = download_confirmation.state == Conf::Confirmed &&
                           download_confirmation.file_num == block.file_num();
    const std::uint32_t offset = confirmed ? download_confirmation.offset : 0;
    bool any = false;
    for (const auto& q : {*p, with_suffix(*p, ".download"), with_suffix(*p, ".digest")}) {
      auto e = path_exists(q);
      if (!e) return e.err();
      if (*e) {
        any = true;
        break;
      }
    }
    if (any && !confirmed) return Err("download overwrite requires confirmation");
    if (confirmed && offset != 0) {
      if (auto st = resume_at(block.file_num(), offset); !st) return st;
    } else {
      if (auto st = fresh_start(block.file_num(), *p); !st) return st;
    }
  }
  // Checked mode writes only into a staging file.
  if (!data_stream.is_file()) return Err("download file stream is missing");
  return write_bytes(block);
}

Status TransferJob::fresh_start(std::int32_t n, const stdfs::path& p) {
  if (auto parent = parent_of(p.string()); parent && !parent->empty())
    if (auto st = create_dirs(*parent); !st) return st;
  const auto dl = with_suffix(p, ".download");
  const auto dg = with_suffix(p, ".digest");
  if (auto st = remove_file_if_exists(dl); !st) return st;
  const int fd = ::open(dl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_err();
  file_num = n;
  data_stream = DataStream::file(fd);
  if (auto st = remove_file_if_exists(dg); !st) return st;
  const int dfd = ::open(dg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (dfd < 0) return os_err();
  DataStream d = DataStream::file(dfd);
  const std::string text = download_digest.to_json_size_first();
  return d.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Status TransferJob::resume_at(std::int32_t n, std::uint32_t offset) {
  auto p = download_path(n);
  if (!p) return p.err();
  auto e = path_exists(*p);
  if (!e) return e.err();
  if (*e) return Err("download overwrite requires confirmation");
  struct stat st {};
  if (::stat(with_suffix(*p, ".digest").c_str(), &st) != 0) return os_err();
  if (!S_ISREG(st.st_mode)) return Err("download resume metadata is not a regular file");
  const auto dl = with_suffix(*p, ".download");
  const int fd = ::open(dl.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_err();
  DataStream f = DataStream::file(fd);
  if (::fstat(fd, &st) != 0) return os_err();
  if (!S_ISREG(st.st_mode)) return Err("download resume staging path is not a regular file");
  if (st.st_nlink != 1) return Err("hard-linked download resume staging file is not allowed");
  if (static_cast<std::uint64_t>(st.st_size) != offset) return Err("download resume offset does not match staging file size");
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return os_err();
  file_num = n;
  data_stream = std::move(f);
  finished_size += offset;
  transferred += offset;
  return Ok();
}

Status TransferJob::write_plain(const jqb::FileTransferBlock& block) {
  if (block.id() != id) return Err("Wrong id");
  if (!data_source.is_file()) {
    if (!data_stream.is_open()) {
      const auto& buf = std::get<DataSource::Buffer>(data_source.value);
      data_stream = DataStream::memory(buf.data, buf.pos);
    }
    return write_bytes(block);
  }
  if (!has_file(block.file_num())) return Err("Wrong file number");
  if (!(block.file_num() == file_num && data_stream.is_open())) {
    plain_finish();
    if (data_stream.is_file() && ::fsync(data_stream.fd()) != 0) return os_err();
    data_stream.close();
    file_num = block.file_num();
    stdfs::path target;
    if (type == JobType::Printer) {
      target = data_source.path();
    } else {
      // Checked again at each file: the destination may have been replaced
      // by a link since the list was accepted.
      const auto& name = files[static_cast<std::size_t>(file_num)].name();
      if (auto st = validate_write_destination(data_source.path()); !st) return st;
      if (auto st = validate_entry_name(name); !st) return st;
      auto t = safe_join(data_source.path(), name);
      if (!t) return t.err();
      target = *t;
      if (auto parent = parent_of(target.string()); parent && !parent->empty()) (void)create_dirs(*parent);
      const auto dg = with_suffix(target, ".digest");
      if (::unlink(dg.c_str()) != 0 && errno != ENOENT) return os_err();
    }
    const stdfs::path out = type == JobType::Printer ? target : with_suffix(target, ".download");
    // Staging names are never followed through a link: a planted link would
    // send the upload to wherever it points.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (type == JobType::Printer ? 0 : O_NOFOLLOW);
    const int fd = ::open(out.c_str(), flags, 0666);
    if (fd < 0) return os_err();
    data_stream = DataStream::file(fd);
    if (type == JobType::Generic) {
      const auto dg = with_suffix(target, ".digest");
      const int dfd = ::open(dg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (dfd >= 0) {
        DataStream d = DataStream::file(dfd);
        const std::string text = download_digest.to_json_sorted();
        (void)d.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      }
    }
  }
  return write_bytes(block);
}

Status TransferJob::finish_download() {
  if (!data_stream.is_open()) return Ok();
  auto p = download_path(file_num);
  if (!p) return p.err();
  auto e = path_exists(*p);
  if (!e) return e.err();
  if (*e) {
    const bool ok = download_confirmation.state == Conf::Confirmed && download_confirmation.file_num == file_num &&
                    download_confirmation.offset == 0;
    if (!ok) return Err("download overwrite requires confirmation");
  }
  if (::rename(with_suffix(*p, ".download").c_str(), p->c_str()) != 0) return os_err();
  if (::unlink(with_suffix(*p, ".digest").c_str()) != 0 && errno != ENOENT) return os_err();
  return set_mtime(*p, files[static_cast<std::size_t>(file_num)].modified_time());
}

void TransferJob::plain_finish() {
  if (type == JobType::Printer || !data_source.is_file() || !has_file(file_num)) return;
  if (!data_stream.is_open()) return;  // only the file that was open is finished
  const auto& entry = files[static_cast<std::size_t>(file_num)];
  auto target = file_path(data_source.path(), entry.name());
  if (!target) return;
  ::unlink(with_suffix(*target, ".digest").c_str());
  ::rename(with_suffix(*target, ".download").c_str(), target->c_str());
  (void)set_mtime(*target, entry.modified_time());
}

void TransferJob::finish_file() {
  if (checked_download()) {
    if (auto st = finish_download(); !st) NV_ERROR(LOG_TARGET, "Failed to finish download {}: {}", id, st.error());
    return;
  }
  plain_finish();
}

void TransferJob::remove_download_file() {
  if (checked_download() && !data_stream.is_open()) return;
  if (type == JobType::Printer || !data_source.is_file() || !has_file(file_num)) return;
  auto target = file_path(data_source.path(), files[static_cast<std::size_t>(file_num)].name());
  if (!target) return;
  ::unlink(with_suffix(*target, ".download").c_str());
  ::unlink(with_suffix(*target, ".digest").c_str());
}

}  // namespace base::fs
