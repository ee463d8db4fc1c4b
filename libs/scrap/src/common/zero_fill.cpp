/*
 * Large zero fills made by libvpx and libaom are redirected here, so that pages which have never
 * held content stay without memory. keep_codec_zero_fills_unbacked walks the loaded objects once
 * and points those libraries' memset slots at codec_memset. From then on codec_memset sends big
 * zero fills to zero_fill_leaving_unbacked, which reads the page map and writes only the pages
 * that have content, and leaves everything else to the ordinary memset. An atomic switch turns the
 * special path off at run time while the slots stay redirected.
 */
#include "scrap/common/zero_fill.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "scrap/common/process_pages.h"
#include "vexo_common/log.h"

namespace scrap::vpxcodec {

namespace {

constexpr const char* kZeroFillTarget = "scrap::common::vpxcodec";

std::atomic<bool>& UNBACKED_ON() {
  static std::atomic<bool> on{true};
  return on;
}

// A page with content: resident or swapped out.
constexpr uint64_t kBacked = kPagePresent | kPageSwapped;

// Page map entries are read in batches into a stack array of 4 KiB; with 4 KiB pages one batch
// covers 2 MiB.
constexpr size_t kEntriesAtOnce = 512;

// Whether a page of [s, e) (whole pages) holds nothing; false too when the
// page map cannot be read.
bool any_unbacked(uintptr_t s, uintptr_t e) {
  uint64_t entries[kEntriesAtOnce];
  for (uintptr_t p = s; p < e;) {
    const size_t count = std::min(kEntriesAtOnce, (e - p) / page_size());
    if (!read_page_entries(p, count, entries)) return false;
    for (size_t i = 0; i < count; ++i) {
      if ((entries[i] & kBacked) == 0) return true;
    }
    p += count * page_size();
  }
  return false;
}

// Whether [s, e) lies wholly in private anonymous mappings of this process
// (no device, no inode: the heap, mapped blocks, stacks).
bool private_anonymous(uintptr_t s, uintptr_t e) {
  struct Cover {
    uintptr_t covered, e;  // [s, covered) is known to be private anonymous
  } cover{s, e};
  (void)for_each_mapping(
      [](const Mapping& m, void* data) {
        auto& c = *static_cast<Cover*>(data);
        // The walk needs mappings in ascending address order. For [0x5000, 0x8000) with mappings
        // 0x4000-0x6000 and 0x6000-0x9000, `covered` goes to 0x6000, then 0x9000, and the range
        // passes. After a hole or a mapping of another kind it can't advance, so the final test
        // fails.
        if (m.start > c.covered) return false;  // a hole: not mapped
        if (c.covered >= m.end) return true;
        if (!is_private_anonymous(m)) return false;
        c.covered = m.end;
        return c.covered < c.e;
      },
      &cover);
  return cover.covered >= e;
}

}  // namespace

// Same result and return value as memset(dst, 0, n). Skipping a page is right only in private
// anonymous memory, where an untouched page reads as zeros; an absent page of a file mapping would
// show the file's bytes instead.
void* zero_fill_leaving_unbacked(void* dst, size_t n) {
  const size_t page = page_size();
  auto* b = static_cast<uint8_t*>(dst);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(b);
  // Only whole pages can be skipped, so the start rounds up and the end down. With 4 KiB pages,
  // 0x20000 bytes at 0x1100 give s = 0x2000 and e = 0x21000: 31 pages, plus 0xf00 bytes before and
  // 0x100 after, which are always written.
  const uintptr_t s = (begin + page - 1) / page * page, e = (begin + n) / page * page;
  // Fewer than a few pages: not worth a look at the page map.
  constexpr size_t kLeastPages = 16;
  // Cheapest tests first, the walk over the mappings last. `e <= s` must precede the subtraction,
  // which would wrap around. When every page has content there is nothing to save, and one plain
  // memset does.
  if (e <= s || (e - s) / page < kLeastPages || !page_map_readable() || !any_unbacked(s, e) || !private_anonymous(s, e)) {
    return std::memset(dst, 0, n);
  }
  std::memset(b, 0, s - begin);
  std::memset(reinterpret_cast<uint8_t*>(e), 0, begin + n - e);
  // The pages with content (resident or swapped out) are written in runs;
  // the others read as zeros already.
  uint64_t entries[kEntriesAtOnce];
  for (uintptr_t p = s; p < e;) {
    const size_t count = std::min(kEntriesAtOnce, (e - p) / page);
    // The batches before p are done, so writing all from p to e still completes the fill.
    if (!read_page_entries(p, count, entries)) {
      std::memset(reinterpret_cast<uint8_t*>(p), 0, e - p);
      break;
    }
    for (size_t i = 0; i < count;) {
      if ((entries[i] & kBacked) == 0) {
        ++i;
        continue;
      }
      // Entries backed, backed, empty, backed give one memset of two pages and one of a single
      // page. A run that crosses a batch's end continues as a new one in the next batch.
      size_t j = i + 1;
      while (j < count && (entries[j] & kBacked) != 0) ++j;
      std::memset(reinterpret_cast<uint8_t*>(p + i * page), 0, (j - i) * page);
      i = j;
    }
    p += count * page;
  }
  return dst;
}

// Drops the whole pages inside the range; partial pages at either end stay, as they may hold a
// neighbour's data. Neither the content nor the kind of mapping is checked here, so the caller
// must pass private anonymous memory whose content may become zeros. Returns the length handed to
// madvise, resident or not, and 0 when no whole page fits or the call fails.
size_t release_zeroed_range(void* p, size_t n) {
  const size_t page = page_size();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t s = (begin + page - 1) / page * page, e = (begin + n) / page * page;
  if (e <= s || ::madvise(reinterpret_cast<void*>(s), e - s, MADV_DONTNEED) != 0) return 0;
  return e - s;
}

void set_codec_zero_fills_unbacked(bool on) { UNBACKED_ON() = on; }

namespace {

// Stands in for memset in the patched libraries, so it must keep memset's contract for every
// argument. Its own memset calls don't come back here, since only the slots of libvpx and libaom
// are changed.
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
// Zero marks an architecture without known relocation types; keep_codec_zero_fills_unbacked then
// patches nothing.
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
  // The tables are read as Rela entries below; PLT relocations in the shorter Rel format would be
  // misread, so such an object is left alone.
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
      // The loader has already made this part read-only, so the store would fault without this. If
      // the page can't be made writable, the slot keeps the original memset.
      if (read_only && ::mprotect(reinterpret_cast<void*>(slot_page), page, PROT_READ | PROT_WRITE) != 0) continue;
      // Other threads may be calling through the slot meanwhile; an atomic store lets them see
      // either the old or the new function, both of which work.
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
  // The static initialiser runs once, even with concurrent callers, and later calls get the stored
  // result. A codec library loaded after that isn't patched.
  static const bool done = [] {
    if (kSanitized || kJumpSlot == 0 || !page_map_readable()) return false;
    Patched patched;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto& p = *static_cast<Patched*>(data);
          const char* name = info->dlpi_name ? info->dlpi_name : "";
          const char* base = std::strrchr(name, '/');
          base = base ? base + 1 : name;
          // Comparing nine characters of the base name also accepts versioned names such as
          // libvpx.so.N.
          if (std::strncmp(base, "libvpx.so", 9) == 0) p.libvpx += patch_memset(*info);
          if (std::strncmp(base, "libaom.so", 9) == 0) p.libaom += patch_memset(*info);
          return 0;
        },
        &patched);
    NV_DEBUG(kZeroFillTarget, "codec zero fills leave untouched pages unbacked: libvpx {}, libaom {} slots",
             patched.libvpx, patched.libaom);
    // True only when both libraries had a slot changed; on false, one of them may still be
    // redirected.
    return patched.libvpx > 0 && patched.libaom > 0;
  }();
  return done;
}

}  // namespace scrap::vpxcodec
