#pragma once
// Reading a whole (small) file, such as a /proc entry, without exceptions.
#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace vexo_common {

// The file's bytes; empty when it cannot be opened. A read that fails part
// way (a /proc entry of a process that has just ended answers ESRCH) keeps
// what was read so far and clears `*ok`, where the stream library would throw.
inline std::string read_whole_file(const std::filesystem::path& path, bool* ok = nullptr) {
  if (ok) *ok = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  bool good = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      good = false;
      break;
    }
  }
  ::close(fd);
  if (ok) *ok = good;
  return out;
}

}  // namespace vexo_common
