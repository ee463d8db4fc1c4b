// A pane's list from the keyboard: moves and extensions of the selection,
// page steps against the visible rows, and type-ahead.
#include <gtest/gtest.h>

#include "models/file_list_keys.h"

namespace {

using namespace app::models;

std::vector<Entry> entries(const std::vector<std::string>& names) {
  std::vector<Entry> out;
  for (const auto& n : names) {
    Entry e;
    e.name = n;
    e.path = "/d/" + n;
    e.entryType = n == "C:" ? 3 : 4;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> names(const std::optional<std::vector<Entry>>& es) {
  std::vector<std::string> out;
  if (es)
    for (const auto& e : *es) out.push_back(e.name);
  return out;
}

TEST(FileListKeys, MovesAndExtensionsFromTheSelection) {
  const auto list = entries({"a", "b", "c", "d", "e", "f"});
  auto pick = [&](std::initializer_list<int> is) {
    std::vector<Entry> s;
    for (int i : is) s.push_back(list[static_cast<std::size_t>(i)]);
    return s;
  };
  const std::int64_t n = static_cast<std::int64_t>(list.size());
  struct Case {
    const char* what;
    std::vector<Entry> selection;
    std::int64_t delta;
    bool extend;
    std::vector<std::string> want;
  } cases[] = {
      {"down from nothing: the first", {}, 1, false, {"a"}},
      {"up from nothing: the last", {}, -1, false, {"f"}},
      {"home", pick({3}), -n, false, {"a"}},
      {"end", pick({3}), n, false, {"f"}},
      {"down stops at the end", pick({5}), 1, false, {"f"}},
      {"shift-down from d", pick({3}), 1, true, {"d", "e"}},
      {"shift-up back to the anchor", pick({3, 4}), -1, true, {"d"}},
      {"shift-up past the anchor", pick({3}), -2, true, {"d", "c", "b"}},
      {"shift-end from the anchor", pick({3, 4}), n, true, {"d", "e", "f"}},
      {"extend with nothing selected is a move", {}, 1, true, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(navigateSelection(list, c.selection, c.delta, c.extend)), c.want) << c.what;
  EXPECT_FALSE(navigateSelection({}, {}, 1, false));

  // Page steps: rows 0-9 of 32 px, a viewport of 4 rows at offset 0 shows
  // rows 0-3 fully.
  const auto ten = entries({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
  EXPECT_EQ(pageDelta(ten, {}, 0, 128, true), 4);           // to row 3
  EXPECT_EQ(pageDelta(ten, {ten[1]}, 0, 128, true), 2);     // below the last visible row: to it
  EXPECT_EQ(pageDelta(ten, {ten[3]}, 0, 128, true), 3);     // on it: a page
  EXPECT_EQ(pageDelta(ten, {ten[6]}, 96, 128, false), -3);  // rows 3-6 shown: up to row 3
  EXPECT_EQ(pageDelta(ten, {ten[3]}, 96, 128, false), -3);
  EXPECT_EQ(pageDelta(ten, {ten[0]}, 0, 40, true), 1);      // one row visible: at least one row
  // Scrolling so that the row reached shows.
  EXPECT_EQ(scrollToShow(1, 64, 128), std::optional<double>(32));
  EXPECT_EQ(scrollToShow(6, 0, 128), std::optional<double>(96));
  EXPECT_EQ(scrollToShow(2, 0, 128), std::nullopt);
}

TEST(FileListKeys, TypeAheadFindsAndSteps) {
  // The typed text comes lower-cased from the list's buffer (tested with the
  // other lists' type-ahead); names are matched lower-cased, letters beyond
  // ASCII too.
  const auto list = entries({"apple", "Docs", "data", "dog", "zip", "\xc3\x89t\xc3\xa9"});  // "Été"
  auto found = typeAheadSearch(list, "do");
  EXPECT_EQ(found.kind, TypeAheadResult::select);
  EXPECT_EQ(found.index, 1u);
  EXPECT_EQ(typeAheadSearch(list, "\xc3\xa9").index, 5u);  // "é" finds "Été"
  EXPECT_EQ(typeAheadSearch(list, "q").kind, TypeAheadResult::clear);
  // "d" again steps on and wraps after the last match.
  EXPECT_EQ(typeAheadNext(list, {list[1]}, "d").index, 2u);
  EXPECT_EQ(typeAheadNext(list, {list[3]}, "d").index, 1u);
  EXPECT_EQ(typeAheadNext(list, {}, "d").index, 1u);
  EXPECT_EQ(typeAheadNext(list, {entries({"gone"})[0]}, "d").kind, TypeAheadResult::keep);
  EXPECT_EQ(typeAheadNext(list, {list[0]}, "q").kind, TypeAheadResult::clear);

  EXPECT_EQ(filteredEntries(list, "o").size(), 2u);  // "Docs", "dog": case-sensitive
  EXPECT_EQ(filteredEntries(list, "").size(), list.size());
}

}  // namespace
