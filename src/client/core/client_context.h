// The client core's own working state, made once per process by its start-up
// (the core's start in core_main, which hands it to the bridge) and handed
// down: the bridge gives it to every session it adds (Session::add), and a
// session's parts (its login, io loop, decoders, clipboard and keys) reach it
// through their session. It holds what would otherwise hide in statics of
// the client core, so that the data flow shows in the signatures and a test
// runs on a context of its own.
//
// The records the program names for the whole process (SESSIONS,
// CUR_SESSION_ID, CLIENT_CLIPBOARD_STATE, ONLINE_QUERY_SENDER, and the
// keyboard's CLIENT_TAVREL, MODIFIER_STATE, PRESSED_KEYS, ...) keep their
// names and stay where their code is; a context only refers to them.
//
// Destroying a context stops and joins the threads it owns (the client
// clipboard loop, the keyboard grab's); each session joins its own (the session thread, its
// decoders and its voice call's capture) when it is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/core/screenshot_slot.h"
#include "keyboard/keyboard.h"
#include "keyboard/keyboard_context.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/thread.h"

namespace client {

class LoginServices;
class Session;

// A replacement of the session shortcut matcher's first look at an event
// (mode text, event, session); true consumes it (a test seam).
using ShortcutMatcher =
    std::function<bool(const std::string&, const keyboard::LocalKeyEvent&, const Session&)>;

// What the layers above the session core do for a client context: the
// session thread's body for one round of a session (its io loop), and the
// stop of the client clipboard loop they start for the context.
class SessionRunner {
 public:
  virtual ~SessionRunner() = default;
  // Runs one connection round of `session` to its end, on the calling
  // session thread.
  virtual void run_round(Session session, std::uint32_t round) = 0;
  // Marks the client clipboard loop as stopping (the context joins its
  // thread).
  virtual void stop_clipboard_loop() = 0;
};

struct ClientContext {
  // A context whose sessions run their rounds through `runner` and post
  // their windows' global events and ask for the host server's rendezvous
  // test through `services`; without any (a tool, a test that does not
  // look), nothing is posted or asked. A process or a test makes its context
  // with make_client_context, which brings the io loop.
  explicit ClientContext(std::shared_ptr<SessionRunner> runner, std::shared_ptr<LoginServices> services = nullptr);
  // Stops the client clipboard loop and joins it.
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // What runs the sessions' rounds.
  const std::shared_ptr<SessionRunner> runner;

  // What the sessions ask of the rest of the program.
  const std::shared_ptr<LoginServices> services;

  // The value of "IS_TERMINAL_ADMIN" the UI set for the next terminal
  // session (kept here, not in the process environment, which other threads
  // read); none when unset or used up.
  vexo_common::Locked<std::optional<std::string>> terminal_admin;
  // Whether it is exactly "Y".
  bool terminal_admin_requested() const { return terminal_admin.get() == std::optional<std::string>("Y"); }

  // The last screenshot each session received, until the UI saves it.
  screenshot_slot::Slots screenshots;

  // The file clipboard's connection IDs of this process's sessions.
  std::int32_t next_cliprdr_conn_id() { return ++cliprdr_conn_ids_; }

  // The key pipeline's links to this core's sessions (the current view's
  // session in SESSIONS, installed when the context is made), its seams and
  // the local keyboard grab.
  keyboard::KeyboardContext keyboard;
  // A test's replacement of the session shortcut matcher; none in the
  // program.
  vexo_common::HookSlot<ShortcutMatcher> shortcut_matcher;

  // Log throttles of the logins' trusted-device steps, one per message: a
  // host that keeps failing them is told once per period across sessions.
  vexo_common::config::LogThrottle trusted_credential_unavailable_log{std::chrono::seconds(30)};
  vexo_common::config::LogThrottle trusted_storage_log{std::chrono::seconds(30)};

  // The client clipboard loop's thread (the loop itself follows
  // CLIENT_CLIPBOARD_STATE): started by the first session that needs it,
  // joined before a new one starts and when the context goes.
  vexo_common::Locked<vexo_common::Thread> clipboard_loop;

 private:
  std::atomic<std::int32_t> cliprdr_conn_ids_{0};
};

}  // namespace client
