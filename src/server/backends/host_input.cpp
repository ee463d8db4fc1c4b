#include "server/backends/host_input.h"

#include <algorithm>

#include "enigo/x11/raw_key.h"
#include "server/backends/host_facts.h"
#include "vexo_common/channel.h"
#include "vexo_common/log.h"

namespace server::input {

using enigo::Tavrel;
using vexo_common::Status;

// ---- the simulator -------------------------------------------------------------

namespace {

// Set once the simulator exists: the crash handler must not make one.
std::atomic<HostTavrel*> g_host_tavrel{nullptr};

}  // namespace

HostTavrel& HOST_TAVREL() {
  static HostTavrel* t = [] {
    auto* h = new HostTavrel;  // lives until the process ends
    h->sim = std::make_unique<Tavrel>(get_display_server());
    g_host_tavrel.store(h);
    return h;
  }();
  return *t;
}

HostTavrel* host_tavrel_if_made() { return g_host_tavrel.load(); }

void set_host_tavrel(std::unique_ptr<Tavrel> sim) {
  auto& h = HOST_TAVREL();
  std::lock_guard lk(h.lock);
  h.sim = std::move(sim);
}

vexo_common::HookSlot<RawKeySender>& RAW_KEY_SENDER() {
  static vexo_common::HookSlot<RawKeySender> v;
  return v;
}

Status send_raw_x11_key(std::uint16_t code, bool down) {
  if (auto f = RAW_KEY_SENDER().get()) return f(code, down);
  return enigo::x11::send_raw_key(code, down);
}

namespace {

vexo_common::Locked<std::shared_ptr<vexo_common::Clock>>& input_clock_slot() {
  static vexo_common::Locked<std::shared_ptr<vexo_common::Clock>> v{vexo_common::system_clock()};
  return v;
}

}  // namespace

void set_input_clock(std::shared_ptr<vexo_common::Clock> clock) { input_clock_slot().set(std::move(clock)); }
vexo_common::Clock& input_clock() { return *input_clock_slot().get(); }

// ---- keys held for peers -------------------------------------------------------

vexo_common::Locked<KeysDown>& KEYS_DOWN() {
  static vexo_common::Locked<KeysDown> v;
  return v;
}

void record_pressed_key(PressedKey key, bool down) {
  auto now = input_clock().now();
  KEYS_DOWN().with([&](KeysDown& m) {
    if (down) {
      m.insert_or_assign(key, now);
    } else {
      m.erase(key);
    }
  });
}

// ---- pointer records ------------------------------------------------------------

vexo_common::Locked<PeerInputCursor>& LATEST_PEER_INPUT_CURSOR() {
  static vexo_common::Locked<PeerInputCursor> v;
  return v;
}

void reset_latest_peer_input_time() {
  LATEST_PEER_INPUT_CURSOR().with([](PeerInputCursor& c) { c.time_ms = 0; });
}

vexo_common::Locked<PointerDisplayMap>& POINTER_DISPLAY_MAP() {
  static vexo_common::Locked<PointerDisplayMap> v;
  return v;
}

std::atomic<bool>& POINTER_DISPLAY_MAP_ACTIVE() {
  static std::atomic<bool> v{false};
  return v;
}

std::atomic<std::uint64_t>& INJECTED_MOVE_SEQUENCE() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

std::pair<std::int32_t, std::int32_t> map_pointer_position(const PointerDisplayMap& map, std::int32_t x,
                                                           std::int32_t y) {
  const auto& peers = map.peer_displays;
  const auto& targets = map.injection_displays;
  auto inside = [&](const MappedDisplay& d) {
    return d.x <= x && std::int64_t(x) < std::int64_t(d.x) + d.width && d.y <= y &&
           std::int64_t(y) < std::int64_t(d.y) + d.height;
  };
  auto a = std::find_if(peers.begin(), peers.end(), inside);
  if (a == peers.end()) return {x, y};
  const MappedDisplay* b = nullptr;
  if (!a->name.empty()) {
    auto it = std::find_if(targets.begin(), targets.end(), [&](const MappedDisplay& d) { return d.name == a->name; });
    if (it != targets.end()) b = &*it;
  } else if (peers.size() == targets.size()) {
    b = &targets[std::size_t(a - peers.begin())];
  }
  if (!b) return {x, y};
  auto scale = [](std::int32_t v, std::int32_t from, std::int32_t from_len, std::int32_t to, std::int32_t to_len) {
    if (from_len < 2 || to_len < 2) return to;
    return std::int32_t(to + (std::int64_t(v) - from) * (to_len - 1) / (from_len - 1));
  };
  return {scale(x, a->x, a->width, b->x, b->width), scale(y, a->y, a->height, b->y, b->height)};
}

vexo_common::Locked<std::optional<InjectedMove>>& LAST_INJECTED_MOVE() {
  static vexo_common::Locked<std::optional<InjectedMove>> v;
  return v;
}

void clear_last_injected_move() { LAST_INJECTED_MOVE().set(std::nullopt); }

// ---- input the host makes itself -----------------------------------------------------

struct TemporaryMouseMoveHandle::Shared {
  vexo_common::Channel<std::pair<std::int32_t, std::int32_t>> positions;
  // Why the mover thread ended early; told when the handle is dropped.
  vexo_common::Locked<std::optional<std::string>> failure;
};

TemporaryMouseMoveHandle::TemporaryMouseMoveHandle() : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_] {
    NV_DEBUG(LOG_TARGET, "TemporaryMouseMoveHandle thread started");
    try {
      while (auto pos = shared->positions.receive_blocking()) {
        auto& h = HOST_TAVREL();
        std::lock_guard lk(h.lock);
        // The host's own move is no recent peer input.
        reset_latest_peer_input_time();
        h.sim->move_to(pos->first, pos->second);
      }
    } catch (const std::exception& e) {
      shared->failure.set(std::string(e.what()));
      shared->positions.close();
      return;
    }
    NV_DEBUG(LOG_TARGET, "TemporaryMouseMoveHandle thread exiting");
  });
}

TemporaryMouseMoveHandle::~TemporaryMouseMoveHandle() {
  NV_DEBUG(LOG_TARGET, "Dropping TemporaryMouseMoveHandle");
  // Closing lets the thread apply what is queued, then end.
  shared_->positions.close();
  if (thread_.joinable()) thread_.join();
  if (auto failure = shared_->failure.get())
    NV_ERROR(LOG_TARGET, "Error joining TemporaryMouseMoveHandle thread: {:?}", *failure);
}

bool TemporaryMouseMoveHandle::move_to(std::int32_t x, std::int32_t y) {
  return shared_->positions.send({x, y}) != vexo_common::SendResult::Closed;
}

}  // namespace server::input
