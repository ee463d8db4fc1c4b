#include "server/backends/uinput/client.h"

#include <glib.h>

#include "server/backends/host_input.h"
#include "server/backends/uinput/keymap.h"
#include "vexo_common/async_util.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"

namespace server::uinput {

namespace asio = boost::asio;
namespace data = ipc::data;
namespace ul = server::uinput_layout;
using enigo::TavrelKey;
using enigo::TavrelKeyId;
using ipc::Data;
using ipc::InputKey;
using ipc::IpcConnection;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;

namespace {

vexo_common::Locked<std::shared_ptr<vexo_common::Clock>>& CLIENT_CLOCK() {
  static vexo_common::Locked<std::shared_ptr<vexo_common::Clock>> v{vexo_common::system_clock()};
  return v;
}

void client_log_ignored(const Status& st, vexo_common::CallSite at = NV_CALL_SITE) {
  if (!st) vexo_common::log::ignored_failure(CLIENT_LOG_TARGET, st.error(), at);
}

// The next message, or "deadline has elapsed" once the limit of the client
// clock has passed.
Task<Result<std::optional<Data>>> next_within(IpcConnection& conn, std::chrono::milliseconds limit) {
  using namespace vexo_common::async_util::operators;
  auto which = co_await (conn.next() || vexo_common::sleep(client_clock(), limit));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return Err(ErrorKind::Timeout, std::string(vexo_common::async_util::kDeadlineElapsed));
}

template <class T>
T block(asio::io_context& io, Task<T> op) {
  return vexo_common::async_util::block_on(io, std::move(op));
}

Result<std::pair<std::unique_ptr<asio::io_context>, IpcConnection>> open(const char* postfix) {
  auto io = std::make_unique<asio::io_context>(1);
  auto conn = block(*io, ipc::connect(1000, postfix));
  if (!conn) return conn.err();
  return std::make_pair(std::move(io), std::move(*conn));
}

std::string debug_data(const Data& d) {
  return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::kName); }, d);
}

bool is_layout(const TavrelKey& k) { return k.id == TavrelKeyId::Layout; }

std::u32string decode(std::string_view text) {
  std::u32string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == gunichar(-1) || c == gunichar(-2)) {
      ++p;
      continue;
    }
    out.push_back(char32_t(c));
    p = g_utf8_next_char(p);
  }
  return out;
}

}  // namespace

void set_client_clock(std::shared_ptr<vexo_common::Clock> clock) {
  CLIENT_CLOCK().set(clock ? std::move(clock) : vexo_common::system_clock());
}
std::shared_ptr<vexo_common::Clock> client_clock() { return CLIENT_CLOCK().get(); }

InputKey to_ipc_key(const TavrelKey& key) {
  InputKey k;
  k.key = static_cast<ipc::Key>(static_cast<std::uint16_t>(key.id));
  if (key.id == TavrelKeyId::Layout) k.ch = key.ch;
  if (key.id == TavrelKeyId::Raw) k.code = key.raw;
  return k;
}

// ---- keyboard ------------------------------------------------------------------------

Result<std::unique_ptr<UInputKeyboard>> UInputKeyboard::create() {
  auto opened = open("_uinput_keyboard");
  if (!opened) return opened.err();
  return std::unique_ptr<UInputKeyboard>(new UInputKeyboard(std::move(opened->first), std::move(opened->second)));
}

UInputKeyboard::UInputKeyboard(std::unique_ptr<asio::io_context> io, IpcConnection conn)
    : io_(std::move(io)), conn_(std::move(conn)) {}
UInputKeyboard::~UInputKeyboard() = default;

Status UInputKeyboard::send(const ipc::DataKeyboard& req) {
  const Data d = data::Keyboard{req};
  return block(*io_, conn_.send(d));
}

void UInputKeyboard::send_logged(const ipc::DataKeyboard& req) { client_log_ignored(send(req)); }

void UInputKeyboard::log_failure(const std::string& error) {
  if (auto [emit, n] = failures_.tick_at(client_clock()->now()); emit)
    NV_ERROR(CLIENT_LOG_TARGET, "{}",
             vexo_common::config::with_repeat_count("Uinput layout-aware keyboard input failed: " + error, n));
}

Result<bool> UInputKeyboard::query_key_state(const InputKey& key) {
  if (auto st = send(ipc::keyboard::GetKeyState{key}); !st) return st.err();
  auto next = block(*io_, next_within(conn_, kAnswerLimit));
  if (!next)
    return Err("FATAL error, wait keyboard result timeout " + next.error() + ", " + std::to_string(kAnswerLimit.count()));
  if (!*next) return Err("FATAL error, wait keyboard result, receive None");
  if (auto* r = std::get_if<data::KeyboardResponse>(&**next)) {
    if (auto* s = std::get_if<ipc::keyboard_response::GetKeyState>(&r->value)) return s->value;
    return Err("Failed to query uinput key state: " + std::get<ipc::keyboard_response::GetKeyStateError>(r->value).value);
  }
  return Err("FATAL error, wait keyboard result other response: " + debug_data(**next));
}

bool UInputKeyboard::key_state(const TavrelKey& key) {
  auto r = query_key_state(to_ipc_key(key));
  if (!r) {
    NV_ERROR(CLIENT_LOG_TARGET, "Failed to get key state {}", r.error());
    return false;
  }
  return *r;
}

Result<ul::ModifierState> UInputKeyboard::query_modifier_state() {
  ul::ModifierState s;
  auto q = [&](ipc::Key k) { return query_key_state(InputKey::named(k)); };
  auto caps = q(ipc::Key::CapsLock);
  if (!caps) return caps.err();
  auto num = q(ipc::Key::NumLock);
  if (!num) return num.err();
  s.caps_lock = *caps;
  s.num_lock = *num;
  bool shortcut = false;
  for (ipc::Key k : {ipc::Key::Control, ipc::Key::Alt, ipc::Key::Meta}) {
    auto held = q(k);
    if (!held) return held.err();
    if (*held) {
      shortcut = true;
      break;
    }
  }
  if (shortcut) {
    auto shift = q(ipc::Key::Shift);
    if (!shift) return shift.err();
    s.shortcut_shift = *shift;
  }
  return s;
}

Status UInputKeyboard::release_held(const Held& entry) {
  Status first = send(ipc::keyboard::KeyUp{entry.key});
  for (auto it = entry.modifiers.rbegin(); it != entry.modifiers.rend(); ++it) {
    Status st = send(ipc::keyboard::KeyUp{InputKey::raw(*it)});
    if (first && !st) first = st;
  }
  return first;
}

Status UInputKeyboard::repress(const Held& entry) {
  for (auto m : entry.modifiers)
    if (auto st = send(ipc::keyboard::KeyDown{InputKey::raw(m)}); !st) return st;
  return send(ipc::keyboard::KeyDown{entry.key});
}

Status UInputKeyboard::press_layout_char(char32_t c, const ul::ResolvedChar& resolved) {
  if (auto it = held_.find(c); it != held_.end()) return repress(it->second);
  Held entry{resolved.layout_char ? InputKey::layout(*resolved.layout_char) : InputKey::raw(resolved.raw), {}};
  for (auto m : resolved.modifiers) {
    auto held = query_key_state(InputKey::raw(m));
    if (!held) return held.err();
    if (!*held) entry.modifiers.push_back(m);
  }
  Status failed;
  Held pressed{entry.key, {}};
  for (auto m : entry.modifiers) {
    failed = send(ipc::keyboard::KeyDown{InputKey::raw(m)});
    if (!failed) break;
    pressed.modifiers.push_back(m);
  }
  if (failed) failed = send(ipc::keyboard::KeyDown{entry.key});
  if (!failed) {
    // Release the key and whatever was pressed for it, so that no modifier stays held.
    if (auto rel = release_held(Held{entry.key, entry.modifiers}); !rel)
      return Err(failed.error() + "; failed to release uinput modifiers: " + rel.error());
    return failed;
  }
  held_[c] = std::move(entry);
  return {};
}

Status UInputKeyboard::type_layout_text(std::u32string_view text) {
  if (text.empty()) return {};
  auto state = query_modifier_state();
  if (!state) return state.err();
  std::optional<std::string> unresolved;
  for (char32_t c : text) {
    auto resolved = ul::resolve_layout_char(*state, c, lookup_logs_);
    if (!resolved) {
      if (!unresolved) unresolved = resolved.error();
      continue;
    }
    if (auto st = press_layout_char(c, *resolved); !st) return st;
    auto node = held_.extract(c);
    if (node) {
      if (auto st = release_held(node.mapped()); !st) return st;
    }
  }
  if (unresolved) return Err(*unresolved);
  return {};
}

Status UInputKeyboard::key_down(const TavrelKey& key) {
  if (!is_layout(key)) {
    client_log_ignored(send(ipc::keyboard::KeyDown{to_ipc_key(key)}));
    return {};
  }
  const char32_t c = key.ch;
  Status st;
  if (auto it = held_.find(c); it != held_.end()) {
    st = repress(it->second);
  } else if (ul::uinput_layout_available(lookup_logs_)) {
    auto state = query_modifier_state();
    if (!state) {
      st = state.err();
    } else if (auto resolved = ul::resolve_layout_char(*state, c, lookup_logs_); !resolved) {
      st = resolved.err();
    } else {
      st = press_layout_char(c, *resolved);
    }
  } else {
    st = press_layout_char(c, ul::ResolvedChar{0, c, {}});
  }
  if (!st) log_failure(st.error());
  return st;
}

void UInputKeyboard::key_up(const TavrelKey& key) {
  if (!is_layout(key)) {
    client_log_ignored(send(ipc::keyboard::KeyUp{to_ipc_key(key)}));
    return;
  }
  auto node = held_.extract(key.ch);
  if (!node) return;
  if (auto st = release_held(node.mapped()); !st) log_failure(st.error());
}

void UInputKeyboard::key_click(const TavrelKey& key) {
  if (is_layout(key) && ul::uinput_layout_available(lookup_logs_)) {
    const char32_t one[] = {key.ch, 0};
    if (auto st = type_layout_text(one); !st) log_failure(st.error());
    return;
  }
  client_log_ignored(send(ipc::keyboard::KeyClick{to_ipc_key(key)}));
}

void UInputKeyboard::key_sequence(std::string_view text) {
  if (ul::uinput_layout_available(lookup_logs_)) {
    if (auto st = type_layout_text(decode(text)); !st) log_failure(st.error());
    return;
  }
  if (auto st = send(ipc::keyboard::Sequence{std::string(text)}); !st) log_failure(st.error());
}

// ---- mouse ---------------------------------------------------------------------------

Result<std::unique_ptr<UInputMouse>> UInputMouse::create() {
  auto opened = open("_uinput_mouse");
  if (!opened) return opened.err();
  return std::unique_ptr<UInputMouse>(new UInputMouse(std::move(opened->first), std::move(opened->second)));
}

UInputMouse::UInputMouse(std::unique_ptr<asio::io_context> io, IpcConnection conn)
    : io_(std::move(io)), conn_(std::move(conn)) {}
UInputMouse::~UInputMouse() = default;

void UInputMouse::send(const ipc::DataMouse& req) {
  const Data d = data::Mouse{req};
  client_log_ignored(block(*io_, conn_.send(d)));
}

namespace {
ipc::MouseButton to_ipc_button(enigo::TavrelMouseButton b) { return static_cast<ipc::MouseButton>(b); }
}  // namespace

void UInputMouse::move_to(std::int32_t x, std::int32_t y) { send(ipc::mouse::MoveTo{x, y}); }
void UInputMouse::move_relative(std::int32_t dx, std::int32_t dy) { send(ipc::mouse::MoveRelative{dx, dy}); }
Status UInputMouse::button_down(enigo::TavrelMouseButton b) {
  send(ipc::mouse::Down{to_ipc_button(b)});
  return {};
}
void UInputMouse::button_up(enigo::TavrelMouseButton b) { send(ipc::mouse::Up{to_ipc_button(b)}); }
void UInputMouse::button_click(enigo::TavrelMouseButton b) { send(ipc::mouse::Click{to_ipc_button(b)}); }
void UInputMouse::scroll_x(std::int32_t n) { send(ipc::mouse::ScrollX{n}); }
void UInputMouse::scroll_y(std::int32_t n) { send(ipc::mouse::ScrollY{n}); }

Status UInputMouse::refresh() {
  const Data d = data::Mouse{ipc::mouse::Refresh{}};
  if (auto st = block(*io_, conn_.send(d)); !st) return st;
  auto next = block(*io_, next_within(conn_, kAnswerLimit));
  if (!next) return Err("uinput mouse refresh timeout " + std::to_string(kAnswerLimit.count()) + ", " + next.error());
  if (!*next) return Err("uinput mouse refresh failed, connection closed");
  if (std::holds_alternative<data::Empty>(**next)) return {};
  return Err("unexpected uinput mouse refresh response: " + debug_data(**next));
}

Status refresh_uinput_mouse() {
  auto& h = input::HOST_TAVREL();
  std::lock_guard lk(h.lock);
  if (!h.sim || !h.sim->custom_mouse()) return {};
  auto* mouse = dynamic_cast<UInputMouse*>(h.sim->custom_mouse());
  if (!mouse) return Err("failed to downcast custom mouse to UInputMouse");
  return mouse->refresh();
}

Status connect_uinput_control(const MouseRange& r) {
  asio::io_context io(1);
  return block(io, [r]() -> Task<Status> {
    auto conn = co_await ipc::connect(1000, "_uinput_control");
    if (!conn) co_return conn.err();
    const Data d = data::Control{ipc::control::Resolution{r.minx, r.maxx, r.miny, r.maxy}};
    if (auto st = co_await conn->send(d); !st) co_return st;
    // An answer or the connection's end completes the exchange: the root
    // service may close the channel as soon as it has read the range.
    auto answer = co_await next_within(*conn, kAnswerLimit);
    if (!answer && !answer.is(vexo_common::ErrorKind::Closed)) co_return answer.err();
    co_return Status{};
  }());
}

Status setup_uinput_devices(const MouseRange& range) {
  // The root service may still be starting its channels.
  Status control = Err("no try");
  for (int i = 0; i < 8 && !control; ++i) control = connect_uinput_control(range);
  if (!control) return control;
  auto kb = UInputKeyboard::create();
  if (!kb) return kb.err();
  // The refresh started here is the one the first text typed waits for (as
  // for the one host server start-up began), so its end can be seen.
  if (auto done = ul::uinput_layout_refresh())
    ul::PENDING_LAYOUT_REFRESH().with([&](ul::PendingRefresh& p) { p.done = std::move(done); });
  NV_INFO(CLIENT_LOG_TARGET, "UInput keyboard created");
  auto mouse = UInputMouse::create();
  if (!mouse) return mouse.err();
  NV_INFO(CLIENT_LOG_TARGET, "UInput mouse created");
  auto& h = input::HOST_TAVREL();
  std::lock_guard lk(h.lock);
  if (!h.sim) h.sim = std::make_unique<enigo::Tavrel>("wayland");
  h.sim->x11_mode = false;
  h.sim->set_custom_keyboard(std::move(*kb));
  h.sim->set_custom_mouse(std::move(*mouse));
  return {};
}

Status update_uinput_mouse_range(const MouseRange& range) {
  if (auto st = connect_uinput_control(range); !st) return st;
  return refresh_uinput_mouse();
}

}  // namespace server::uinput
