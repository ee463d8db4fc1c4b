// One process-wide listener of the desktop clipboard: a thread runs an event
// source (Wayland data-control in a Wayland session, else XFIXES on X11)
// while somebody subscribes, and tells every named
// subscriber that the clipboard changed. Subscribers read the clipboard
// themselves and skip what carries our owner marker.
//
// Locks: the listener lock before the subscribers lock; the listener thread
// takes only the subscribers lock, and only while it fans out one event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vexo_common/channel.h"
#include "vexo_common/result.h"

namespace clipboard::clipboard_listener {

inline constexpr const char* LOG_TARGET = "libnorvalis::clipboard::clipboard_listener";

struct Changed {};
struct InitialSelection {};
struct Stopped {};
struct StoppedWithError {
  std::string error;
};
using ClipboardListenerEvent = std::variant<Changed, InitialSelection, Stopped, StoppedWithError>;
using EventChannel = vexo_common::Channel<ClipboardListenerEvent>;

// Changes reported so far (and readiness reports): readers sample it before
// and after a read to tell that a change overtook it.
std::atomic<std::uint64_t>& clipboard_event_count();

// The readiness of one listener thread: empty until its source is armed,
// then holding true; closed when the thread ends (a closed channel keeps what
// it holds). Nothing is ever taken from it: its one item is the value.
using Readiness = vexo_common::Channel<bool>;

// The stop request of one listener thread: the close of a channel that
// carries nothing; the source waits on it with closed_for.
using StopSignal = vexo_common::Channel<std::monostate>;

using Subscribers = std::map<std::string, std::shared_ptr<EventChannel>>;

// What the source reports through.
class ClipboardListenerHandler {
 public:
  struct Continue {};
  struct StopWithError {
    std::string error;
  };
  using HandlerVerdict = std::variant<Continue, StopWithError>;

  ClipboardListenerHandler(std::shared_ptr<std::pair<std::mutex, Subscribers>> subs,
                           std::shared_ptr<Readiness> ready)
      : subs_(std::move(subs)), ready_(std::move(ready)) {}
  ~ClipboardListenerHandler();
  void report_ready();
  void notify_change();
  void notify_initial_selection();
  HandlerVerdict notify_error(const std::string& error);
  bool ready_reported() const { return ready_ == nullptr; }

 private:
  std::shared_ptr<std::pair<std::mutex, Subscribers>> subs_;
  std::shared_ptr<Readiness> ready_;
};

// An event source: runs until `stop` is requested (success) or an error
// ends it.
using EventSource = std::function<vexo_common::Status(ClipboardListenerHandler&, StopSignal&)>;

// Registers (or replaces) the subscriber and makes sure a listener thread
// runs. Returns once the thread has started, not once it watches.
vexo_common::Status subscribe(const std::string& name, std::shared_ptr<EventChannel> sender);
// Removes the subscriber (it gets Stopped) and stops the thread when none is
// left.
void unsubscribe(const std::string& name);
// The current thread's readiness; fails before the first thread start.
vexo_common::Result<std::shared_ptr<Readiness>> ready_receiver();
// A listener thread is recorded, has not finished, and is ready.
bool is_ready();

// The source the next threads run (tests pass a scripted one); empty: the
// desktop's own.
void set_source_for_tests(EventSource source);

}  // namespace clipboard::clipboard_listener

namespace clipboard::x11 {
// The XFIXES source: reports CLIPBOARD owner changes, at most about twice a
// second.
vexo_common::Status run_x11_clipboard_source(clipboard_listener::ClipboardListenerHandler& handler,
                                             clipboard_listener::StopSignal& stop);
}  // namespace clipboard::x11

namespace clipboard::wayland {
// How a run of the Wayland source ended: Finished (stopped, or ended after
// readiness with every subscriber told of the error), Failed (an error
// before readiness) or CannotStart (no compositor, no data-control, no first
// selection within 5 s: the X11 source runs instead).
struct WaylandOutcome {
  enum Kind { Finished, Failed, CannotStart } kind = Finished;
  std::string error;
};
// The data-control source on `display_name` (empty: $WAYLAND_DISPLAY).
WaylandOutcome run_wayland_clipboard_source(clipboard_listener::ClipboardListenerHandler& handler,
                                            clipboard_listener::StopSignal& stop,
                                            const std::string& display_name = {});
}  // namespace clipboard::wayland
