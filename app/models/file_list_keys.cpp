#include "models/file_list_keys.h"

#include <algorithm>
#include <cmath>

#include "models/common/debug_print.h"
#include "models/file_controller.h"

namespace app::models {

namespace {

std::int64_t indexOf(const std::vector<Entry>& entries, const Entry& e) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i] == e) return static_cast<std::int64_t>(i);
  return -1;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::optional<std::vector<Entry>> navigateSelection(const std::vector<Entry>& entries,
                                                    const std::vector<Entry>& selection, std::int64_t delta,
                                                    bool extend) {
  if (entries.empty()) return std::nullopt;
  const auto n = static_cast<std::int64_t>(entries.size());
  const std::int64_t current = selection.empty() ? -1 : indexOf(entries, selection.back());
  const std::int64_t base = current >= 0 ? current : (delta >= 1 ? -1 : n);
  const std::int64_t target = std::clamp(base + delta, std::int64_t{0}, n - 1);
  if (!extend || current < 0) return std::vector<Entry>{entries[static_cast<std::size_t>(target)]};
  std::int64_t anchor = indexOf(entries, selection.front());
  if (anchor < 0) anchor = current;
  std::vector<Entry> out;
  const std::int64_t step = target >= anchor ? 1 : -1;
  for (std::int64_t i = anchor;; i += step) {
    out.push_back(entries[static_cast<std::size_t>(i)]);
    if (i == target) break;
  }
  return out;
}

std::int64_t pageDelta(const std::vector<Entry>& shown, const std::vector<Entry>& selection, double offset,
                       double viewport, bool down) {
  std::int64_t current = selection.empty() ? -1 : indexOf(shown, selection.back());
  const auto first = static_cast<std::int64_t>(std::ceil(offset / kFileRowHeight));
  const auto last = static_cast<std::int64_t>(std::floor((offset + viewport) / kFileRowHeight)) - 1;
  const std::int64_t page = std::max<std::int64_t>(1, last - first);
  if (current < 0) current = down ? -1 : static_cast<std::int64_t>(shown.size());
  if (down) return current < last ? last - current : page;
  return first < current ? first - current : -page;
}

std::optional<double> scrollToShow(std::int64_t index, double offset, double viewport) {
  const double top = static_cast<double>(index) * kFileRowHeight;
  if (top < offset) return top;
  if (top + kFileRowHeight > offset + viewport) return top + kFileRowHeight - viewport;
  return std::nullopt;
}

std::vector<Entry> filteredEntries(const std::vector<Entry>& entries, const std::string& search) {
  if (search.empty()) return entries;
  std::vector<Entry> out;
  for (const auto& e : entries)
    if (e.name.find(search) != std::string::npos) out.push_back(e);
  return out;
}

TypeAheadResult typeAheadSearch(const std::vector<Entry>& entries, const std::string& text) {
  debugPrint("searching for " + text);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (startsWith(lowerText(entries[i].name), text)) return {TypeAheadResult::select, i};
  return {TypeAheadResult::clear, 0};
}

TypeAheadResult typeAheadNext(const std::vector<Entry>& entries, const std::vector<Entry>& selection,
                              const std::string& text) {
  debugPrint("searching next for " + text);
  std::size_t start = 0;
  if (!selection.empty()) {
    const auto i = indexOf(entries, selection.front());
    if (i < 0) return {TypeAheadResult::keep, 0};
    start = static_cast<std::size_t>(i) + 1;
  }
  for (std::size_t i = start; i < entries.size(); ++i)
    if (startsWith(lowerText(entries[i].name), text)) return {TypeAheadResult::select, i};
  debugPrint("restart search from head");
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (startsWith(lowerText(entries[i].name), text)) return {TypeAheadResult::select, i};
  return {TypeAheadResult::clear, 0};
}

}  // namespace app::models
