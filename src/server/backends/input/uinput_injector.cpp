// Input on a Wayland desktop from the host server: the root service's uinput
// keyboard and mouse. The keyboard sends key codes, so text goes through the
// desktop layout's tables (refreshed before text is typed), and characters
// no key of the layout makes are pasted through the clipboard.
#include <algorithm>
#include <tuple>

#include "message.pb.h"
#include "enigo/tavrel.h"
#include "server/backends/input/input_injector.h"
#include "server/backends/input/input_steps.h"
#include "server/backends/host_input.h"
#include "server/backends/uinput/client.h"
#include "server/backends/uinput/layout_cache.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::input {

namespace {

namespace is = input;
using enigo::Tavrel;
using enigo::TavrelKey;
using enigo::TavrelKeyId;

bool all_printable_ascii(const std::string& text) {
  auto chars = is::decode_utf8(text);
  return std::all_of(chars.begin(), chars.end(), [](char32_t c) { return is::is_printable_ascii(c); });
}

// Whether the event types text through the uinput keyboard's layout tables,
// which should be fresh first.
bool needs_uinput_layout(const jqb::KeyEvent& ev, int mode) {
  if (mode == jqb::Map) return false;
  const bool legacy_like = mode != jqb::Translate && mode != jqb::Auto;
  switch (ev.union_case()) {
    case jqb::KeyEvent::kChr: return legacy_like && ev.down();
    case jqb::KeyEvent::kUnicode: return legacy_like && is::is_printable_ascii(ev.unicode());
    case jqb::KeyEvent::kSeq: {
      if (ev.seq().empty()) return false;
      if (mode == jqb::Translate) return true;
      return all_printable_ascii(ev.seq());
    }
    default: return false;
  }
}

// Waits up to 25 ms for a running layout refresh (the one started now, else
// the one host server start-up began); a slow one goes on in the background.
void wait_for_uinput_layout() {
  namespace ul = uinput_layout;
  constexpr auto kWait = std::chrono::milliseconds(25);
  vexo_common::Clock& clock = is::input_clock();
  const auto deadline = clock.now() + kWait;
  std::shared_ptr<ul::RefreshCompletion> done;
  {
    auto& pending = ul::PENDING_LAYOUT_REFRESH();
    std::lock_guard lk(pending.lock);
    auto fresh = ul::uinput_layout_refresh();
    auto stored = std::exchange(pending.value.done, nullptr);
    done = fresh ? std::move(fresh) : std::move(stored);
  }
  if (!done) return;
  const auto now = clock.now();
  const std::chrono::nanoseconds left = deadline > now ? deadline - now : std::chrono::nanoseconds::zero();
  if (done->receive_for(clock, left)) return;
  auto& pending = ul::PENDING_LAYOUT_REFRESH();
  if (done->closed() && done->empty()) {
    if (auto [emit, n] = pending.with([](ul::PendingRefresh& p) { return p.lost_log.tick(); }); emit)
      NV_ERROR(ul::LOG_TARGET, "{}", vexo_common::config::with_repeat_count(
                                         "Uinput layout refresh worker stopped before completion", n));
  } else if (auto [emit, n] = pending.with([](ul::PendingRefresh& p) { return p.slow_log.tick(); }); emit) {
    NV_WARN(ul::LOG_TARGET, "{}",
            vexo_common::config::with_repeat_count(
                fmt::format("Uinput layout refresh exceeded the {} ms input wait; query continues in the background",
                            kWait.count()),
                n));
  }
}

class UinputInjector final : public InputInjector {
 public:
  // The uinput keyboard types through the desktop's layout: learn it early.
  void start_host_server() const override { uinput_layout::start_first_layout_refresh(); }
  vexo_common::Status open_host_server_devices() const override {
    return uinput::setup_uinput_devices(uinput::MouseRange{0, 1920, 0, 1080});
  }
  void start_wayland_remote_session(wayland::PortalInput&) const override {}

  void before_key_event(const jqb::KeyEvent& ev, int mode) const override {
    if (needs_uinput_layout(ev, mode)) wait_for_uinput_layout();
  }

  void raw_key(std::uint32_t code, bool down) const override { is::send_simulated_raw_key(code, down); }
  void release_shift(Tavrel& sim, TavrelKeyId key, std::uint16_t) const override { sim.key_up(key); }

  // The root service's keyboard shows its lock state once the compositor
  // took the key: poll it for up to half a second.
  void wait_lock_key_state(Tavrel& sim, bool wanted, TavrelKeyId key) const override {
    for (int i = 0; i < 50; ++i) {
      is::input_clock().sleep_for(std::chrono::milliseconds(10));
      if (sim.key_state(key) == wanted) return;
    }
  }
  // The lock keys keep the state the peer asked for.
  bool restores_lock_keys() const override { return false; }
  bool notes_pasted_text() const override { return true; }

  void translate_text(Tavrel& sim, const std::string& text, TextPieces& pieces) const override {
    if (is::is_shortcut_modifier_held(sim)) {
      pieces.type(text, [](Tavrel& s, const std::string& piece) {
        for (char32_t c : is::decode_utf8(piece)) {
          if (!is::is_printable_ascii(c))
            NV_WARN(is::LOG_TARGET,
                    "Hotkey with non-ASCII character may not work correctly on non-Latin keyboard layouts");
          s.key_click(TavrelKey::layout(c));
        }
      });
      return;
    }
    is::release_shift_for_text(sim, *this);
    type_text(sim, text, pieces);
  }

  // A text with a character no key makes is pasted whole: pieces typed and
  // pieces pasted could reach the desktop out of order.
  void type_text(Tavrel& sim, const std::string& text, TextPieces& pieces) const override {
    if (all_printable_ascii(text)) {
      pieces.type(text, [](Tavrel& s, const std::string& piece) { s.key_sequence(piece); });
    } else {
      is::input_text_via_clipboard(sim, text);
    }
  }

  bool legacy_char_key(Tavrel& sim, std::uint32_t c, bool down) const override {
    if (is::is_shortcut_modifier_held(sim)) return false;
    if (!enigo::is_unicode_scalar(c)) {
      NV_WARN(is::LOG_TARGET, "Ignore invalid unicode scalar in Wayland+uinput path: {}", c);
    } else if (is::is_printable_ascii(c)) {
      if (down) {
        (void)sim.key_down(TavrelKey::layout(c));
      } else {
        sim.key_up(TavrelKey::layout(c));
      }
    } else if (down) {
      is::input_text_via_clipboard(sim, enigo::utf8_encode(c));
    }
    return true;
  }

  // The peer's layout may differ from the one the pointer is injected in;
  // the capture code reads the last move.
  void move_pointer(Tavrel& sim, std::int32_t x, std::int32_t y, std::int32_t conn_id) const override {
    if (is::POINTER_DISPLAY_MAP_ACTIVE().load())
      std::tie(x, y) = is::POINTER_DISPLAY_MAP().with(
          [&](const is::PointerDisplayMap& m) { return is::map_pointer_position(m, x, y); });
    sim.move_to(x, y);
    const auto seq = is::INJECTED_MOVE_SEQUENCE().fetch_add(1) + 1;
    is::LAST_INJECTED_MOVE().set(is::InjectedMove{is::input_clock().now(), x, y, seq});
    is::LATEST_PEER_INPUT_CURSOR().set({is::input_now_ms(), conn_id, x, y});
  }
};

}  // namespace

const InputInjector& uinput_injector() {
  static const UinputInjector v{};
  return v;
}

}  // namespace server::input
