// The authorized input branches of the host connection: whether a peer's
// mouse, key or touch event may be applied here, the activity times the
// connection manager reads, the press flag of key events, and the
// connection's input thread that applies the events one at a time.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "message.pb.h"
#include "server/connection/connection.h"
#include "server/connection/input_activity.h"
#include "server/services/input_service.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server::connection {

namespace {

// The peer's own pointer as the overlay draws it.
struct OverlayPointer {
  std::shared_ptr<WhiteboardHost> whiteboard;
  std::string key;
  std::uint32_t argb = 0;
  std::string label;
};
struct MouseItem {
  jqb::MouseEvent event;
  std::int32_t conn_id = 0;
  bool inject = false;
  std::shared_ptr<const OverlayPointer> pointer;  // set while the peer shows its cursor
};
struct KeyItem {
  jqb::KeyEvent event;
  bool press = false;
};
using InputItem = std::variant<MouseItem, KeyItem>;

// The text of the key events a session has queued and not yet typed (UTF-8
// bytes), shared by the connection that queues them and its input thread.
using QueuedText = std::atomic<std::size_t>;

// The most text one key event may type (UTF-8 bytes): at the desktop's 12 ms
// a keystroke, under a minute of typing. A longer one is refused whole, as a
// text cut short could mean something else (a command line in a terminal).
constexpr std::size_t kTypedTextMost = 4096;
// The most text a session's key events may hold while they wait or are typed:
// beyond it what the peer sends is dropped, as any input beyond the queue's
// bound is.
constexpr std::size_t kQueuedTextMost = 4 * kTypedTextMost;

std::size_t text_of(const KeyItem& key) {
  return key.event.union_case() == jqb::KeyEvent::kSeq ? key.event.seq().size() : 0;
}

// A key event with the press flag is applied as a press and a release.
void apply_key_item(KeyItem& key, const vexo_common::StopToken& stop) {
  namespace is = input_service;
  key.event.set_press(false);
  const auto ms = vexo_common::system_clock()->unix_ms();
  is::CLICK_TIME().exchange(ms < 0 ? 0 : std::uint64_t(ms));
  if (key.press) {
    key.event.set_down(true);
    is::handle_key_event(key.event, &stop);
    key.event.set_down(false);
  }
  is::handle_key_event(key.event, &stop);
}

// The overlay's event for a queued mouse event, read after the events
// before it were injected: a left release that carries no position marks
// where the pointer was left.
std::optional<whiteboard::Cursor> overlay_cursor(const MouseItem& m, const OverlayPointer& p) {
  namespace is = input_service;
  auto cursor = whiteboard_cursor(m.event, p.argb, p.label);
  if (!cursor) return std::nullopt;
  if (cursor->btns == 1 && m.event.x() == 0 && m.event.y() == 0) {
    const auto at = is::LATEST_PEER_INPUT_CURSOR().get();
    cursor->x = float(at.x);
    cursor->y = float(at.y);
  }
  return cursor;
}

// Most mouse events applied under one hold of the simulator, so that the
// other connections' input gets its turn during a flood.
constexpr std::size_t kMouseRun = 64;
// Most events waiting for the input thread. A peer may send faster than the
// desktop takes input: a pointer move that has not been applied yet gives
// way to the next one (only where the pointer ends up matters), and beyond
// this bound what the peer sends is dropped rather than queued.
constexpr std::size_t kInputQueued = 1024;

// A plain absolute pointer move (no modifiers held with it).
bool plain_move(const MouseItem& m) { return (m.event.mask() & 7) == 0 && m.event.modifiers_size() == 0; }

// Applies what was queued, in order: each run of mouse events to inject
// under one hold of the simulator (one write of the moves to the X server),
// each key event on its own.
void apply_items(std::vector<InputItem>& items, cursor_service::PointerPoll& poller, QueuedText& queued_text,
                 const vexo_common::StopToken& stop) {
  namespace is = input_service;
  std::vector<jqb::MouseEvent> run;
  std::int32_t run_conn = 0;
  auto flush_run = [&] {
    if (!run.empty() && !is::INPUT_EXITING().load()) is::handle_mouse_events(run, run_conn, &poller);
    run.clear();
  };
  // Whether the connection's last injected pointer move was relative, as it
  // stands once the queued run is injected: the overlay does not draw such a
  // connection's pointer (its events carry deltas, not the place).
  std::optional<bool> relative;
  auto in_relative_mode = [&](std::int32_t conn_id) {
    if (!relative)
      relative = is::RELATIVE_MOUSE_CONNS().with([&](const std::set<std::int32_t>& s) { return s.count(conn_id) > 0; });
    return *relative;
  };
  for (auto& item : items) {
    if (auto* key = std::get_if<KeyItem>(&item)) {
      flush_run();
      apply_key_item(*key, stop);
      queued_text.fetch_sub(text_of(*key));
      continue;
    }
    auto& mouse = std::get<MouseItem>(item);
    const std::int32_t type = mouse.event.mask() & 7;
    if (mouse.inject && (type == 0 || type == 5) && !is::INPUT_EXITING().load()) relative = type == 5;
    if (const auto& p = mouse.pointer; p && !in_relative_mode(mouse.conn_id)) {
      // A click mark reads the position the moves queued before it leave.
      if (type == 2) flush_run();
      if (auto cursor = overlay_cursor(mouse, *p)) p->whiteboard->update(p->key, std::move(*cursor));
    }
    if (!mouse.inject) continue;
    if (!run.empty() && (mouse.conn_id != run_conn || run.size() >= kMouseRun)) flush_run();
    run_conn = mouse.conn_id;
    run.push_back(std::move(mouse.event));
  }
  flush_run();
}

// Pointer moves reach the desktop at most this often, above any mouse's
// report rate. A peer can send them far faster (a flood): the X server hands
// every move it takes to the windows under the pointer, and a window that
// falls behind holds the whole backlog. A move within this time of the last
// one waits out the rest, and those that come meanwhile take its place.
constexpr auto kMoveSpacing = std::chrono::milliseconds(1);

bool injected_plain_move(const InputItem& item) {
  const auto* mouse = std::get_if<MouseItem>(&item);
  return mouse && mouse->inject && plain_move(*mouse);
}

void input_thread_body(vexo_common::Channel<InputItem>& ch, HostContext& host, QueuedText& queued_text,
                       const vexo_common::StopToken& stop) {
  namespace is = input_service;
  const auto clock = vexo_common::system_clock();
  std::vector<InputItem> items;
  std::optional<vexo_common::Instant> last_move;
  while (auto first = ch.receive_blocking()) {
    items.clear();
    if (injected_plain_move(*first) && last_move) {
      const auto since = clock->now() - *last_move;
      if (since < kMoveSpacing) clock->sleep_for(kMoveSpacing - since);
    }
    items.push_back(std::move(*first));
    auto rest = ch.drain();
    // A move that the next queued one replaces is not applied.
    if (!rest.empty() && injected_plain_move(items.front()) && injected_plain_move(rest.front())) items.clear();
    for (auto& item : rest) items.push_back(std::move(item));
    apply_items(items, host.pointer, queued_text, stop);
    if (std::any_of(items.begin(), items.end(), injected_plain_move)) last_move = clock->now();
  }
  is::clear_remapped_keycodes();
  NV_DEBUG("libnorvalis::server::connection", "Input thread exited");
}

}  // namespace

struct Connection::InputThread {
  explicit InputThread(std::shared_ptr<HostContext> host, std::int32_t conn_id)
      : conn_id(conn_id),
        thread("conn-input", [ch = ch, queued_text = queued_text, host = std::move(host)](
                                 const vexo_common::StopToken& stop) { input_thread_body(*ch, *host, *queued_text, stop); }) {}
  std::shared_ptr<vexo_common::Channel<InputItem>> ch =
      std::make_shared<vexo_common::Channel<InputItem>>(kInputQueued, vexo_common::Overflow::Refuse);
  std::shared_ptr<QueuedText> queued_text = std::make_shared<QueuedText>(0);
  std::int32_t conn_id;
  std::uint64_t dropped = 0;
  std::uint64_t refused_texts = 0;
  vexo_common::Thread thread;

  void send(InputItem item) {
    std::size_t text = 0;
    if (const auto* key = std::get_if<KeyItem>(&item)) {
      text = text_of(*key);
      if (text > kTypedTextMost) {
        // Said once, and the count at the end, as for the drops below.
        if (refused_texts++ == 0)
          NV_WARN("libnorvalis::server::connection",
                  "#{} the peer's text of {} bytes is longer than the {} bytes one key event may type: not typed",
                  conn_id, text, kTypedTextMost);
        return;
      }
      if (queued_text->fetch_add(text) + text > kQueuedTextMost) {
        queued_text->fetch_sub(text);
        note_dropped();
        return;
      }
    }
    vexo_common::SendResult sent;
    if (const auto* mouse = std::get_if<MouseItem>(&item); mouse && plain_move(*mouse)) {
      const bool inject = mouse->inject;
      sent = ch->send_superseding(std::move(item), [&](const InputItem& queued) {
        const auto* older = std::get_if<MouseItem>(&queued);
        return older && older->inject == inject && plain_move(*older);
      });
    } else {
      sent = ch->send(std::move(item));
    }
    if (sent == vexo_common::SendResult::Sent) return;
    queued_text->fetch_sub(text);
    if (sent == vexo_common::SendResult::Full) note_dropped();
  }
  // Said once, and the count at the end: a flood must not write a line per
  // event it loses.
  void note_dropped() {
    if (dropped++ == 0)
      NV_WARN("libnorvalis::server::connection", "#{} the peer's input comes faster than it is applied: dropping it",
              conn_id);
  }
  // The thread applies what is queued, then ends; a text is not typed on
  // past the session's end (the stop request). The session's teardown does
  // not wait for that, the background joins it.
  ~InputThread() {
    ch->close();
    if (dropped > 0)
      NV_WARN("libnorvalis::server::connection", "#{} {} input events of the peer were dropped", conn_id, dropped);
    if (refused_texts > 0)
      NV_WARN("libnorvalis::server::connection", "#{} texts of the peer refused as too long to type: {}", conn_id,
              refused_texts);
    vexo_common::retire(std::move(thread));
  }
};

bool Connection::on_input_message(const jqb::Message& msg) {
  const auto kind = msg.union_case();
  if (kind != jqb::Message::kMouseEvent && kind != jqb::Message::kKeyEvent &&
      kind != jqb::Message::kPointerDeviceEvent)
    return false;
  if (records_.kind() == ConnType::ViewCamera) return true;
  const bool may_inject = policy_.may_inject();
  auto send = [this](InputItem item) {
    if (!input_thread_) input_thread_ = std::make_shared<InputThread>(deps_.host, id_);
    input_thread_->send(std::move(item));
  };
  const auto now_ms = deps_.clock->unix_ms();
  if (kind == jqb::Message::kMouseEvent) {
    std::shared_ptr<const OverlayPointer> pointer;
    if (policy_.options().show_my_cursor) {
      pointer = std::make_shared<const OverlayPointer>(
          OverlayPointer{deps_.whiteboard, whiteboard_key(id_), login_.peer_color(), login_.request().my_name()});
    }
    if (may_inject) {
      (msg.mouse_event().mask() == 10 ? LAST_CLICK_TIME_MS() : LAST_MOUSE_MOVE_TIME_MS()).exchange(now_ms);
      send(MouseItem{msg.mouse_event(), id_, true, std::move(pointer)});
    } else if (policy_.options().show_my_cursor) {
      // Only the peer's own cursor is shown; nothing is injected.
      send(MouseItem{msg.mouse_event(), id_, false, std::move(pointer)});
    }
  } else if (kind == jqb::Message::kKeyEvent) {
    if (may_inject) {
      LAST_MOUSE_MOVE_TIME_MS().exchange(now_ms);
      send(KeyItem{msg.key_event(), key_event_press_flag(msg.key_event())});
    }
  } else if (may_inject) {
    // Touch input has no injection on this host; only the activity counts.
    LAST_MOUSE_MOVE_TIME_MS().exchange(now_ms);
  }
  media_.note_activity();
  return true;
}

}  // namespace server::connection
