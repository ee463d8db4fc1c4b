// The root service's uinput channels: three servers ("_uinput_keyboard",
// "_uinput_mouse", "_uinput_control"), each on a thread of its own with a
// single-threaded runtime, admit only the active desktop user's (or root's)
// processes of this very program, and give every admitted connection a
// handler that owns one virtual device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/channel.h"
#include "ipc/ipc_auth.h"
#include "server/backends/uinput/device.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/loop_thread.h"

namespace server::uinput {

inline constexpr const char* kKeyboardPostfix = "_uinput_keyboard";
inline constexpr const char* kMousePostfix = "_uinput_mouse";
inline constexpr const char* kControlPostfix = "_uinput_control";

// Scroll steps applied for one request at most. Each step costs 1 ms of the
// channel's one thread, which every client of the channel shares; a wheel
// sends a few steps per event, and the rest of a larger request is dropped.
inline constexpr std::int64_t kMaxScrollSteps = 100;

// The range for new mice and refreshes, as the control channel last set it.
vexo_common::Locked<MouseRange>& UINPUT_MOUSE_RANGE();

// The uid of the active desktop session's user, as the peer check reads it
// (tests install their own; absent when there is none).
vexo_common::HookSlot<std::function<std::optional<std::uint32_t>()>>& ACTIVE_UID_SOURCE();

// A channel server's log throttles, one per message, each logging at most
// once per 5 s: made with the server and shared with the connections it
// admits.
struct ChannelLogs {
  vexo_common::config::LogThrottle refusals{std::chrono::seconds(5)};
  vexo_common::config::LogThrottle key_state{std::chrono::seconds(5)};
  vexo_common::config::LogThrottle scroll_cap{std::chrono::seconds(5)};
};

// Whether the peer on `fd` may use the channel `postfix`. Logs refusals
// through `refusals`.
bool check_uinput_ipc_peer(std::string_view postfix, int fd, vexo_common::config::LogThrottle& refusals);
// The part of that check that never waits, for the accept loop: refuses (and
// logs) a peer whose credentials cannot be read or that is neither root nor
// the active user as `known` tells. False: the full check decides.
bool refuse_uinput_peer_at_once(std::string_view postfix, const ipc::PeerCred& cred,
                                const std::optional<ipc::KnownActiveUid>& known,
                                vexo_common::config::LogThrottle& refusals);

// The keysym injection of the RemoteDesktop portal session this process
// holds (keysym, pressed); empty while it holds none, which is always so in
// the root service unless a portal session was opened in it.
using PortalKeysym = std::function<vexo_common::Status(std::int32_t keysym, bool pressed)>;
vexo_common::HookSlot<PortalKeysym>& PORTAL_KEYSYM();

// Types printable ASCII through the portal or, failing that, the keyboard.
void input_text_wayland(std::string_view text, KeyboardDevice& kb);
void input_char_wayland_key_event(char32_t c, bool down, KeyboardDevice& kb);

// The handlers of one admitted connection; each ends with its connection.
vexo_common::Task<void> handle_keyboard(ipc::IpcConnection conn, std::shared_ptr<ChannelLogs> logs);
vexo_common::Task<void> handle_mouse(ipc::IpcConnection conn, MouseRange range, std::shared_ptr<ChannelLogs> logs);
vexo_common::Task<void> handle_control(ipc::IpcConnection conn);

// One server: listens on the channel and spawns its handler for each
// admitted connection. Returns when the listener cannot be made or ends.
vexo_common::Task<void> uinput_keyboard_service();
vexo_common::Task<void> uinput_mouse_service();
vexo_common::Task<void> uinput_control_service();

// Starts the three servers (control, keyboard, mouse), each on a loop and
// thread of its own; dropping one stops and joins it.
std::vector<vexo_common::LoopThread> start_uinput_servers();

}  // namespace server::uinput
