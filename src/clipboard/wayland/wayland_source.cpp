// The Wayland change source of the clipboard listener: a data-control device
// (no window or keyboard focus needed) reports every new selection of the
// seat; each non-empty one becomes a change. Clipboard content is never read
// here: every offer is destroyed as soon as its selection is seen.
//
// The loop never blocks on the compositor: reads are non-blocking and an
// idle turn sleeps 30 ms (on the clipboard clock), so a change is reported
// within about 30 ms and a stop is seen at the next turn. Selections that
// arrive between two turns are one report.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clipboard/clipboard.h"
#include "clipboard/listener.h"
#include "clipboard/wayland/data_control.h"
#include "vexo_common/log.h"

namespace clipboard::wayland {

using clipboard_listener::ClipboardListenerHandler;
using clipboard_listener::StopSignal;
using vexo_common::Err;
using vexo_common::ErrorKind;
using namespace std::chrono_literals;

namespace {

constexpr auto kInitialSelectionLimit = 5s;
constexpr auto kIdle = 30ms;

vexo_common::Clock& wayland_source_clock() {
  auto c = CLIPBOARD_CLOCK().get();
  static const auto real = vexo_common::system_clock();
  return c ? *c : *real;
}

struct State {
  Protocol protocol = Protocol::Ext;
  enum class Device { None, Active, Finished } device = Device::None;
  std::optional<std::string> pending_error;
  bool change_pending = false;
  bool first_selection_seen = false;
  bool pending_is_first = false;
};

void on_data_offer(void*, wl_proxy*, wl_proxy*) {
  // The offer lives until its selection event; its types are not needed.
}
void on_selection(void* data, wl_proxy*, wl_proxy* offer) {
  auto& s = *static_cast<State*>(data);
  s.pending_is_first = !s.first_selection_seen;
  s.first_selection_seen = true;
  if (offer) {
    offer_destroy(s.protocol, offer);
    s.change_pending = true;
  }
}
void on_primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
  if (offer) offer_destroy(static_cast<State*>(data)->protocol, offer);
}
void on_finished(void* data, wl_proxy*) {
  auto& s = *static_cast<State*>(data);
  const std::string name = s.protocol == Protocol::Ext ? "ext_data_control_v1" : "zwlr_data_control_v1";
  if (s.device == State::Device::Active)
    std::fprintf(stderr, "Wayland %s device finished; stopping clipboard listener\n", name.c_str());
  s.device = State::Device::Finished;
  s.pending_error = "Wayland " + name + " device finished";
}
const DeviceListener kDeviceListener = {on_data_offer, on_selection, on_finished, on_primary_selection};

std::string os_error() { return std::strerror(errno); }

// Whether the compositor's socket has something to read right now.
bool readable(wl_display* d) {
  pollfd p{wl_display_get_fd(d), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One connection's run: the device, waiting for the first selection, then
// watching. Owns every Wayland object it makes.
class Run {
 public:
  Run(wl_display* display, StopSignal& stop) : display_(display), stop_(stop) {}
  ~Run() {
    if (device_) device_destroy(state_.protocol, device_);
    globals_.reset();
    if (queue_) wl_event_queue_destroy(queue_);
  }

  vexo_common::Status init() {
    queue_ = wl_display_create_queue(display_);
    if (!queue_) return Err("Inital dispatch failed: cannot create an event queue");
    globals_ = std::make_unique<Globals>();
    if (auto st = bind_globals(display_, queue_, *globals_); !st) return st;
    state_.protocol = globals_->protocol;
    device_ = get_data_device(*globals_);
    if (!device_) return Err("Cannot create the data-control device");
    add_device_listener(device_, &kDeviceListener, &state_);
    state_.device = State::Device::Active;

    const auto start = wayland_source_clock().now();
    while (true) {
      if (state_.pending_error) return Err(*state_.pending_error);
      if (exit_requested()) return Err(ErrorKind::ConnectionAborted, "Data device initialization cancelled");
      if (state_.first_selection_seen) return {};
      if (wayland_source_clock().now() - start >= kInitialSelectionLimit)
        return Err(ErrorKind::Timeout, "Timed out waiting for the initial Wayland clipboard selection");
      const int n = wl_display_dispatch_queue_pending(display_, queue_);
      if (n < 0) return Err("Dispatch pending failed: " + os_error());
      if (n > 0) continue;
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) return Err("Flush failed: " + os_error());
      if (wl_display_prepare_read_queue(display_, queue_) != 0) continue;  // events queued meanwhile
      if (!readable(display_)) {
        wl_display_cancel_read(display_);
        wayland_source_clock().sleep_for(kIdle);
        continue;
      }
      if (wl_display_read_events(display_) < 0) return Err("Read failed: " + os_error());
    }
  }

  // Runs until an error (a stop included) ends it.
  std::string watch(ClipboardListenerHandler& handler) {
    while (true) {
      if (state_.pending_error) return *state_.pending_error;
      if (exit_requested()) return "Exit signal received, exiting";
      if (state_.change_pending) {
        state_.change_pending = false;
        if (exit_requested()) return "Exit signal received, exiting";
        if (std::exchange(state_.pending_is_first, false)) {
          handler.notify_initial_selection();
        } else {
          handler.notify_change();
        }
        continue;
      }
      if (wl_display_flush(display_) < 0) return "Flush failed: " + os_error();
      if (wl_display_prepare_read_queue(display_, queue_) != 0) {
        // Events were queued after the last dispatch: take them first.
        if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return "Dispatch pending failed: " + os_error();
        continue;
      }
      if (!readable(display_)) {
        wl_display_cancel_read(display_);
        wayland_source_clock().sleep_for(kIdle);
        continue;
      }
      if (wl_display_read_events(display_) < 0) return "Read failed: " + os_error();
      const int n = wl_display_dispatch_queue_pending(display_, queue_);
      if (n < 0) return "Dispatch pending failed: " + os_error();
      if (n == 0) wayland_source_clock().sleep_for(kIdle);
    }
  }

  bool exit_requested() { return stop_.closed(); }

 private:
  wl_display* display_;
  StopSignal& stop_;
  wl_event_queue* queue_ = nullptr;
  std::unique_ptr<Globals> globals_;
  wl_proxy* device_ = nullptr;
  State state_;
};

}  // namespace

WaylandOutcome run_wayland_clipboard_source(ClipboardListenerHandler& handler, StopSignal& stop,
                                            const std::string& display_name) {
  // The reachability probe's connection serves the whole run.
  wl_display* display = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) {
    std::printf("Failed to start wayland: %s, fall back to x11\n", os_error().c_str());
    std::fflush(stdout);
    return {WaylandOutcome::CannotStart, "cannot connect to the Wayland compositor"};
  }
  WaylandOutcome outcome;
  {
    Run run(display, stop);
    if (auto st = run.init(); !st) {
      if (run.exit_requested()) {
        outcome = {WaylandOutcome::Finished, {}};
      } else {
        std::fprintf(stderr,
                     "Wayland clipboard listener initialization failed after probe succeeded: %s. Falling back to "
                     "X11.\n",
                     st.error().c_str());
        outcome = {WaylandOutcome::CannotStart, st.error()};
      }
    } else {
      handler.report_ready();
      const std::string e = run.watch(handler);
      if (run.exit_requested()) {
        outcome = {WaylandOutcome::Finished, {}};
      } else {
        const std::string f = "Wayland clipboard listener failed: " + e;
        std::fprintf(stderr, "Wayland clipboard listener stopped with error: %s\n", f.c_str());
        auto verdict = handler.notify_error(f);
        if (auto* s = std::get_if<ClipboardListenerHandler::StopWithError>(&verdict)) {
          outcome = {WaylandOutcome::Failed, s->error};
        } else {
          outcome = {WaylandOutcome::Finished, {}};
        }
      }
    }
  }
  wl_display_disconnect(display);
  return outcome;
}

}  // namespace clipboard::wayland
