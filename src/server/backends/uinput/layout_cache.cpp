#include "server/backends/uinput/layout_cache.h"

#include <dlfcn.h>
#include <pthread.h>
#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>

#include "server/backends/host_input.h"
#include "server/backends/uinput/keymap.h"
#include "server/backends/uinput/layout_detect.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server::uinput_layout {

using vexo_common::config::LogThrottle;
using vexo_common::config::with_repeat_count;

// ---- detection -------------------------------------------------------------------

vexo_common::HookSlot<std::function<Detection()>>& KEYBOARD_LAYOUT_DETECTOR() {
  static vexo_common::HookSlot<std::function<Detection()>> v;
  return v;
}

Detection detect_keyboard_layout() {
  if (auto f = KEYBOARD_LAYOUT_DETECTOR().get()) return f();
  return detect_desktop_keyboard_layout();
}

// ---- libxkbcommon ----------------------------------------------------------------

namespace {

struct Xkb {
  bool loaded = false;
  decltype(&::xkb_context_new) context_new = nullptr;
  decltype(&::xkb_context_unref) context_unref = nullptr;
  decltype(&::xkb_keymap_new_from_names) keymap_new_from_names = nullptr;
  decltype(&::xkb_keymap_new_from_string) keymap_new_from_string = nullptr;
  decltype(&::xkb_keymap_num_layouts) keymap_num_layouts = nullptr;
  decltype(&::xkb_keymap_min_keycode) keymap_min_keycode = nullptr;
  decltype(&::xkb_keymap_max_keycode) keymap_max_keycode = nullptr;
  decltype(&::xkb_keymap_unref) keymap_unref = nullptr;
  decltype(&::xkb_state_new) state_new = nullptr;
  decltype(&::xkb_state_unref) state_unref = nullptr;
  decltype(&::xkb_state_update_mask) state_update_mask = nullptr;
  decltype(&::xkb_state_update_key) state_update_key = nullptr;
  decltype(&::xkb_state_serialize_mods) state_serialize_mods = nullptr;
  decltype(&::xkb_state_key_get_one_sym) state_key_get_one_sym = nullptr;
  decltype(&::xkb_keysym_to_utf32) keysym_to_utf32 = nullptr;
};

// Loaded once per process; `loaded` is false when the library or one of its
// calls is missing.
const Xkb& xkb() {
  static const Xkb lib = [] {
    Xkb x;
    void* h = ::dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) h = ::dlopen("libxkbcommon.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    bool all = true;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      all = all && fn;
    };
    sym(x.context_new, "xkb_context_new");
    sym(x.context_unref, "xkb_context_unref");
    sym(x.keymap_new_from_names, "xkb_keymap_new_from_names");
    sym(x.keymap_new_from_string, "xkb_keymap_new_from_string");
    sym(x.keymap_num_layouts, "xkb_keymap_num_layouts");
    sym(x.keymap_min_keycode, "xkb_keymap_min_keycode");
    sym(x.keymap_max_keycode, "xkb_keymap_max_keycode");
    sym(x.keymap_unref, "xkb_keymap_unref");
    sym(x.state_new, "xkb_state_new");
    sym(x.state_unref, "xkb_state_unref");
    sym(x.state_update_mask, "xkb_state_update_mask");
    sym(x.state_update_key, "xkb_state_update_key");
    sym(x.state_serialize_mods, "xkb_state_serialize_mods");
    sym(x.state_key_get_one_sym, "xkb_state_key_get_one_sym");
    sym(x.keysym_to_utf32, "xkb_keysym_to_utf32");
    x.loaded = all;
    return x;
  }();
  return lib;
}

constexpr xkb_keysym_t kCapsLockSym = 0xffe5, kNumLockSym = 0xff7f;
constexpr xkb_keysym_t kShiftSyms[] = {0xffe1, 0xffe2};
constexpr xkb_keysym_t kLevel3Syms[] = {0xfe03};

struct ModifierKey {
  xkb_mod_mask_t mask = 0;
  std::uint16_t keycode = 0;
};

// The modifiers a key sets while held (`locked` false) or locks when clicked.
xkb_mod_mask_t mods_of_key(const Xkb& x, xkb_keymap* keymap, xkb_keycode_t kc, bool locked) {
  xkb_state* probe = x.state_new(keymap);
  if (!probe) return 0;
  x.state_update_key(probe, kc, XKB_KEY_DOWN);
  if (locked) x.state_update_key(probe, kc, XKB_KEY_UP);
  const auto mask = x.state_serialize_mods(probe, locked ? XKB_STATE_MODS_LOCKED : XKB_STATE_MODS_DEPRESSED);
  x.state_unref(probe);
  return mask;
}

// Whether the virtual keyboard can press the XKB key code: its evdev code
// (key code - 8) has a name.
bool pressable(xkb_keycode_t kc) { return kc >= 9 && kc <= 751 && server::uinput::is_named_evdev_key(kc - 8); }

// The locked mask of the first pressable key whose symbol is `sym`; 0 without one.
xkb_mod_mask_t lock_modifier_mask(const Xkb& x, xkb_keymap* keymap, xkb_state* state, xkb_keysym_t sym) {
  for (xkb_keycode_t kc = x.keymap_min_keycode(keymap); kc <= x.keymap_max_keycode(keymap) && kc <= 65535; ++kc)
    if (pressable(kc) && x.state_key_get_one_sym(state, kc) == sym) return mods_of_key(x, keymap, kc, true);
  return 0;
}

// The key of a held modifier: left Shift, right Shift and right Alt first
// (keys every keyboard has), then any key with one of the symbols. Keymaps
// also bind level-3 and Shift symbols to keys no keyboard sends (XKB key
// code 92 for ISO_Level3_Shift), which the virtual keyboard cannot press.
std::optional<ModifierKey> find_modifier_key(const Xkb& x, xkb_keymap* keymap, xkb_state* state,
                                             std::span<const xkb_keysym_t> syms) {
  std::vector<xkb_keycode_t> candidates;
  for (unsigned evdev : {42u, 54u, 100u})
    if (server::uinput::is_named_evdev_key(evdev)) candidates.push_back(evdev + 8);
  for (xkb_keycode_t kc = x.keymap_min_keycode(keymap); kc <= x.keymap_max_keycode(keymap); ++kc) candidates.push_back(kc);
  for (xkb_keycode_t kc : candidates) {
    const xkb_keysym_t sym = x.state_key_get_one_sym(state, kc);
    if (std::find(syms.begin(), syms.end(), sym) == syms.end()) continue;
    if (const auto mask = mods_of_key(x, keymap, kc, false); mask != 0)
      return ModifierKey{mask, static_cast<std::uint16_t>(kc)};
  }
  return std::nullopt;
}

bool is_keypad_sym(xkb_keysym_t s) { return s >= 0xff80 && s <= 0xffbd; }

}  // namespace

std::variant<LayoutTables, std::string> build_layout_tables(const LayoutSource& source) {
  const Xkb& x = xkb();
  if (!x.loaded) return std::string("Cannot load libxkbcommon");
  xkb_context* ctx = x.context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!ctx) return std::string("Cannot create XKB context");
  xkb_keymap* keymap = nullptr;
  if (const auto* names = std::get_if<LayoutNames>(&source)) {
    xkb_rule_names rn{};
    rn.rules = nullptr;
    rn.model = names->model.c_str();
    rn.layout = names->layout.c_str();
    rn.variant = names->variant.c_str();
    rn.options = names->options.c_str();
    keymap = x.keymap_new_from_names(ctx, &rn, XKB_KEYMAP_COMPILE_NO_FLAGS);
  } else {
    keymap = x.keymap_new_from_string(ctx, std::get<LayoutKeymap>(source).text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  x.context_unref(ctx);
  if (!keymap) return std::string("Cannot compile the detected XKB keyboard map");

  xkb_layout_index_t group = 0;
  const auto layouts = x.keymap_num_layouts(keymap);
  if (const auto* text = std::get_if<LayoutKeymap>(&source); text && layouts > 1) {
    if (!text->group) {
      x.keymap_unref(keymap);
      return std::string("Cannot determine the active XKB group");
    }
    group = *text->group;
  }
  if (group >= layouts) {
    x.keymap_unref(keymap);
    return std::string("The detected keyboard layout group is absent from the keymap");
  }
  xkb_state* state = x.state_new(keymap);
  if (!state) {
    x.keymap_unref(keymap);
    return std::string("Cannot create XKB state");
  }
  x.state_update_mask(state, 0, 0, 0, 0, 0, group);

  const auto caps_mask = lock_modifier_mask(x, keymap, state, kCapsLockSym);
  const auto num_mask = lock_modifier_mask(x, keymap, state, kNumLockSym);
  const auto shift = find_modifier_key(x, keymap, state, kShiftSyms);
  const auto level3 = find_modifier_key(x, keymap, state, kLevel3Syms);

  LayoutTables tables;
  for (unsigned s = 0; s < 8; ++s) {
    const xkb_mod_mask_t locked = ((s & kCapsLockState) ? caps_mask : 0) | ((s & kNumLockState) ? num_mask : 0);
    const bool shift_held = (s & kShiftState) && shift;
    const xkb_mod_mask_t held = shift_held ? shift->mask : 0;
    std::vector<std::optional<ModifierKey>> candidates;
    if (!shift_held) candidates.push_back(shift);
    candidates.push_back(level3);
    CharTable main, keypad;
    for (unsigned subset = 0; subset < (1u << candidates.size()); ++subset) {
      bool usable = true;
      xkb_mod_mask_t depressed = held;
      std::vector<std::uint16_t> mods;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!(subset & (1u << i))) continue;
        if (!candidates[i]) {
          usable = false;
          break;
        }
        depressed |= candidates[i]->mask;
        mods.insert(mods.begin(), candidates[i]->keycode);  // reverse order of the candidates
      }
      if (!usable) continue;
      x.state_update_mask(state, depressed, 0, locked, 0, 0, group);
      for (xkb_keycode_t kc = x.keymap_min_keycode(keymap); kc <= x.keymap_max_keycode(keymap); ++kc) {
        const xkb_keysym_t sym = x.state_key_get_one_sym(state, kc);
        const std::uint32_t ch = x.keysym_to_utf32(sym);
        if (ch == 0 || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) continue;
        auto& table = is_keypad_sym(sym) ? keypad : main;
        table.try_emplace(char32_t(ch), LayoutKeyEntry{static_cast<std::uint16_t>(kc), mods});
      }
    }
    // A Shift state of a keymap without a Shift key holds nothing: it takes
    // the keypad's characters as the plain states do.
    if (!shift_held)
      for (auto& [ch, entry] : keypad) main.try_emplace(ch, std::move(entry));
    tables[s] = std::move(main);
  }
  x.state_unref(state);
  x.keymap_unref(keymap);
  return tables;
}

// ---- the cache and its refresh -----------------------------------------------------

// The refresh runs in the background (run_in_background), which joins it at
// the process's exit only after the statics made since its first start are
// destroyed: the records it writes are never destroyed, so a refresh still
// running or just ended at exit writes into live ones.
vexo_common::RwLocked<LayoutCache>& UINPUT_LAYOUT_CACHE() {
  static auto* v =
      new vexo_common::RwLocked<LayoutCache>{LayoutCache(std::string("Uinput keyboard layout has not been detected"))};
  return *v;
}

vexo_common::Locked<RefreshState>& UINPUT_LAYOUT_REFRESH_LOCK() {
  static auto* v = new vexo_common::Locked<RefreshState>;
  return *v;
}

vexo_common::Locked<PendingRefresh>& PENDING_LAYOUT_REFRESH() {
  static auto* v = new vexo_common::Locked<PendingRefresh>;
  return *v;
}

namespace {

// Rebuilds the tables unless the layout is the one they were built from;
// the caller holds the refresh state.
void refresh_locked(RefreshState& st) {
  std::string error;
  Detection detected = detect_keyboard_layout();
  if (auto* e = std::get_if<DetectionError>(&detected)) {
    if (e->kind == DetectionError::Kind::UnreliableSource) {
      st.source.reset();
      UINPUT_LAYOUT_CACHE().set(LayoutCache(e->message));
    }
    error = e->message;
  } else {
    const auto& source = std::get<LayoutSource>(detected);
    if (st.source && *st.source == source) return;
    auto built = build_layout_tables(source);
    if (auto* tables = std::get_if<LayoutTables>(&built)) {
      UINPUT_LAYOUT_CACHE().set(LayoutCache(std::move(*tables)));
      st.source = source;
      return;
    }
    error = std::get<std::string>(built);
  }
  const bool retained = [&] {
    auto& cache = UINPUT_LAYOUT_CACHE();
    std::unique_lock lk(cache.lock);
    if (std::holds_alternative<LayoutTables>(cache.value)) return true;
    cache.value = error;
    return false;
  }();
  if (auto [emit, n] = st.failed_log.tick(); emit)
    NV_WARN(LOG_TARGET, "{}",
            with_repeat_count(fmt::format("Uinput layout refresh failed (previous mapping retained: {}): {}", retained,
                                          error),
                              n));
}

void layout_refresh_thread(std::shared_ptr<RefreshCompletion> done) {
  {
    auto& rl = UINPUT_LAYOUT_REFRESH_LOCK();
    std::lock_guard lk(rl.lock);
    try {
      refresh_locked(rl.value);
    } catch (const std::exception& e) {
      NV_ERROR(LOG_TARGET, "Uinput layout refresh failed: {}", e.what());
    }
    rl.value.last_refresh = input::input_clock().now();
    rl.value.refresh_running = false;
  }
  if (done.use_count() == 1) NV_TRACE(LOG_TARGET, "Uinput layout refresh finished without an input waiter");
  done->send(std::monostate{});
  done->close();
}

}  // namespace

std::shared_ptr<RefreshCompletion> uinput_layout_refresh() {
  auto& rl = UINPUT_LAYOUT_REFRESH_LOCK();
  std::unique_lock lk(rl.lock, std::try_to_lock);
  if (!lk.owns_lock()) return nullptr;
  RefreshState& st = rl.value;
  const auto now = input::input_clock().now();
  if (st.refresh_running || (st.last_refresh && now - *st.last_refresh < std::chrono::seconds(1))) return nullptr;
  auto done = std::make_shared<RefreshCompletion>();
  st.refresh_running = true;
  try {
    vexo_common::run_in_background("uinput-layout", [done] { layout_refresh_thread(done); });
  } catch (const std::system_error& e) {
    st.refresh_running = false;
    st.last_refresh = now;
    if (auto [emit, n] = st.start_failed_log.tick(); emit)
      NV_ERROR(LOG_TARGET, "{}", with_repeat_count(fmt::format("Cannot start uinput layout refresh: {}", e.what()), n));
    return nullptr;
  }
  return done;
}

namespace {

void warn_unavailable(LogThrottle& throttle, const std::string& reason) {
  if (auto [emit, n] = throttle.tick_at(input::input_clock().now()); emit)
    NV_WARN(LOG_TARGET, "{}",
            with_repeat_count("Uinput layout unavailable: " + reason +
                                  "; using legacy character mapping (may differ from the host layout)",
                              n));
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

}  // namespace

bool uinput_layout_available(LookupLogs& logs) {
  auto& cache = UINPUT_LAYOUT_CACHE();
  std::shared_lock lk(cache.lock);
  if (std::holds_alternative<LayoutTables>(cache.value)) return true;
  warn_unavailable(logs.unavailable, std::get<std::string>(cache.value));
  return false;
}

vexo_common::Result<ResolvedChar> resolve_layout_char(const ModifierState& state, char32_t c, LookupLogs& logs) {
  {
    auto& cache = UINPUT_LAYOUT_CACHE();
    std::shared_lock lk(cache.lock);
    const auto* tables = std::get_if<LayoutTables>(&cache.value);
    if (!tables) {
      warn_unavailable(logs.unavailable_lookup, std::get<std::string>(cache.value));
      return ResolvedChar{0, c, {}};
    }
    const unsigned index = (state.caps_lock ? kCapsLockState : 0) | (state.num_lock ? kNumLockState : 0);
    const bool ascii = c < 0x80;
    const bool alphabetic = g_unichar_isalpha(gunichar(c));
    if (state.shortcut_shift.value_or(false) && !is_ascii_letter(c) && (ascii || !alphabetic) &&
        !(*tables)[index + kShiftState].empty()) {
      const auto& t = (*tables)[index + kShiftState];
      if (auto it = t.find(c); it != t.end()) return ResolvedChar{it->second.key, std::nullopt, it->second.modifiers};
    }
    const auto& t = (*tables)[index];
    if (auto it = t.find(c); it != t.end()) return ResolvedChar{it->second.key, std::nullopt, it->second.modifiers};
  }
  if (!state.shortcut_shift || c < 33 || c > 126) return vexo_common::Err(kCharNotInLayout);
  const char32_t lower = (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
  auto legacy = server::uinput::map_key(ipc::InputKey::layout(lower));
  if (!legacy) return legacy.err();
  if (auto [emit, n] = logs.shortcut_fallback.tick_at(input::input_clock().now()); emit)
    NV_WARN(LOG_TARGET, "{}",
            with_repeat_count("Uinput layout lacks an ASCII shortcut character; using its legacy physical mapping", n));
  ResolvedChar out{std::uint16_t(legacy->code + 8), std::nullopt, {}};
  if (legacy->shift) out.modifiers.push_back(50);
  return out;
}

void start_first_layout_refresh() {
  auto done = uinput_layout_refresh();
  PENDING_LAYOUT_REFRESH().with([&](PendingRefresh& p) { p.done = std::move(done); });
}

}  // namespace server::uinput_layout
