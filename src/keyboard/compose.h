// The local dead-key and compose sequences, as a window's input method would
// apply them, for the key paths that get the keys without one: the keyboard
// grab (it takes the keys from the desktop, which would otherwise compose
// them) and the session window's own key events (GTK's raw key events do not
// compose).
#pragma once

#include <cstdint>
#include <string>

struct xkb_context;
struct xkb_compose_table;
struct xkb_compose_state;

namespace keyboard {

// The compose table of the locale in LC_ALL, LC_CTYPE or LANG ("C" without
// one). Not thread-safe: one user at a time.
class Composer {
 public:
  Composer();
  ~Composer();
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  enum class Step { Plain, Pending, Composed, Cancelled };
  // Feeds the keysym of a press; for Composed, `text` is the result.
  Step feed(std::uint32_t keysym, std::string& text);

 private:
  xkb_context* ctx_ = nullptr;
  xkb_compose_table* table_ = nullptr;
  xkb_compose_state* state_ = nullptr;
};

}  // namespace keyboard
