// The X11 change source of the clipboard listener: XFIXES reports every new
// owner of CLIPBOARD (and its window's or client's end). After a change the
// source pauses 500 ms, subscribes again and only then reports it, once for
// everything that changed meanwhile: a burst of copies is one change, and
// the last copy of a burst is never missed.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <mutex>
#include <optional>
#include <string>

#include "clipboard/listener.h"
#include "vexo_common/log.h"

namespace clipboard::x11 {

using clipboard_listener::ClipboardListenerHandler;
using clipboard_listener::StopSignal;
using vexo_common::Err;
using namespace std::chrono_literals;

namespace {

constexpr auto kPause = 500ms;

struct X11ClipboardContext {
  xcb_connection_t* conn = nullptr;
  int screen = 0;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, transfer = 0;
  std::mutex lock;  // around every read of events
};

xcb_atom_t x11_source_intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
  if (!r) return XCB_NONE;
  const xcb_atom_t a = r->atom;
  free(r);
  return a;
}

vexo_common::Result<X11ClipboardContext*> make_context() {
  auto* c = new X11ClipboardContext();
  c->conn = xcb_connect(nullptr, &c->screen);
  if (!c->conn || xcb_connection_has_error(c->conn)) {
    if (c->conn) xcb_disconnect(c->conn);
    delete c;
    return Err("cannot connect to the X server");
  }
  auto fail = [c](const char* why) -> vexo_common::Result<X11ClipboardContext*> {
    xcb_disconnect(c->conn);
    delete c;
    return Err(why);
  };
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
  for (int i = 0; i < c->screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("the X server has no screen");
  c->window = xcb_generate_id(c->conn);
  xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, c->window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  c->clipboard = x11_source_intern(c->conn, "CLIPBOARD");
  c->transfer = x11_source_intern(c->conn, "THIS_CLIPBOARD_OUT");
  if (c->clipboard == XCB_NONE || c->transfer == XCB_NONE) return fail("cannot intern the clipboard atoms");
  return c;
}

// Made on first use; a failure then is final for the process. A context
// whose X server went away (the display was restarted) is made again by the
// next run, so that a listener started later watches the live display.
vexo_common::Result<X11ClipboardContext*> context() {
  static std::mutex m;
  static std::optional<std::string> first_failure;
  static X11ClipboardContext* ctx = nullptr;
  std::lock_guard lk(m);
  if (first_failure) return Err(*first_failure);
  if (ctx) {
    // A dead server shows only once the connection is used: one round trip.
    free(xcb_get_input_focus_reply(ctx->conn, xcb_get_input_focus(ctx->conn), nullptr));
    if (!xcb_connection_has_error(ctx->conn)) return ctx;
  }
  auto made = make_context();
  if (!made) {
    if (!ctx) first_failure = made.error();
    return made.err();
  }
  if (ctx) {
    // Only listener threads use the context, one at a time, and none runs
    // now: the one that saw the connection die has ended.
    xcb_disconnect(ctx->conn);
    delete ctx;
  }
  ctx = *made;
  return ctx;
}

std::string xcb_error_text(xcb_generic_error_t* e) {
  std::string t = "X error " + std::to_string(e->error_code);
  free(e);
  return t;
}

}  // namespace

vexo_common::Status run_x11_clipboard_source(ClipboardListenerHandler& handler, StopSignal& stop) {
  auto ctx_r = context();
  if (!ctx_r) return Err("Failed to initialize clipboard: " + ctx_r.error());
  X11ClipboardContext& ctx = **ctx_r;
  xcb_connection_t* c = ctx.conn;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xcb_connection_has_error(c)) return Err("the X connection is lost");
  if (!ext || !ext->present) return Err("the X server has no XFIXES extension");
  const std::uint8_t first_event = ext->first_event;
  // The version must be announced before XFIXES requests; its reply is not
  // waited for.
  xcb_discard_reply(c, xcb_xfixes_query_version(c, 5, 0).sequence);

  // Returns the error of a failed verdict, or nothing to carry on.
  auto fail = [&](const std::string& error) -> std::optional<vexo_common::Status> {
    auto verdict = handler.notify_error(error);
    if (auto* s = std::get_if<ClipboardListenerHandler::StopWithError>(&verdict)) return Err(s->error);
    return std::nullopt;
  };

  std::uint32_t subscription = 0;
  bool pending = false;  // a change seen, reported after the pause
  while (true) {
    // Arm.
    bool armed = false;
    {
      std::lock_guard lk(ctx.lock);
      auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
      for (int i = 0; i < ctx.screen && it.rem; ++i) xcb_screen_next(&it);
      if (!it.rem) {
        if (auto end = fail("Screen is not available")) return *end;
      } else {
        const xcb_window_t root = it.data->root;
        const std::uint32_t all = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
        xcb_xfixes_select_selection_input(c, root, XCB_ATOM_PRIMARY, 0);
        xcb_xfixes_select_selection_input(c, root, ctx.clipboard, 0);
        auto cookie = xcb_xfixes_select_selection_input_checked(c, root, ctx.clipboard, all);
        subscription = cookie.sequence;
        xcb_flush(c);
        if (auto* e = xcb_request_check(c, cookie)) {
          if (auto end = fail(xcb_error_text(e))) return *end;
        } else if (xcb_connection_has_error(c)) {
          if (auto end = fail("the X connection is lost")) return *end;
        } else {
          armed = true;
        }
      }
    }
    if (!armed) {
      // A dead connection never comes back: end instead of trying forever.
      if (xcb_connection_has_error(c)) return Err("the X connection is lost");
      if (stop.closed_for(*vexo_common::system_clock(), kPause)) return {};
      continue;
    }
    NV_TRACE(clipboard_listener::LOG_TARGET, "X11 clipboard source armed at request {}", subscription);
    if (!handler.ready_reported()) handler.report_ready();
    if (pending) {
      // The change seen before the pause is reported now, once for the
      // whole burst: subscribers read the clipboard after the last copy of
      // it, not between two copies. What came before this arming is
      // covered by that read.
      {
        std::lock_guard lk(ctx.lock);
        while (auto* old = xcb_poll_for_event(c)) free(old);
      }
      pending = false;
      handler.notify_change();
    }

    // Watch.
    bool handled = false;
    while (!handled) {
      xcb_generic_event_t* ev = nullptr;
      {
        std::lock_guard lk(ctx.lock);
        ev = xcb_poll_for_queued_event(c);
        if (!ev) ev = xcb_poll_for_event(c);
        if (!ev && xcb_connection_has_error(c)) {
          if (auto end = fail("Failed to load clipboard: the X connection is lost")) return *end;
          // Nothing more can come from a dead connection.
          return Err("the X connection is lost");
        }
      }
      if (ev) {
        const std::uint8_t type = ev->response_type & 0x7f;
        const std::uint32_t seq = ev->full_sequence;
        free(ev);
        NV_TRACE(clipboard_listener::LOG_TARGET, "X11 clipboard source: event {} at request {}", type, seq);
        if (type == first_event + XCB_XFIXES_SELECTION_NOTIFY && seq >= subscription) {
          pending = true;
          handled = true;
          break;
        }
        continue;  // older or other events
      }
      if (stop.closed_for(*vexo_common::system_clock(), kPause)) return {};
    }
    {
      std::lock_guard lk(ctx.lock);
      auto cookie = xcb_delete_property_checked(c, ctx.window, ctx.transfer);
      if (auto* e = xcb_request_check(c, cookie)) {
        if (auto end = fail(xcb_error_text(e))) return *end;
      }
    }
    if (stop.closed_for(*vexo_common::system_clock(), kPause)) return {};
  }
}

}  // namespace clipboard::x11
