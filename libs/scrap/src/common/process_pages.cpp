#include "scrap/common/process_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scrap::vpxcodec {

namespace {

// The kernel's page map of this process, opened once (-1 where it cannot be
// read, and in a child forked since).
int page_map() {
  static const pid_t opener = ::getpid();
  static const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  return ::getpid() == opener ? fd : -1;
}

Mapping parse_mapping(const char* line) {
  Mapping m;
  char* rest = nullptr;
  m.start = std::strtoull(line, &rest, 16);
  m.end = (rest && *rest == '-') ? std::strtoull(rest + 1, &rest, 16) : 0;
  int used = 0;
  m.parsed = rest && std::sscanf(rest, " %4s %llx %15s %llu%n", m.perms, &m.offset, m.dev, &m.inode, &used) == 4;
  if (m.parsed) {
    const char* after = rest + used;
    while (*after == ' ' || *after == '\t') ++after;
    m.named = *after != '\0';
  }
  return m;
}

}  // namespace

size_t page_size() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

bool is_private_anonymous(const Mapping& m) {
  return m.parsed && m.perms[1] == 'w' && m.perms[3] == 'p' && m.inode == 0 && std::strcmp(m.dev, "00:00") == 0;
}

bool for_each_mapping(bool (*visit)(const Mapping&, void*), void* data) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  size_t have = 0;
  bool whole = false;
  for (bool stopped = false; !stopped;) {
    const ssize_t got = ::read(fd, buf + have, sizeof(buf) - have);
    if (got < 0) break;
    if (got == 0) {
      whole = have == 0;  // a last line without its newline is not taken
      break;
    }
    have += size_t(got);
    size_t line = 0;
    for (;;) {
      const void* nl = std::memchr(buf + line, '\n', have - line);
      if (!nl) break;
      const size_t end = size_t(static_cast<const char*>(nl) - buf);
      buf[end] = '\0';
      const Mapping m = parse_mapping(buf + line);
      line = end + 1;
      if (!visit(m, data)) {
        stopped = true;
        whole = true;
        break;
      }
    }
    if (stopped) break;
    // A line longer than the buffer holds no mapping a path can name.
    if (line == 0 && have == sizeof(buf)) break;
    std::memmove(buf, buf + line, have - line);
    have -= line;
  }
  ::close(fd);
  return whole;
}

bool page_map_readable() { return page_map() >= 0; }

bool read_page_entries(uintptr_t first, size_t count, uint64_t* out) {
  const int fd = page_map();
  if (fd < 0) return false;
  const size_t bytes = count * sizeof(uint64_t);
  const off_t at = off_t(first / page_size() * sizeof(uint64_t));
  return ::pread(fd, out, bytes, at) == ssize_t(bytes);
}

}  // namespace scrap::vpxcodec
