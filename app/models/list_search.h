// Keyboard type-ahead of lists: typed characters collect into a short search
// text (restarting after 1.5 s of calm); typing the one character that the
// text consists of again asks for the next match instead. The list view
// (widgets/list_search_action_listener.h) feeds it its key presses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "models/common/scheduler.h"

namespace app::models {

enum class ListSearchAction { search, next };

// The collecting buffer of one list.
class TimeoutStringBuffer {
 public:
  static constexpr std::int64_t kTimeoutMs = 1500;
  explicit TimeoutStringBuffer(const Scheduler& clock) : clock_(clock) {}

  // Takes one typed character (any case) and says what to do with buffer().
  ListSearchAction input(std::string_view text);
  const std::string& buffer() const { return buffer_; }

 private:
  const Scheduler& clock_;
  std::string buffer_;
  std::int64_t last_ = 0;
  bool started_ = false;
};

// `text` in lower case, letters beyond ASCII included: what the typed text
// and the names it is matched with are compared as.
std::string lowerText(std::string_view text);

// Whether a key's character text is typed text for the search: not empty
// and not a single control character (0-31, 127-159: Enter, Tab, Escape...).
bool isSearchText(std::string_view text);

// One key press of a list with type-ahead: ignored unless isSearchText,
// otherwise through the buffer to onSearch or onNext with the search text.
// Answers whether the key was taken.
bool handleListSearchKey(TimeoutStringBuffer& buffer, std::string_view text,
                         const std::function<void(const std::string&)>& onNext,
                         const std::function<void(const std::string&)>& onSearch);

}  // namespace app::models
