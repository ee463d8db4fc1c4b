// What the kernel tells of this process's own memory: its mappings (from
// /proc/self/maps) and the state of its pages (from /proc/self/pagemap).
// Both readers allocate nothing, so that the codec libraries' zero fills
// (zero_fill.h), which run inside their memset, can use them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scrap::vpxcodec {

size_t page_size();

// One line of /proc/self/maps: "start-end perms offset dev inode [path]".
struct Mapping {
  uintptr_t start = 0, end = 0;
  char perms[5] = {};  // "rw-p" and the like
  unsigned long long offset = 0, inode = 0;
  char dev[16] = {};  // "00:00" for memory of no file
  bool parsed = false;  // false: the fields after the range could not be read
  bool named = false;   // a path or a name such as "[heap]" follows the inode
};

// Private memory of no file or device that may be written (the heap, mapped
// blocks, stacks).
bool is_private_anonymous(const Mapping& m);

// Calls `visit` with each mapping of this process in address order until it
// answers false. False when the list could not be read to its end (not
// readable at all, or a line longer than a path can make it).
bool for_each_mapping(bool (*visit)(const Mapping&, void*), void* data);

// Page map entries of the pages: present in memory (bit 63) or swapped out
// (bit 62). A page of private anonymous memory that is neither has never
// held anything since it was mapped or dropped, and reads as zeros.
inline constexpr uint64_t kPagePresent = uint64_t(1) << 63;
inline constexpr uint64_t kPageSwapped = uint64_t(1) << 62;
// Whether the page map can be read (not in a child forked since it was
// opened, for which it would tell the parent's pages).
bool page_map_readable();
// The entries of the `count` pages from the page at `first`; false when the
// page map cannot be read or the read came short.
bool read_page_entries(uintptr_t first, size_t count, uint64_t* out);

}  // namespace scrap::vpxcodec
