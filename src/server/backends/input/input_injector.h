// How the host's input reaches the desktop. The key and mouse handling of
// the input service is one for every desktop; what differs per display
// server is behind InputInjector, one backend a file: x11 (the simulator and
// raw XTEST keys), uinput (the root service's virtual devices, on a Wayland
// session's host server) and portal (the RemoteDesktop portal, on a Wayland
// session's UI process). injector() picks the one for this session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "enigo/tavrel.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace jqb {
class KeyEvent;
}

namespace server::wayland {
class PortalInput;
}

namespace server::input {

// Types one event's text a piece at a time: the input service lets go of the
// simulator between the pieces, so that a long text does not hold back the
// other connections' input.
class TextPieces {
 public:
  using TypePiece = std::function<void(enigo::Tavrel& sim, const std::string& piece)>;
  virtual ~TextPieces() = default;
  // Calls `type` for each piece of `text` in order, each under a hold of
  // the simulator; false when the typing was cut short (the session ended).
  virtual bool type(const std::string& text, const TypePiece& type) = 0;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Host server start-up, before its services run.
  virtual void start_host_server() const = 0;
  // Host server start-up, once its IPC server and signal handling are up:
  // opens the devices the backend injects through.
  virtual vexo_common::Status open_host_server_devices() const = 0;
  // A remote peer logged in to a Wayland session. `portal` is the process's
  // one request that opens the portal's input session (its host context's).
  virtual void start_wayland_remote_session(wayland::PortalInput& portal) const = 0;

  // Before one key event of a peer is applied (the mode already checked).
  virtual void before_key_event(const jqb::KeyEvent& event, int mode) const = 0;
  // A key by its X11 key code (map mode, and translate mode's key codes).
  virtual void raw_key(std::uint32_t x11_keycode, bool down) const = 0;
  // Lets go of one Shift key before text is typed (`x11_keycode` is its key).
  virtual void release_shift(enigo::Tavrel& sim, enigo::TavrelKeyId key, std::uint16_t x11_keycode) const = 0;
  // After a lock key was clicked: until the desktop shows the state wanted.
  virtual void wait_lock_key_state(enigo::Tavrel& sim, bool wanted, enigo::TavrelKeyId key) const = 0;
  // Whether lock keys toggled for an event are toggled back after it.
  virtual bool restores_lock_keys() const = 0;
  // Whether a text pasted for a peer is noted, so that the clipboard sync
  // does not send it back (the clipboard carries the host's pastes).
  virtual bool notes_pasted_text() const = 0;
  // A translate-mode text; what is typed key by key goes through `pieces`.
  virtual void translate_text(enigo::Tavrel& sim, const std::string& text, TextPieces& pieces) const = 0;
  // A legacy-mode text or character, the same way.
  virtual void type_text(enigo::Tavrel& sim, const std::string& text, TextPieces& pieces) const = 0;
  // A legacy-mode character key when the backend types it its own way (true),
  // else false and the simulator's layout key is pressed.
  virtual bool legacy_char_key(enigo::Tavrel& sim, std::uint32_t c, bool down) const = 0;
  // An absolute pointer move of peer `conn_id`; the caller flushes the moves.
  virtual void move_pointer(enigo::Tavrel& sim, std::int32_t x, std::int32_t y, std::int32_t conn_id) const = 0;
};

// The backends, one each per process. A backend holds no state of its own
// (what it changes is the simulator it is given, the process's input
// records and the portal request passed in), so each is a const object.
const InputInjector& x11_injector();
const InputInjector& uinput_injector();
const InputInjector& portal_injector();

// Which backend serves this session: X11 on an X11 desktop; on Wayland,
// uinput in the host server and the portal in the UI process.
enum class InputPath { X11, Uinput, Portal };
InputPath input_path();
// Test seam: forces the path (an empty function goes back to the session's).
vexo_common::HookSlot<std::function<InputPath()>>& INPUT_PATH_OVERRIDE();
// The backend of input_path().
const InputInjector& injector();

}  // namespace server::input
