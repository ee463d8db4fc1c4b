#include "scrap/common/zero_fill.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexo_common/log.h"

namespace scrap::vpxcodec {

namespace {

constexpr const char* kZeroFillTarget = "scrap::common::vpxcodec";

std::atomic<bool>& UNBACKED_ON() {
  static std::atomic<bool> on{true};
  return on;
}

size_t page_size() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

// The kernel's page map of this process, opened once (-1 where it cannot be
// read, and in a child forked since, for which it would tell the parent's
// pages).
int page_map() {
  static const pid_t opener = ::getpid();
  static const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  return ::getpid() == opener ? fd : -1;
}

// A page map entry: resident (bit 63) or swapped out (bit 62). A page of
// private anonymous memory that is neither has never held anything since it
// was mapped or dropped, and reads as zeros.
constexpr uint64_t kBacked = (uint64_t(1) << 63) | (uint64_t(1) << 62);

// Reads the entries of `count` pages from the page at `first`; false on a
// short read.
bool read_entries(uintptr_t first, size_t count, uint64_t* out) {
  const size_t bytes = count * sizeof(uint64_t);
  const off_t at = off_t(first / page_size() * sizeof(uint64_t));
  return ::pread(page_map(), out, bytes, at) == ssize_t(bytes);
}

constexpr size_t kEntriesAtOnce = 512;

// Whether a page of [s, e) (whole pages) holds nothing; false too when the
// page map cannot be read.
bool any_unbacked(uintptr_t s, uintptr_t e) {
  uint64_t entries[kEntriesAtOnce];
  for (uintptr_t p = s; p < e;) {
    const size_t count = std::min(kEntriesAtOnce, (e - p) / page_size());
    if (!read_entries(p, count, entries)) return false;
    for (size_t i = 0; i < count; ++i) {
      if ((entries[i] & kBacked) == 0) return true;
    }
    p += count * page_size();
  }
  return false;
}

// Whether [s, e) lies wholly in private anonymous mappings of this process
// (no device, no inode: the heap, mapped blocks, stacks), read from
// /proc/self/maps without allocating. A line is "start-end perms offset
// dev inode [path]".
bool private_anonymous(uintptr_t s, uintptr_t e) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  size_t have = 0;
  uintptr_t covered = s;  // [s, covered) is known to be private anonymous
  bool done = false;
  while (!done) {
    const ssize_t got = ::read(fd, buf + have, sizeof(buf) - have);
    if (got <= 0) break;
    have += size_t(got);
    size_t line = 0;
    for (;;) {
      const void* nl = std::memchr(buf + line, '\n', have - line);
      if (!nl) break;
      const size_t end = size_t(static_cast<const char*>(nl) - buf);
      buf[end] = '\0';
      const char* l = buf + line;
      char* rest = nullptr;
      const uintptr_t start = std::strtoull(l, &rest, 16);
      const uintptr_t stop = (rest && *rest == '-') ? std::strtoull(rest + 1, &rest, 16) : 0;
      char perms[5] = {};
      unsigned long long offset = 0, inode = 0;
      char dev[16] = {};
      const bool parsed = rest && std::sscanf(rest, " %4s %llx %15s %llu", perms, &offset, dev, &inode) == 4;
      const bool anon = parsed && perms[1] == 'w' && perms[3] == 'p' && inode == 0 && std::strcmp(dev, "00:00") == 0;
      if (start <= covered && covered < stop) {
        if (!anon) {
          done = true;
          break;
        }
        covered = stop;
        if (covered >= e) {
          done = true;
          break;
        }
      } else if (start > covered) {
        done = true;  // a hole: not mapped
        break;
      }
      line = end + 1;
    }
    if (done) break;
    // A line longer than the buffer is no line of an anonymous mapping.
    if (line == 0 && have == sizeof(buf)) break;
    std::memmove(buf, buf + line, have - line);
    have -= line;
  }
  ::close(fd);
  return covered >= e;
}

}  // namespace

void* zero_fill_leaving_unbacked(void* dst, size_t n) {
  const size_t page = page_size();
  auto* b = static_cast<uint8_t*>(dst);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(b);
  const uintptr_t s = (begin + page - 1) / page * page, e = (begin + n) / page * page;
  // Fewer than a few pages: not worth a look at the page map.
  constexpr size_t kLeastPages = 16;
  if (e <= s || (e - s) / page < kLeastPages || page_map() < 0 || !any_unbacked(s, e) || !private_anonymous(s, e)) {
    return std::memset(dst, 0, n);
  }
  std::memset(b, 0, s - begin);
  std::memset(reinterpret_cast<uint8_t*>(e), 0, begin + n - e);
  // The pages with content (resident or swapped out) are written in runs;
  // the others read as zeros already.
  uint64_t entries[kEntriesAtOnce];
  for (uintptr_t p = s; p < e;) {
    const size_t count = std::min(kEntriesAtOnce, (e - p) / page);
    if (!read_entries(p, count, entries)) {
      std::memset(reinterpret_cast<uint8_t*>(p), 0, e - p);
      break;
    }
    for (size_t i = 0; i < count;) {
      if ((entries[i] & kBacked) == 0) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < count && (entries[j] & kBacked) != 0) ++j;
      std::memset(reinterpret_cast<uint8_t*>(p + i * page), 0, (j - i) * page);
      i = j;
    }
    p += count * page;
  }
  return dst;
}

size_t release_zeroed_range(void* p, size_t n) {
  const size_t page = page_size();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t s = (begin + page - 1) / page * page, e = (begin + n) / page * page;
  if (e <= s || ::madvise(reinterpret_cast<void*>(s), e - s, MADV_DONTNEED) != 0) return 0;
  return e - s;
}

void set_codec_zero_fills_unbacked(bool on) { UNBACKED_ON() = on; }

namespace {

void* codec_memset(void* dst, int c, size_t n) {
  if (c != 0 || n < kLeastUnbackedFill || !UNBACKED_ON().load(std::memory_order_relaxed)) {
    return std::memset(dst, c, n);
  }
  return zero_fill_leaving_unbacked(dst, n);
}

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#else
constexpr uint32_t kJumpSlot = 0, kGlobDat = 0;
#endif

struct Patched {
  int libvpx = 0;
  int libaom = 0;
};

// Points the object's imported memset (its PLT and GOT slots) at
// codec_memset; the number of slots changed. A slot in the object's
// read-only-after-relocation part is made writable for the change only.
int patch_memset(const dl_phdr_info& info) {
  const ElfW(Dyn)* dynamic = nullptr;
  uintptr_t relro = 0, relro_end = 0;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro = info.dlpi_addr + ph.p_vaddr;
      relro_end = relro + ph.p_memsz;
    }
  }
  if (!dynamic) return 0;
  // The loader leaves some of these addresses relative to the object, and
  // makes others absolute.
  const auto at = [&](ElfW(Addr) p) { return p < info.dlpi_addr ? p + info.dlpi_addr : p; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  bool rela_plt = true;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_PLTREL: rela_plt = d->d_un.d_val == DT_RELA; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symbols || !names || !rela_plt) return 0;
  const size_t page = page_size();
  int patched = 0;
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const uint32_t type = uint32_t(ELF64_R_TYPE(r.r_info));
      if (type == 0 || (type != kJumpSlot && type != kGlobDat)) continue;
      if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, "memset") != 0) continue;
      auto* slot = reinterpret_cast<void**>(info.dlpi_addr + r.r_offset);
      const uintptr_t slot_page = reinterpret_cast<uintptr_t>(slot) / page * page;
      const bool read_only = relro <= uintptr_t(slot) && uintptr_t(slot) < relro_end;
      if (read_only && ::mprotect(reinterpret_cast<void*>(slot_page), page, PROT_READ | PROT_WRITE) != 0) continue;
      __atomic_store_n(slot, reinterpret_cast<void*>(&codec_memset), __ATOMIC_RELEASE);
      if (read_only) (void)::mprotect(reinterpret_cast<void*>(slot_page), page, PROT_READ);
      ++patched;
    }
  }
  return patched;
}

}  // namespace

bool keep_codec_zero_fills_unbacked() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  static const bool done = [] {
    if (kSanitized || kJumpSlot == 0 || page_map() < 0) return false;
    Patched patched;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto& p = *static_cast<Patched*>(data);
          const char* name = info->dlpi_name ? info->dlpi_name : "";
          const char* base = std::strrchr(name, '/');
          base = base ? base + 1 : name;
          if (std::strncmp(base, "libvpx.so", 9) == 0) p.libvpx += patch_memset(*info);
          if (std::strncmp(base, "libaom.so", 9) == 0) p.libaom += patch_memset(*info);
          return 0;
        },
        &patched);
    NV_DEBUG(kZeroFillTarget, "codec zero fills leave untouched pages unbacked: libvpx {}, libaom {} slots",
             patched.libvpx, patched.libaom);
    return patched.libvpx > 0 && patched.libaom > 0;
  }();
  return done;
}

}  // namespace scrap::vpxcodec
