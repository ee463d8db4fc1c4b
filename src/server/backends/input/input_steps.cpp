#include "server/backends/input/input_steps.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "server/backends/host_input.h"
#include "vexo_common/log.h"

namespace server::input {

using enigo::Tavrel;
using enigo::TavrelKey;
using enigo::TavrelKeyId;

vexo_common::HookSlot<std::function<vexo_common::Status(const std::string&)>>& CLIPBOARD_TEXT_WRITER() {
  static vexo_common::HookSlot<std::function<vexo_common::Status(const std::string&)>> v;
  return v;
}

vexo_common::Locked<std::vector<RecentInputText>>& RECENT_INPUT_TEXTS() {
  static vexo_common::Locked<std::vector<RecentInputText>> v;
  return v;
}

namespace {
std::string recent_text_key(const std::string& text);
void prune_recent_input_texts(std::vector<RecentInputText>& list, vexo_common::Instant now);
}  // namespace

bool is_recent_input_text(const std::string& text) {
  if (!input::injector().notes_pasted_text()) return false;
  const auto key = recent_text_key(text);
  if (key.empty()) return false;
  const auto now = input_clock().now();
  return RECENT_INPUT_TEXTS().with([&](auto& list) {
    prune_recent_input_texts(list, now);
    return std::any_of(list.begin(), list.end(), [&](const RecentInputText& e) { return e.key == key; });
  });
}

bool is_printable_ascii(std::uint32_t c) { return c >= 0x20 && c <= 0x7E; }

namespace {

// The first 1024 characters of a text (invalid UTF-8 made valid first).
std::string recent_text_key(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  const glong chars = g_utf8_strlen(valid, -1);
  const gchar* end = chars > 1024 ? g_utf8_offset_to_pointer(valid, 1024) : valid + std::strlen(valid);
  std::string key(static_cast<const char*>(valid), end);
  g_free(valid);
  return key;
}

// Drops the entries more than 1 s old, then all but the newest 256.
void prune_recent_input_texts(std::vector<RecentInputText>& list, vexo_common::Instant now) {
  std::erase_if(list, [&](const RecentInputText& e) { return now - e.at > std::chrono::seconds(1); });
  if (list.size() > 256) list.erase(list.begin(), list.end() - 256);
}


// Puts the text on the clipboard, noting it first as the host's own paste
// (withdrawn again when the write fails).
bool set_clipboard_content(const std::string& text) {
  std::optional<RecentInputText> noted;
  if (injector().notes_pasted_text()) {
    if (auto key = recent_text_key(text); !key.empty()) {
      noted = RecentInputText{input_clock().now(), std::move(key)};
      RECENT_INPUT_TEXTS().with([&](auto& list) {
        prune_recent_input_texts(list, noted->at);
        list.push_back(*noted);
      });
    }
  }
  auto writer = CLIPBOARD_TEXT_WRITER().get();
  const vexo_common::Status written = writer ? writer(text) : vexo_common::Status(vexo_common::Err("no clipboard"));
  if (written) {
    input_clock().sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  NV_ERROR(LOG_TARGET, "set_clipboard_content: failed to set clipboard with owner marker: {}", written.error());
  if (noted) {
    RECENT_INPUT_TEXTS().with([&](auto& list) {
      prune_recent_input_texts(list, input_clock().now());
      auto it = std::find_if(list.rbegin(), list.rend(),
                             [&](const RecentInputText& e) { return e.at == noted->at && e.key == noted->key; });
      if (it != list.rend()) list.erase(std::next(it).base());
    });
  }
  return false;
}

}  // namespace

std::u32string decode_utf8(const std::string& s) {
  std::u32string out;
  gchar* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) out.push_back(char32_t(g_utf8_get_char(p)));
  g_free(valid);
  return out;
}

bool is_shortcut_modifier_held(Tavrel& sim) {
  for (auto k : {TavrelKeyId::Control, TavrelKeyId::RightControl, TavrelKeyId::Alt, TavrelKeyId::RightAlt,
                 TavrelKeyId::Meta, TavrelKeyId::RWin})
    if (sim.key_state(k)) return true;
  return false;
}

void release_shift_for_text(Tavrel& sim, const InputInjector& injector) {
  if (is_shortcut_modifier_held(sim)) return;
  if (sim.key_state(TavrelKeyId::Shift)) injector.release_shift(sim, TavrelKeyId::Shift, 50);
  bool right = sim.x11_mode ? sim.key_state(TavrelKeyId::Shift) : sim.key_state(TavrelKeyId::RightShift);
  if (right) injector.release_shift(sim, TavrelKeyId::RightShift, 62);
}

void input_text_via_clipboard(Tavrel& sim, const std::string& text) {
  if (text.empty()) return;
  if (!set_clipboard_content(text)) return;
  if (!sim.key_down(TavrelKeyId::Shift)) {
    NV_ERROR(LOG_TARGET, "input_text_via_clipboard_server: failed to press Shift, skipping paste");
    return;
  }
  if (!sim.key_down(TavrelKey::raw_code(118))) {
    NV_ERROR(LOG_TARGET, "input_text_via_clipboard_server: failed to press Insert, releasing Shift");
    sim.key_up(TavrelKeyId::Shift);
    return;
  }
  sim.key_up(TavrelKey::raw_code(118));
  sim.key_up(TavrelKeyId::Shift);
  input_clock().sleep_for(std::chrono::milliseconds(20));
}

void send_simulated_raw_key(std::uint32_t code, bool down) {
  auto& h = HOST_TAVREL();
  std::lock_guard lk(h.lock);
  auto key = TavrelKey::raw_code(std::uint16_t(code & 0xFFFF));
  if (down) {
    (void)h.sim->key_down(key);
  } else {
    h.sim->key_up(key);
  }
}

std::uint64_t input_now_ms() {
  auto ms = input_clock().unix_ms();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

void move_pointer_deferred(Tavrel& sim, std::int32_t x, std::int32_t y, std::int32_t conn_id) {
  sim.move_to_deferred(x, y);
  LATEST_PEER_INPUT_CURSOR().set({input_now_ms(), conn_id, x, y});
}

}  // namespace server::input
