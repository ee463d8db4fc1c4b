#include "keyboard/compose.h"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

namespace keyboard {

Composer::Composer() {
  ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!ctx_) return;
  const char* locale = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (const char* v = std::getenv(var); v && *v) {
      locale = v;
      break;
    }
  table_ = xkb_compose_table_new_from_locale(ctx_, locale ? locale : "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (table_) state_ = xkb_compose_state_new(table_, XKB_COMPOSE_STATE_NO_FLAGS);
}

Composer::~Composer() {
  if (state_) xkb_compose_state_unref(state_);
  if (table_) xkb_compose_table_unref(table_);
  if (ctx_) xkb_context_unref(ctx_);
}

Composer::Step Composer::feed(std::uint32_t keysym, std::string& text) {
  if (!state_ || xkb_compose_state_feed(state_, static_cast<xkb_keysym_t>(keysym)) == XKB_COMPOSE_FEED_IGNORED)
    return Step::Plain;
  switch (xkb_compose_state_get_status(state_)) {
    case XKB_COMPOSE_COMPOSING:
      return Step::Pending;
    case XKB_COMPOSE_COMPOSED: {
      char buf[64];
      const int n = xkb_compose_state_get_utf8(state_, buf, sizeof buf);
      xkb_compose_state_reset(state_);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return Step::Cancelled;
      text.assign(buf, static_cast<std::size_t>(n));
      return Step::Composed;
    }
    case XKB_COMPOSE_CANCELLED:
      xkb_compose_state_reset(state_);
      return Step::Cancelled;
    default:
      return Step::Plain;
  }
}

}  // namespace keyboard
