// The job's local side as a stream: a file read by its data (holes filled
// without a read) and written with zeros at its end left as holes, or an
// in-memory buffer with a position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs/transfer_job.h"
#include "base/fs/transfer_steps.h"
#include "vexo_common/password_security.h"

namespace base::fs {

using namespace transfer_steps;

namespace {

std::string lossy(const std::string& s) { return vexo_common::password_security::utf8_lossy(s); }

}  // namespace

std::string DataSource::text() const { return is_file() ? "File: " + lossy(path()) : "Bytes"; }
std::string DataSource::to_path_text() const { return is_file() ? lossy(path()) : std::string(); }

DataStream DataStream::file(int fd) {
  DataStream s;
  s.fd_ = fd;
  return s;
}

DataStream DataStream::memory(Bytes data, std::size_t pos) {
  DataStream s;
  s.mem_ = true;
  s.data_ = std::move(data);
  s.pos_ = pos;
  return s;
}

DataStream::DataStream(DataStream&& o) noexcept { *this = std::move(o); }

DataStream& DataStream::operator=(DataStream&& o) noexcept {
  if (this == &o) return *this;
  close();
  fd_ = std::exchange(o.fd_, -1);
  mem_ = std::exchange(o.mem_, false);
  data_ = std::move(o.data_);
  pos_ = std::exchange(o.pos_, 0);
  layout_known_ = std::exchange(o.layout_known_, false);
  sparse_ = std::exchange(o.sparse_, false);
  at_ = std::exchange(o.at_, 0);
  data_end_ = std::exchange(o.data_end_, 0);
  hole_end_ = std::exchange(o.hole_end_, 0);
  write_end_ = std::exchange(o.write_end_, WriteEnd::Unknown);
  wpos_ = std::exchange(o.wpos_, 0);
  return *this;
}

DataStream::~DataStream() { close(); }

void DataStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  mem_ = false;
  data_.clear();
  pos_ = 0;
  layout_known_ = sparse_ = false;
  at_ = data_end_ = hole_end_ = 0;
  write_end_ = WriteEnd::Unknown;
  wpos_ = 0;
}

void DataStream::learn_layout() {
  if (layout_known_ || fd_ < 0) return;
  layout_known_ = true;
  struct stat st {};
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  // Fewer blocks than the size needs: the file has holes.
  if (at >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size)) {
    sparse_ = true;
    at_ = data_end_ = hole_end_ = static_cast<std::uint64_t>(at);
  }
}

vexo_common::Result<std::size_t> DataStream::read(std::uint8_t* out, std::size_t n) {
  if (mem_) {
    const std::size_t k = pos_ >= data_.size() ? 0 : std::min(n, data_.size() - pos_);
    // An empty buffer has no storage: memcpy may not be handed its null.
    if (k > 0) std::memcpy(out, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  learn_layout();
  return sparse_ ? read_sparse(out, n) : read_fd(out, n);
}

bool DataStream::skip_hole(std::size_t n) {
  if (mem_ || fd_ < 0) return false;
  learn_layout();
  if (!sparse_ || !locate() || !sparse_ || hole_end_ < at_ + n) return false;
  at_ += n;
  return true;
}

vexo_common::Result<std::size_t> DataStream::read_fd(std::uint8_t* out, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, out, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return os_err();
  }
}

Status DataStream::locate() {
  if (at_ < hole_end_ || at_ < data_end_) return Ok();
  const off_t data = ::lseek(fd_, static_cast<off_t>(at_), SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    // No data after here: the rest up to the end is a hole.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_err();
    hole_end_ = std::max<std::uint64_t>(at_, static_cast<std::uint64_t>(st.st_size));
    return Ok();
  }
  if (data < 0) {
    // The file system cannot tell: read it all as it comes.
    sparse_ = false;
    if (::lseek(fd_, static_cast<off_t>(at_), SEEK_SET) < 0) return os_err();
    return Ok();
  }
  hole_end_ = static_cast<std::uint64_t>(data);
  if (hole_end_ > at_) return Ok();
  const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
  if (hole < 0) return os_err();
  data_end_ = static_cast<std::uint64_t>(hole);
  if (::lseek(fd_, data, SEEK_SET) < 0) return os_err();
  return Ok();
}

vexo_common::Result<std::size_t> DataStream::read_sparse(std::uint8_t* out, std::size_t n) {
  if (auto st = locate(); !st) return st.err();
  if (!sparse_) return read_fd(out, n);
  if (at_ < hole_end_) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, hole_end_ - at_));
    std::memset(out, 0, k);
    at_ += k;
    return k;
  }
  if (at_ >= data_end_) return std::size_t{0};  // at the end
  auto r = read_fd(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, data_end_ - at_)));
  if (!r) return r;
  // The file ended early (it was cut short while being sent): so does the stream.
  if (*r == 0) data_end_ = at_;
  at_ += *r;
  return r;
}

Status DataStream::write_all(const std::uint8_t* data, std::size_t n) {
  if (mem_) {
    if (pos_ > data_.size()) data_.resize(pos_, 0);
    const std::size_t overlap = std::min(n, data_.size() - pos_);
    if (overlap > 0) std::memcpy(data_.data() + pos_, data, overlap);
    data_.insert(data_.end(), data + overlap, data + n);
    pos_ += n;
    return Ok();
  }
  if (n > 0 && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0) {
    if (write_end_ == WriteEnd::Unknown) {
      struct stat st {};
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      const bool at_end = at >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && at >= st.st_size;
      write_end_ = at_end ? WriteEnd::AtEnd : WriteEnd::Inside;
      wpos_ = at_end ? static_cast<std::uint64_t>(at) : 0;
    }
    if (write_end_ == WriteEnd::AtEnd) {
      const auto end = static_cast<off_t>(wpos_ + n);
      if (::ftruncate(fd_, end) == 0 && ::lseek(fd_, end, SEEK_SET) == end) {
        wpos_ += n;
        return Ok();
      }
      // The file system cannot grow a file this way: the zeros are written.
      if (::lseek(fd_, static_cast<off_t>(wpos_), SEEK_SET) < 0) return os_err();
      write_end_ = WriteEnd::Inside;
    }
  }
  std::size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(fd_, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (w == 0) return Err(vexo_common::ErrorKind::Other, "failed to write whole buffer");
    off += static_cast<std::size_t>(w);
  }
  if (write_end_ == WriteEnd::AtEnd) wpos_ += n;
  return Ok();
}

Status write_data_stream(DataStream& stream, const std::uint8_t* data, std::size_t n) {
  if (!stream.is_open()) return Err("data stream is None");
  return stream.write_all(data, n);
}

}  // namespace base::fs
