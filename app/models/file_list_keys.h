// A file pane's list driven from the keyboard: moving or extending the
// selection by rows and pages, and type-ahead (typed letters select the first
// entry whose name begins with them; the same letter again steps to the next
// one). Rows are all one fixed height, so scroll offsets are row index times
// that height. No widgets here: the pane feeds keys and scroll figures in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/file_records.h"
#include "models/list_search.h"

namespace app::models {

inline constexpr double kFileRowHeight = 32;

// The entries a move lands on: the target alone, or (extending) the entries
// from the selection's first entry (the anchor) to the target, in that
// order. None for an empty list.
std::optional<std::vector<Entry>> navigateSelection(const std::vector<Entry>& entries,
                                                    const std::vector<Entry>& selection, std::int64_t delta,
                                                    bool extend);

// Page Up / Page Down: to the first / last fully visible row, or by a page
// (at least one row) when already there.
std::int64_t pageDelta(const std::vector<Entry>& shown, const std::vector<Entry>& selection, double offset,
                       double viewport, bool down);

// Where the list scrolls so that row `index` is visible: the offset to jump
// to, or none when it is visible already.
std::optional<double> scrollToShow(std::int64_t index, double offset, double viewport);

// The entries whose name contains `search` (case-sensitive), in order.
std::vector<Entry> filteredEntries(const std::vector<Entry>& entries, const std::string& search);

// The entry type-ahead selects (the typed text comes from the list's
// TimeoutStringBuffer, lower-cased): the first whose lower-cased name starts
// with `text` (search), or the next one after the selection's first entry,
// wrapping to the head (next). `keep` when the selection's entry is not in
// the list (nothing changes); `clear` when nothing matches.
struct TypeAheadResult {
  enum Kind { keep, clear, select } kind = keep;
  std::size_t index = 0;
};
TypeAheadResult typeAheadSearch(const std::vector<Entry>& entries, const std::string& text);
TypeAheadResult typeAheadNext(const std::vector<Entry>& entries, const std::vector<Entry>& selection,
                              const std::string& text);

}  // namespace app::models
