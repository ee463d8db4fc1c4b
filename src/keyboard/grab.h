// The local keyboard grab ("Input source 1" on X11): while the pointer is over
// a remote view, the whole local keyboard is taken at the X server and every
// key goes to the core's key pipeline, none to the local desktop.
//
// Two layers: `X11KeyboardGrab` holds the grab itself (its own X connection
// and thread; enable and disable are commands to that thread), and the
// ownership rules decide which session view holds it, with a short debounce
// so that a pointer crossing the view's border does not drop and retake it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "keyboard/keyboard.h"
#include "keyboard/shortcuts.h"  // KEYBOARD_GRAB_ENABLED
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace keyboard {

inline constexpr const char* GRAB_LOG_TARGET = "libnorvalis::keyboard::client";

// ---- the grab at the X server ------------------------------------------------------------

class X11KeyboardGrab {
 public:
  struct Options {
    // Take only the keyboard (the pointer stays with the desktop). Given as a
    // value: the process is threaded, so no environment is changed for it.
    bool keyboard_only = true;
    // The X display; empty for $DISPLAY.
    std::string display;
  };
  // Every key event taken while the grab is held; the answer is ignored (a
  // grabbed key cannot be handed back to the desktop).
  using Callback = std::function<std::optional<LocalKeyEvent>(const LocalKeyEvent&)>;

  static vexo_common::Result<std::unique_ptr<X11KeyboardGrab>> start(Options options, Callback callback);
  ~X11KeyboardGrab();
  X11KeyboardGrab(const X11KeyboardGrab&) = delete;
  X11KeyboardGrab& operator=(const X11KeyboardGrab&) = delete;

  void enable_grab();
  void disable_grab();
  // Whether the X server gave us the keyboard (the last command's result).
  bool grabbed() const { return grabbed_.load(); }

 private:
  struct Impl;
  explicit X11KeyboardGrab(std::unique_ptr<Impl> impl);
  void command(char c);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> grabbed_{false};
  std::thread thread_;
};

// ---- ownership ---------------------------------------------------------------------------

enum class GrabState { Run = 1, Wait = 2 };

struct GrabOwner {
  std::optional<ViewId> owner;
  std::optional<vexo_common::Instant> last_run;
  bool release_pending = false;
};
vexo_common::Locked<GrabOwner>& GRAB_OWNER();
std::mutex& GRAB_CONTROL_LOCK();

// Each client core's key pipeline (its KeyboardContext) has one grab: the
// context starts it, its X thread delivers to that context's pipeline, and
// the context's end ends it.

// The commands the ownership rules send; the X11 grab by default.
struct GrabCommands {
  std::function<void()> enable;
  std::function<void()> disable;
};
void set_grab_commands(KeyboardContext& kb, GrabCommands commands);
// The time source of the debounce.
void set_grab_clock(KeyboardContext& kb, std::shared_ptr<vexo_common::Clock> clock);
// Runs a deferred release (tests); by default it waits on a thread the
// context owns, which the context's end stops.
using DeferredRunner = std::function<void(std::function<void()>)>;
void set_deferred_release_runner(KeyboardContext& kb, DeferredRunner runner);

// Starts the X11 grab once per context (a failure is logged and not
// retried). The grab stays off until a view asks for it.
void init_input_source(KeyboardContext& kb, const X11KeyboardGrab::Options& options = {});
// The same start on a thread of its own (finding out the display server and
// opening the X connection take a window's main thread tens of ms): returns at
// once. `prepare` runs first on that thread (whether to start the grab at all,
// and whether it is in use: KEYBOARD_GRAB_ENABLED); ownership changes and grab
// commands made meanwhile wait for the start's end, so none is lost.
void start_input_source(KeyboardContext& kb, std::function<bool()> prepare,
                        const X11KeyboardGrab::Options& options = {});
bool input_source_started(KeyboardContext& kb);

// The pointer entered (Run) or left (Wait) view `view`; nothing while the
// grab is not in use.
void change_grab_status(KeyboardContext& kb, GrabState state, const std::string& mode, const ViewId& view);
// Gives the keyboard back when nobody owns the grab.
void release_grab_if_unowned(KeyboardContext& kb);

// Back to the start state (tests).
void reset_grab_for_tests(KeyboardContext& kb);

// "0x" and the view's 16 bytes as one big-endian number, lower-case hex
// without leading zeros.
std::string view_hex(const ViewId& view);

}  // namespace keyboard
