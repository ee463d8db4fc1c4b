// The sending side of a transfer job: opening the current file, its digest,
// reading it in blocks (compressed unless already packed) and applying the
// peer's answer for a file, which may skip it or continue at an offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs/names.h"
#include "base/fs/path_parts.h"
#include "base/fs/transfer_job.h"
#include "base/fs/transfer_steps.h"
#include "vexo_common/compress.h"
#include "vexo_common/log.h"

namespace base::fs {

using namespace transfer_steps;
using Conf = DownloadConfirmation::State;

namespace {

bool skip_compression(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 2 && ext.size() != 3) return false;
  for (auto& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  static const char* const kSkip[] = {"xz", "gz", "7z", "zip", "bz2", "jpg", "png", "rar", "tgz"};
  return std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return ext == s; });
}

}  // namespace

namespace transfer_steps {
const std::string& compressed_zero_block() {
  static const std::string zeros = [] {
    const Bytes plain(kBlockSize, 0);
    const auto z = vexo_common::compress::compress(plain);
    return std::string(z.begin(), z.end());
  }();
  return zeros;
}
}  // namespace transfer_steps

// Reported before the next file is opened, so the peer hears of the failed
// file before anything (a digest) about the next one.
std::optional<Err> TransferJob::take_pending_read_error() {
  if (!pending_read_error) return std::nullopt;
  Err e(std::move(*pending_read_error));
  pending_read_error.reset();
  return e;
}

vexo_common::Result<bool> TransferJob::open_current_file() {
  if (auto e = take_pending_read_error()) return *e;
  if (!data_source.is_file()) {
    if (!data_stream.is_open()) {
      auto& buf = std::get<DataSource::Buffer>(data_source.value);
      data_stream = DataStream::memory(std::move(buf.data), buf.pos);
      buf = DataSource::Buffer{};
    }
    return false;
  }
  if (!has_file(file_num)) {
    data_stream.close();
    return true;
  }
  if (data_stream.is_open()) return false;
  const stdfs::path p = join_file_path(data_source.path(), files[static_cast<std::size_t>(file_num)].name());
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  file_confirmed = false;
  file_is_waiting = false;
  if (fd < 0) {
    auto e = os_err();
    ++file_num;
    return e;
  }
  data_stream = DataStream::file(fd);
  return false;
}

vexo_common::Result<FileDigest> TransferJob::current_file_digest() {
  if (!data_stream.is_open()) return Err("file is None");
  if (data_stream.is_memory()) return Err("No digest for buf stream");
  struct stat st {};
  if (::fstat(data_stream.fd(), &st) != 0) return os_err();
  if (st.st_mtim.tv_sec < 0) return Err("modification time is before the epoch");
  return FileDigest{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
}

vexo_common::Result<std::optional<jqb::FileTransferBlock>> TransferJob::read_block() {
  if (auto e = take_pending_read_error()) return *e;
  if (type == JobType::Generic && enable_overwrite_detection && !file_confirmed) return std::nullopt;
  const std::int32_t block_file = file_num;
  std::string name;
  if (data_source.is_file()) {
    if (!has_file(file_num)) {
      data_stream.close();
      return std::nullopt;
    }
    if (files.size() == 1 && files[0].name().empty()) {
      name = final_name(data_source.path()).value_or(std::string());
    } else {
      name = files[static_cast<std::size_t>(file_num)].name();
    }
  }
  jqb::FileTransferBlock block;
  block.set_id(id);
  block.set_file_num(block_file);
  block.set_blk_id(0);
  const bool compressible = data_source.is_file() && !skip_compression(name);
  // A whole block inside a hole costs neither a read nor a compression: it
  // goes as the compressed block of zeros it would have become.
  if (compressible && data_stream.is_open() && !compressed_zero_block().empty() &&
      data_stream.skip_hole(kBlockSize)) {
    block.set_data(compressed_zero_block());
    block.set_compressed(true);
    finished_size += kBlockSize;
    transferred += block.data().size();
    return block;
  }
  // The data is read straight into the message's own buffer: no zeroed
  // scratch block and no copy for a block that stays uncompressed.
  std::string& buf = *block.mutable_data();
  buf.resize(kBlockSize);
  auto* data = reinterpret_cast<std::uint8_t*>(buf.data());
  std::size_t filled = 0;
  for (;;) {
    if (!data_stream.is_open()) return Err("data stream is None");
    auto n = data_stream.read(data + filled, kBlockSize - filled);
    if (!n) {
      ++file_num;
      data_stream.close();
      file_confirmed = false;
      file_is_waiting = false;
      return n.err();
    }
    filled += *n;
    if (*n == 0 || filled == kBlockSize) break;
  }
  buf.resize(filled);
  if (filled == 0) {
    data_stream.close();
    if (!data_source.is_file()) return std::nullopt;
    ++file_num;
    file_confirmed = false;
    file_is_waiting = false;
    return block;
  }
  finished_size += filled;
  bool compressed = false;
  if (compressible) {
    auto z = vexo_common::compress::compress(std::span<const std::uint8_t>(data, filled));
    // An empty result is a failed compression, never a smaller form.
    if (!z.empty() && z.size() < filled) {
      buf.assign(reinterpret_cast<const char*>(z.data()), z.size());
      compressed = true;
    }
  }
  block.set_compressed(compressed);
  transferred += block.data().size();
  return block;
}

void TransferJob::confirm(const jqb::FileTransferSendConfirmRequest& req) {
  using R = jqb::FileTransferSendConfirmRequest;
  if (checked_download()) {
    if (req.id() == id) {
      if (!has_file(req.file_num()) || req.union_case() == R::UNION_NOT_SET) {
        download_confirmation = {Conf::Pending, 0, 0};
      } else if (req.union_case() == R::kOffsetBlk) {
        download_confirmation = {Conf::Confirmed, req.file_num(), req.offset_blk()};
      } else if (req.skip()) {
        download_confirmation = {Conf::Pending, 0, 0};
      } else {
        download_confirmation = {Conf::Confirmed, req.file_num(), 0};
      }
    }
    if (req.union_case() == R::kOffsetBlk && req.offset_blk() != 0) return;
  }
  if (req.file_num() != file_num) {
    NV_DEBUG(LOG_TARGET, "file num truncated, ignoring");
    return;
  }
  if (req.union_case() == R::UNION_NOT_SET) return;
  if (req.union_case() == R::kSkip) {
    if (req.skip()) {
      NV_DEBUG(LOG_TARGET, "skip file {} in job {}", file_num, id);
      data_stream.close();
      NV_DEBUG(LOG_TARGET, "id: {}, file_confirmed: {}", id, false);
      ++files_skipped;
      file_confirmed = false;
      ++file_num;
      file_skipped = true;
      file_is_waiting = false;
    } else {
      set_file_confirmed(true);
    }
    return;
  }
  const std::uint32_t v = req.offset_blk();
  set_file_confirmed(true);
  if (v == 0) return;
  if (!has_file(file_num) || !data_source.is_file()) return;
  // The peer now expects data from byte v on: if the file cannot be reopened
  // there, the file fails instead of being streamed again from its start.
  auto fail = [&](const std::string& why) {
    data_stream.close();
    ++file_num;
    file_confirmed = false;
    file_is_waiting = false;
    pending_read_error = why;
  };
  auto p = file_path(data_source.path(), files[static_cast<std::size_t>(file_num)].name());
  if (!p) return fail("invalid file name");
  const std::string pt = valid_utf8(p->string()) ? p->string() : std::string();
  int fd = -1;
  const auto dl = with_suffix(pt, ".download");
  if (exists_quiet(dl) && exists_quiet(with_suffix(pt, ".digest"))) {
    fd = ::open(dl.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } else if (exists_quiet(pt)) {
    fd = ::open(pt.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    NV_WARN(LOG_TARGET, "File {} not found, cannot seek to offset {}", pt, v);
    return fail("File " + pt + " not found, cannot seek to offset " + std::to_string(v));
  }
  if (fd < 0) {
    const std::string e = std::strerror(errno);
    NV_WARN(LOG_TARGET, "Failed to open file {}: {}", pt, e);
    return fail("Failed to open file " + pt + ": " + e);
  }
  if (::lseek(fd, static_cast<off_t>(v), SEEK_SET) < 0) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    return fail(e);
  }
  data_stream = DataStream::file(fd);
  finished_size += v;
  transferred += v;
}

}  // namespace base::fs
