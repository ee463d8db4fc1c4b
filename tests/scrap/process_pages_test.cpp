// What the process reads of its own memory: the mapping list, read in
// pieces of a fixed buffer, and the page map's word for each page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "scrap/common/process_pages.h"
#include "scrap/common/vpxcodec.h"

namespace {

using scrap::vpxcodec::Mapping;

// Many mappings (every other page of a reserve made writable: each its own
// line), so that the list runs far past one buffer of the reader: every line
// is read, each writable page is listed, and the main thread's stack (a
// named mapping) is not among the private anonymous blocks.
TEST(ProcessPages, TheWholeMappingListIsReadAndPagesTellWhetherTheyHoldAnything) {
  const size_t page = scrap::vpxcodec::page_size();
  constexpr size_t kPairs = 400;
  auto* reserve = static_cast<uint8_t*>(mmap(nullptr, 2 * kPairs * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(reserve, MAP_FAILED);
  for (size_t i = 0; i < kPairs; ++i) ASSERT_EQ(mprotect(reserve + 2 * i * page, page, PROT_READ | PROT_WRITE), 0);

  struct Seen {
    size_t lines = 0;
    uintptr_t last_start = 0;
    bool ordered = true;
  } seen;
  const bool whole = scrap::vpxcodec::for_each_mapping(
      [](const Mapping& m, void* data) {
        auto& s = *static_cast<Seen*>(data);
        s.ordered = s.ordered && m.parsed && m.start >= s.last_start && m.end > m.start;
        s.last_start = m.start;
        ++s.lines;
        return true;
      },
      &seen);
  ASSERT_TRUE(whole);
  std::ifstream maps("/proc/self/maps");
  size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  EXPECT_GT(lines, 2 * kPairs);
  // The test's own reading may see a mapping more or less made meanwhile.
  EXPECT_NEAR(double(seen.lines), double(lines), 4.0);
  EXPECT_TRUE(seen.ordered);

  const auto listed = scrap::vpxcodec::anonymous_mappings();
  size_t found = 0;
  for (size_t i = 0; i < kPairs; ++i) {
    const auto at = reinterpret_cast<uintptr_t>(reserve + 2 * i * page);
    const auto it = listed.find(at);
    found += it != listed.end() && it->second == at + page;
  }
  EXPECT_EQ(found, kPairs);
  const auto on_stack = reinterpret_cast<uintptr_t>(&found);
  for (const auto& [start, end] : listed) EXPECT_FALSE(start <= on_stack && on_stack < end) << "the stack is named";

  // A written page is present; one never written holds nothing.
  if (!scrap::vpxcodec::page_map_readable()) GTEST_SKIP() << "no page map here";
  reserve[0] = 1;
  uint64_t entries[3] = {};
  ASSERT_TRUE(scrap::vpxcodec::read_page_entries(reinterpret_cast<uintptr_t>(reserve), 3, entries));
  EXPECT_NE(entries[0] & scrap::vpxcodec::kPagePresent, 0u);
  EXPECT_EQ(entries[2] & (scrap::vpxcodec::kPagePresent | scrap::vpxcodec::kPageSwapped), 0u);
  munmap(reserve, 2 * kPairs * page);
}

}  // namespace
