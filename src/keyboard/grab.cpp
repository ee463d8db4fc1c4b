#include "keyboard/grab.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "enigo/x11/lost_server.h"
#include "keyboard/compose.h"
#include "keyboard/grabbed_keys.h"
#include "keyboard/keyboard_context.h"
#include "keyboard/shortcuts.h"
#include "vexo_common/channel.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/utf8.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

namespace keyboard {

namespace {

using vexo_common::Err;
using vexo_common::ErrorKind;

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A text that is not UTF-8 (a compose file's odd entry) types nothing.
std::optional<KeyText> key_text(std::string text) {
  auto utf16 = vexo_common::utf8_to_utf16(text);
  if (!utf16) return std::nullopt;
  return KeyText{std::move(text), std::move(*utf16), false};
}

// A grabbed key as the pipeline takes it: the physical key, and what it
// types on the local layout with the modifiers and group of the moment (the
// layout's keysym as platform code, so that AltGr is known as such, and its
// text, dead keys and compose sequences applied), the way a window would
// read it.
LocalKeyEvent key_event(XKeyEvent& xkey, Composer& composer) {
  LocalKeyEvent ev;
  ev.kind = xkey.type == KeyPress ? LocalKeyEvent::Kind::Press : LocalKeyEvent::Kind::Release;
  ev.key = key_from_x_keycode(xkey.keycode);
  ev.time_ms = wall_ms();
  ev.position_code = xkey.keycode;
  ev.platform_code = xkey.keycode;
  char ignored[32];
  KeySym sym = NoSymbol;
  XLookupString(&xkey, ignored, sizeof ignored, &sym, nullptr);
  if (sym == NoSymbol) return ev;
  ev.platform_code = static_cast<std::uint32_t>(sym);
  if (ev.is_press()) {
    std::string composed;
    switch (composer.feed(static_cast<std::uint32_t>(sym), composed)) {
      case Composer::Step::Pending:
        ev.text = KeyText{std::nullopt, {}, true};
        return ev;
      case Composer::Step::Composed:
        ev.text = key_text(std::move(composed));
        return ev;
      case Composer::Step::Cancelled:  // the key types what it types alone
      case Composer::Step::Plain:
        break;
    }
  }
  if (is_dead_keysym(static_cast<std::uint32_t>(sym))) {
    ev.text = KeyText{std::nullopt, {}, true};
    return ev;
  }
  // The keysym's own character, not Xlib's string: with Control held that is
  // a control character, and the peer is to see the letter with Control.
  const std::uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return ev;
  std::string text;
  vexo_common::append_utf8(text, cp);
  ev.text = key_text(std::move(text));
  return ev;
}

}  // namespace

// ---- the grab at the X server ------------------------------------------------------------

struct X11KeyboardGrab::Impl {
  Display* dpy = nullptr;
  int wake_read = -1;
  int wake_write = -1;
  Callback callback;
  Composer composer;
  bool want_grab = false;
  bool have_grab = false;

  ~Impl() {
    if (dpy) {
      // Closing talks to the server: a connection the server has closed is
      // handed to the registry of X displays, which keeps it to the
      // process's end.
      if (server_gone())
        enigo::x11::keep_lost_display(dpy);
      else
        enigo::x11::close_surviving_display(dpy);
    }
    if (wake_read >= 0) close(wake_read);
    if (wake_write >= 0) close(wake_write);
  }

  // The X server closed this connection (the display went away, found by
  // Xlib or seen on the socket): nothing may be sent or read through Xlib
  // any more.
  bool server_gone() const {
    if (enigo::x11::display_failed(dpy)) return true;
    char c;
    const ssize_t r = recv(ConnectionNumber(dpy), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void take(std::atomic<bool>& grabbed) {
    // The grab is held on the window that has the keyboard focus (the
    // session's window, which the pointer just entered), so that window
    // keeps its focus through the grab and gets it back unchanged after.
    Window target = DefaultRootWindow(dpy);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus != None && focus != PointerRoot) target = focus;
    int st = XGrabKeyboard(dpy, target, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (st != GrabSuccess && target != DefaultRootWindow(dpy))
      st = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    have_grab = st == GrabSuccess;
    grabbed.store(have_grab);
    XFlush(dpy);
  }

  void give_back(std::atomic<bool>& grabbed) {
    XUngrabKeyboard(dpy, CurrentTime);
    XFlush(dpy);
    have_grab = false;
    grabbed.store(false);
  }

  void run(std::atomic<bool>& grabbed) {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_read, POLLIN, 0}};
    for (;;) {
      // The keyboard may be held by another client (a menu) when asked for:
      // try again every 100 ms while a view wants it.
      const int timeout = want_grab && !have_grab ? 100 : -1;
      if (server_gone()) {
        have_grab = false;
        grabbed.store(false);
        return;
      }
      while (XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        // A new layout (setxkbmap, a layout switch) changes what each key
        // types from the next event on.
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if ((e.type != KeyPress && e.type != KeyRelease) || !have_grab) continue;
        LocalKeyEvent ev = key_event(e.xkey, composer);
        if (callback) callback(ev);
      }
      const int n = poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if ((fds[0].revents & (POLLERR | POLLHUP)) || ((fds[0].revents & POLLIN) && server_gone())) {
        have_grab = false;
        grabbed.store(false);
        return;
      }
      if (fds[1].revents & POLLIN) {
        char cmds[16];
        const ssize_t got = read(wake_read, cmds, sizeof cmds);
        for (ssize_t i = 0; i < got; ++i) {
          if (cmds[i] == 'q') {
            if (have_grab && !server_gone()) give_back(grabbed);
            return;
          }
          want_grab = cmds[i] == 'e';
          if (want_grab)
            take(grabbed);
          else
            give_back(grabbed);
        }
      }
      if (n == 0 && want_grab && !have_grab) take(grabbed);
    }
  }
};

X11KeyboardGrab::X11KeyboardGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

vexo_common::Result<std::unique_ptr<X11KeyboardGrab>> X11KeyboardGrab::start(Options options, Callback callback) {
  // Only the keyboard is ever taken here; the option says so for callers
  // that ask for it.
  (void)options.keyboard_only;
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (!impl->dpy) return Err(ErrorKind::Unsupported, "XOpenDisplayFailed");
  // A server lost in the middle of a request does not end the process (the
  // toolkit's handler in the UI would): the request fails at once, the loss
  // is noted and the grab's loop ends at its next turn.
  XSetIOErrorExitHandler(impl->dpy, [](Display* d, void*) { enigo::x11::mark_display_failed(d); }, nullptr);
  enigo::x11::survive_lost_server(impl->dpy);
  int xkb_event = 0, xkb_error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(impl->dpy, nullptr, &xkb_event, &xkb_error, &major, &minor))
    return Err(ErrorKind::Unsupported, "XkbMissing");
  // Held keys repeat as presses only, as the pipeline expects.
  XkbSetDetectableAutoRepeat(impl->dpy, True, nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Err(ErrorKind::Other, "PipeFailed", errno);
  impl->wake_read = pipefd[0];
  impl->wake_write = pipefd[1];
  impl->callback = std::move(callback);
  std::unique_ptr<X11KeyboardGrab> g(new X11KeyboardGrab(std::move(impl)));
  g->thread_ = std::thread([raw = g.get()] { raw->impl_->run(raw->grabbed_); });
  return g;
}

X11KeyboardGrab::~X11KeyboardGrab() {
  command('q');
  if (thread_.joinable()) thread_.join();
}

void X11KeyboardGrab::command(char c) {
  if (impl_ && impl_->wake_write >= 0) {
    ssize_t r;
    do {
      r = write(impl_->wake_write, &c, 1);
    } while (r < 0 && errno == EINTR);
  }
}

void X11KeyboardGrab::enable_grab() { command('e'); }
void X11KeyboardGrab::disable_grab() { command('d'); }

// ---- ownership ---------------------------------------------------------------------------

// One client core's grab: its start, the grab itself, the commands and the
// debounce's clock and deferred release.
struct GrabRuntime {
  std::mutex lock;
  bool started = false;
  // Set while a start in the background is under way, closed at its end:
  // commands wait for it, so that none is lost between the start's call and
  // the grab's existence.
  struct Done {};
  std::shared_ptr<vexo_common::Channel<Done>> start_done;
  std::unique_ptr<X11KeyboardGrab> grab;
  std::optional<GrabCommands> commands;  // tests
  std::shared_ptr<vexo_common::Clock> clock;
  DeferredRunner deferred;  // tests
  // The lock, taken once no start is under way.
  std::unique_lock<std::mutex> after_start() {
    std::unique_lock lk(lock);
    while (start_done) {
      auto done = start_done;
      lk.unlock();
      (void)done->receive_blocking();  // nothing is sent: ends at the close
      lk.lock();
    }
    return lk;
  }
  // Last, so that they end before the rest goes: the start (which fills
  // `grab`) and the deferred release, woken by their stop request.
  vexo_common::Thread starter;
  vexo_common::Thread deferred_release;
};

KeyboardContext::KeyboardContext() : grab_(std::make_unique<GrabRuntime>()) {}

KeyboardContext::~KeyboardContext() {
  // The grab's thread calls into the pipeline: it ends first.
  grab_.reset();
}

namespace {

std::shared_ptr<vexo_common::Clock> grab_clock(GrabRuntime& r) {
  std::lock_guard lk(r.lock);
  if (!r.clock) r.clock = vexo_common::system_clock();
  return r.clock;
}

void send_command(GrabRuntime& r, bool enable) {
  std::function<void()> f;
  {
    auto lk = r.after_start();
    if (r.commands) {
      f = enable ? r.commands->enable : r.commands->disable;
    } else if (r.grab) {
      X11KeyboardGrab* g = r.grab.get();
      f = enable ? std::function<void()>([g] { g->enable_grab(); }) : std::function<void()>([g] { g->disable_grab(); });
    }
  }
  if (f) f();
}

std::string owner_text(const std::optional<ViewId>& v) { return v ? view_hex(*v) : "none"; }

void release_taken(KeyboardContext& kb, const std::string& mode, const std::map<PhysicalKey, LocalKeyEvent>& keys) {
  release_pressed_keys(kb, mode, keys);
}

// Waits out the debounce, then releases unless the grab was refreshed. On
// the context's own thread (`stop`), a stop request ends the wait and the
// release: the context is going.
void deferred_release(KeyboardContext& kb, std::int64_t delay_ms, ViewId view,
                      std::optional<vexo_common::Instant> last_run, std::string mode,
                      const vexo_common::StopToken* stop) {
  const auto clock = grab_clock(kb.grab());
  if (stop) {
    if (stop->wait_for(*clock, std::chrono::milliseconds(delay_ms))) return;
  } else {
    clock->sleep_for(std::chrono::milliseconds(delay_ms));
  }
  std::optional<std::map<PhysicalKey, LocalKeyEvent>> taken;
  GRAB_OWNER().with([&](GrabOwner& o) {
    if (o.owner == view && o.last_run == last_run) {
      taken = take_pressed_keys();
      o.release_pending = false;
      NV_DEBUG(GRAB_LOG_TARGET, "[grab] Wait({}): deferred release", view_hex(view));
      GRAB_ACTIVE().store(false);
      o.owner.reset();
      o.last_run.reset();
    } else {
      NV_DEBUG(GRAB_LOG_TARGET, "[grab] Wait({}): deferred release cancelled (grab refreshed)", view_hex(view));
    }
  });
  if (!taken) return;
  release_grab_if_unowned(kb);
  release_taken(kb, mode, *taken);
}

}  // namespace

vexo_common::Locked<GrabOwner>& GRAB_OWNER() {
  static vexo_common::Locked<GrabOwner> v;
  return v;
}

std::mutex& GRAB_CONTROL_LOCK() {
  static std::mutex m;
  return m;
}

void set_grab_commands(KeyboardContext& kb, GrabCommands commands) {
  std::lock_guard lk(kb.grab().lock);
  kb.grab().commands = std::move(commands);
}

void set_grab_clock(KeyboardContext& kb, std::shared_ptr<vexo_common::Clock> clock) {
  std::lock_guard lk(kb.grab().lock);
  kb.grab().clock = std::move(clock);
}

void set_deferred_release_runner(KeyboardContext& kb, DeferredRunner runner) {
  std::lock_guard lk(kb.grab().lock);
  kb.grab().deferred = std::move(runner);
}

namespace {

// The grab delivers to `kb`'s pipeline; `kb` owns the grab, which ends first.
vexo_common::Result<std::unique_ptr<X11KeyboardGrab>> start_grab(KeyboardContext& kb,
                                                                 const X11KeyboardGrab::Options& options) {
  return X11KeyboardGrab::start(options, [&kb](const LocalKeyEvent& ev) { return on_grabbed_event(kb, ev); });
}

// The start's outcome, with the runtime's lock held.
void keep_started_grab(GrabRuntime& r, vexo_common::Result<std::unique_ptr<X11KeyboardGrab>> g) {
  if (g)
    r.grab = std::move(*g);
  else
    NV_ERROR(LOG_TARGET, "Failed to start the keyboard grab thread: {}", g.error());
  r.started = true;
}

}  // namespace

void init_input_source(KeyboardContext& kb, const X11KeyboardGrab::Options& options) {
  auto& r = kb.grab();
  auto lk = r.after_start();
  if (r.started) return;
  keep_started_grab(r, start_grab(kb, options));
}

void start_input_source(KeyboardContext& kb, std::function<bool()> prepare, const X11KeyboardGrab::Options& options) {
  auto& r = kb.grab();
  std::lock_guard lk(r.lock);
  if (r.started || r.start_done) return;
  r.start_done = std::make_shared<vexo_common::Channel<GrabRuntime::Done>>();
  // Assigning joins a start of before a test's reset, long over.
  r.starter = vexo_common::Thread("grab-start", [&kb, &r, prepare = std::move(prepare), options] {
    const bool go = !prepare || prepare();
    std::optional<vexo_common::Result<std::unique_ptr<X11KeyboardGrab>>> g;
    if (go) g = start_grab(kb, options);
    std::shared_ptr<vexo_common::Channel<GrabRuntime::Done>> done;
    {
      std::lock_guard lk(r.lock);
      if (g) keep_started_grab(r, std::move(*g));
      done = std::move(r.start_done);
      r.start_done.reset();
    }
    done->close();
  });
}

bool input_source_started(KeyboardContext& kb) {
  auto& r = kb.grab();
  auto lk = r.after_start();
  return r.started;
}

std::string view_hex(const ViewId& view) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (auto b : view) {
    digits.push_back(kHex[b >> 4]);
    digits.push_back(kHex[b & 15]);
  }
  const auto first = digits.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? std::string("0") : digits.substr(first));
}

void change_grab_status(KeyboardContext& kb, GrabState state, const std::string& mode, const ViewId& view) {
  auto& r = kb.grab();
  // A start in the background sets whether the grab is in use.
  (void)r.after_start();
  if (!KEYBOARD_GRAB_ENABLED().load()) return;
  const auto now = grab_clock(r)->now();
  if (state == GrabState::Run) {
    bool had_previous = false;
    const bool already = GRAB_OWNER().with([&](GrabOwner& o) {
      if (o.owner == view) {
        o.last_run = now;
        o.release_pending = false;
        NV_DEBUG(GRAB_LOG_TARGET, "[grab] Run({}): already owner, refresh debounce", view_hex(view));
        return true;
      }
      NV_DEBUG(GRAB_LOG_TARGET, "[grab] Run({}): prev_owner={}, mode={}", view_hex(view), owner_text(o.owner), mode);
      had_previous = o.owner.has_value();
      GRAB_ACTIVE().store(true);
      o = GrabOwner{view, now, false};
      return false;
    });
    if (already) return;
    std::lock_guard control(GRAB_CONTROL_LOCK());
    const bool still = GRAB_OWNER().with([&](const GrabOwner& o) { return o.owner == view; });
    if (still) {
      if (had_previous) {
        NV_DEBUG(GRAB_LOG_TARGET, "[grab] handoff: disable_grab before re-grab");
        send_command(r, false);
      }
      send_command(r, true);
    }
    return;
  }

  std::optional<std::map<PhysicalKey, LocalKeyEvent>> taken;
  std::function<void(const vexo_common::StopToken*)> deferred;
  GRAB_OWNER().with([&](GrabOwner& o) {
    if (o.owner != view) {
      NV_DEBUG(GRAB_LOG_TARGET, "[grab] Wait({}): ignored, owner={}", view_hex(view), owner_text(o.owner));
      return;
    }
    if (o.last_run) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *o.last_run).count();
      if (elapsed < 300) {
        if (!o.release_pending) {
          NV_DEBUG(GRAB_LOG_TARGET, "[grab] Wait({}): debounced ({}ms < 300ms), scheduling deferred release",
                   view_hex(view), elapsed);
          o.release_pending = true;
          deferred = [&kb, delay = 350 - elapsed, view, last = o.last_run, mode](const vexo_common::StopToken* stop) {
            deferred_release(kb, delay, view, last, mode, stop);
          };
        } else {
          NV_DEBUG(GRAB_LOG_TARGET, "[grab] Wait({}): debounced, deferred release already pending", view_hex(view));
        }
        return;
      }
    }
    NV_DEBUG(GRAB_LOG_TARGET, "[grab] Wait({}): releasing grab", view_hex(view));
    GRAB_ACTIVE().store(false);
    o = GrabOwner{};
    taken = take_pressed_keys();
  });
  if (deferred) {
    DeferredRunner runner;
    vexo_common::Thread previous;
    {
      std::lock_guard lk(r.lock);
      runner = r.deferred;
      previous = std::move(r.deferred_release);
    }
    if (runner) {
      runner([deferred = std::move(deferred)] { deferred(nullptr); });
      return;
    }
    // An earlier deferral still waiting is one the grab's change since has
    // cancelled: stopping it changes nothing. Joined outside the lock, which
    // its release takes.
    previous = vexo_common::Thread();
    vexo_common::Thread next("grab-release", [deferred = std::move(deferred)](const vexo_common::StopToken& stop) {
      deferred(&stop);
    });
    std::lock_guard lk(r.lock);
    r.deferred_release = std::move(next);
    return;
  }
  if (!taken) return;
  release_grab_if_unowned(kb);
  release_taken(kb, mode, *taken);
}

void release_grab_if_unowned(KeyboardContext& kb) {
  std::lock_guard control(GRAB_CONTROL_LOCK());
  const bool unowned = GRAB_OWNER().with([](const GrabOwner& o) { return !o.owner && !o.last_run; });
  if (unowned) send_command(kb.grab(), false);
}

void reset_grab_for_tests(KeyboardContext& kb) {
  GRAB_OWNER().set({});
  GRAB_ACTIVE().store(false);
  KEYBOARD_GRAB_ENABLED().store(false);
  auto& r = kb.grab();
  auto lk = r.after_start();
  r.grab.reset();
  r.started = false;
  r.commands.reset();
  r.clock.reset();
  r.deferred = nullptr;
}

}  // namespace keyboard
