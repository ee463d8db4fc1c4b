// The local IPC message `Data` and everything it carries. Each message is one
// of 69 variants, written as the JSON object {"t": variant name, "c": content}
// (data_json.cpp); variants without content have no "c". The variant order is
// part of the format: it is the index of each alternative below and the order
// in which readers list the names when they reject one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/boxed.h"
#include "ipc/config_records.h"
#include "vexo_common/permissions.h"
#include "vexo_common/result.h"

namespace ipc {

using Bytes = std::vector<uint8_t>;

// --- key and mouse-button values ------------------------------------------------

// The keys of the input simulation layer, in their fixed order (F10 to F12
// follow F1: the first 35 names are in character-code order).
enum class Key : uint8_t {
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape, F1, F10, F11, F12, F2, F3, F4,
  F5, F6, F7, F8, F9, Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift, Space, Super,
  Tab, UpArrow, Windows, Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8,
  Numpad9, Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print, Execute,
  Snapshot, Insert, Help, Sleep, Separator, VolumeUp, VolumeDown, Mute, Scroll, NumLock, RWin, Apps, Multiply,
  Add, Subtract, Decimal, Divide, Equals, NumpadEnter, RightShift, RightControl, RightAlt,
  Layout,  // a character that the keyboard layout in force produces
  Raw,     // a key code passed through (X key code: evdev code + 8)
};
inline constexpr size_t kKeyCount = 82;

// One key: a named key, a layout character or a raw key code.
struct InputKey {
  Key key = Key::Alt;
  char32_t ch = 0;    // Layout only
  uint16_t code = 0;  // Raw only

  static InputKey named(Key k) { return InputKey{k, 0, 0}; }
  static InputKey layout(char32_t c) { return InputKey{Key::Layout, c, 0}; }
  static InputKey raw(uint16_t c) { return InputKey{Key::Raw, 0, c}; }
  bool operator==(const InputKey&) const = default;
};

enum class MouseButton : uint8_t { Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };

// The names of the keys and buttons, in index order.
std::span<const std::string_view> key_names();
std::span<const std::string_view> mouse_button_names();

// --- uinput keyboard, mouse and control requests -------------------------------

namespace keyboard {
struct Sequence {  // text to be typed
  static constexpr std::string_view kName = "Sequence";
  std::string value;
  bool operator==(const Sequence&) const = default;
};
struct KeyDown {
  static constexpr std::string_view kName = "KeyDown";
  InputKey value;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  static constexpr std::string_view kName = "KeyUp";
  InputKey value;
  bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
  static constexpr std::string_view kName = "KeyClick";
  InputKey value;
  bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {  // answered by exactly one KeyboardResponse
  static constexpr std::string_view kName = "GetKeyState";
  InputKey value;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard
using DataKeyboard =
    std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
struct GetKeyState {  // the key is down (for CapsLock and NumLock: the lock is on)
  static constexpr std::string_view kName = "GetKeyState";
  bool value = false;
  bool operator==(const GetKeyState&) const = default;
};
struct GetKeyStateError {
  static constexpr std::string_view kName = "GetKeyStateError";
  std::string value;
  bool operator==(const GetKeyStateError&) const = default;
};
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState, keyboard_response::GetKeyStateError>;

namespace mouse {
struct MoveTo {  // absolute position within the range last set by Control
  static constexpr std::string_view kName = "MoveTo";
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
  static constexpr std::string_view kName = "MoveRelative";
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct Down {
  static constexpr std::string_view kName = "Down";
  MouseButton value = MouseButton::Left;
  bool operator==(const Down&) const = default;
};
struct Up {
  static constexpr std::string_view kName = "Up";
  MouseButton value = MouseButton::Left;
  bool operator==(const Up&) const = default;
};
struct Click {
  static constexpr std::string_view kName = "Click";
  MouseButton value = MouseButton::Left;
  bool operator==(const Click&) const = default;
};
struct ScrollX {  // wheel steps; the sign gives the direction
  static constexpr std::string_view kName = "ScrollX";
  int32_t value = 0;
  bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
  static constexpr std::string_view kName = "ScrollY";
  int32_t value = 0;
  bool operator==(const ScrollY&) const = default;
};
struct Refresh {  // rebuild the pointer device with the current range
  static constexpr std::string_view kName = "Refresh";
  bool operator==(const Refresh&) const = default;
};
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click,
                               mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

namespace control {
struct Resolution {  // the range of absolute pointer positions
  static constexpr std::string_view kName = "Resolution";
  int32_t minx = 0;
  int32_t maxx = 0;
  int32_t miny = 0;
  int32_t maxy = 0;
  bool operator==(const Resolution&) const = default;
};
}  // namespace control
using DataControl = std::variant<control::Resolution>;

// --- portable-service notices ------------------------------------------------------

namespace portable {
struct Ping {
  static constexpr std::string_view kName = "Ping";
  bool operator==(const Ping&) const = default;
};
struct Pong {
  static constexpr std::string_view kName = "Pong";
  bool operator==(const Pong&) const = default;
};
struct AuthToken {
  static constexpr std::string_view kName = "AuthToken";
  std::string value;
  bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
  static constexpr std::string_view kName = "AuthResult";
  bool value = false;
  bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
  static constexpr std::string_view kName = "ConnCount";
  static constexpr std::string_view kExpect = "usize";
  std::optional<uint64_t> value;
  bool operator==(const ConnCount&) const = default;
};
struct Mouse {
  static constexpr std::string_view kName = "Mouse";
  Bytes v0;
  int32_t v1 = 0;
  std::string v2;
  uint32_t v3 = 0;
  bool v4 = false;
  bool v5 = false;
  bool operator==(const Mouse&) const = default;
};
struct Pointer {
  static constexpr std::string_view kName = "Pointer";
  Bytes v0;
  int32_t v1 = 0;
  bool operator==(const Pointer&) const = default;
};
struct Key {
  static constexpr std::string_view kName = "Key";
  Bytes value;
  bool operator==(const Key&) const = default;
};
struct RequestStart {
  static constexpr std::string_view kName = "RequestStart";
  bool operator==(const RequestStart&) const = default;
};
struct WillClose {
  static constexpr std::string_view kName = "WillClose";
  bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
  static constexpr std::string_view kName = "CmShowElevation";
  bool value = false;
  bool operator==(const CmShowElevation&) const = default;
};
}  // namespace portable
using DataPortableService =
    std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult, portable::ConnCount,
                 portable::Mouse, portable::Pointer, portable::Key, portable::RequestStart, portable::WillClose,
                 portable::CmShowElevation>;

// --- file-system requests (host connection -> connection manager) ------------------

namespace fs_request {
struct ReadEmptyDirs {
  static constexpr std::string_view kName = "ReadEmptyDirs";
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
  static constexpr std::string_view kName = "ReadDir";
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
  static constexpr std::string_view kName = "RemoveDir";
  std::string path;
  int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  static constexpr std::string_view kName = "RemoveFile";
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  static constexpr std::string_view kName = "CreateDir";
  std::string path;
  int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
struct NewWrite {
  static constexpr std::string_view kName = "NewWrite";
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  std::vector<std::pair<std::string, uint64_t>> files;  // name and modification time of each file
  bool overwrite_detection = false;
  uint64_t total_size = 0;
  int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  static constexpr std::string_view kName = "CancelWrite";
  int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
// On the connection-manager channel `data` travels as a raw frame after the
// message, which itself carries "data":[].
struct WriteBlock {
  static constexpr std::string_view kName = "WriteBlock";
  int32_t id = 0;
  int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  static constexpr std::string_view kName = "WriteDone";
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  static constexpr std::string_view kName = "WriteError";
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  static constexpr std::string_view kName = "WriteOffset";
  int32_t id = 0;
  int32_t file_num = 0;
  uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
  static constexpr std::string_view kName = "CheckDigest";
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t file_size = 0;
  uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
struct SendConfirm {  // an encoded FileTransferSendConfirmRequest
  static constexpr std::string_view kName = "SendConfirm";
  Bytes value;
  bool operator==(const SendConfirm&) const = default;
};
struct Rename {
  static constexpr std::string_view kName = "Rename";
  int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct ReadFile {
  static constexpr std::string_view kName = "ReadFile";
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
  static constexpr std::string_view kName = "CancelRead";
  int32_t id = 0;
  int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
  static constexpr std::string_view kName = "SendConfirmForRead";
  int32_t id = 0;
  int32_t file_num = 0;
  bool skip = false;
  uint32_t offset_blk = 0;
  int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
  static constexpr std::string_view kName = "ReadAllFiles";
  std::string path;
  int32_t id = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};
}  // namespace fs_request
using FS = std::variant<fs_request::ReadEmptyDirs, fs_request::ReadDir, fs_request::RemoveDir, fs_request::RemoveFile, fs_request::CreateDir, fs_request::NewWrite,
                        fs_request::CancelWrite, fs_request::WriteBlock, fs_request::WriteDone, fs_request::WriteError, fs_request::WriteOffset,
                        fs_request::CheckDigest, fs_request::SendConfirm, fs_request::Rename, fs_request::ReadFile, fs_request::CancelRead,
                        fs_request::SendConfirmForRead, fs_request::ReadAllFiles>;

// --- smaller enums and records ---------------------------------------------------------

// The name of `value` in `names`, the names of the enum's values in order
// (the first name for a value out of range).
template <class E, size_t N>
constexpr std::string_view enum_name(const std::array<std::string_view, N>& names, E value) {
  const auto i = static_cast<size_t>(value);
  return i < N ? names[i] : names[0];
}
// The value that `name` stands for in `names`; none for a name not listed.
template <class E, size_t N>
constexpr std::optional<E> enum_named(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// The configuration items a `Config` message names, and their names in it.
enum class ConfigItem : uint8_t {
  Id,
  Salt,
  HideCm,
  UnlockPin,
  Fingerprint,
  VoiceCallInput,
  RendezvousServer,
  TemporaryPassword,
  RendezvousServers,
  PermanentPassword,
  PermanentPasswordSet,
  PermanentPasswordIsPreset,
  PermanentPasswordStorageAndSalt,
  DirectServerState,
  RendezvousUnreached,
};
inline constexpr std::array<std::string_view, 15> kConfigItemNames = {
    "id",
    "salt",
    "hide_cm",
    "unlock-pin",
    "fingerprint",
    "voice-call-input",
    "rendezvous_server",
    "temporary-password",
    "rendezvous_servers",
    "permanent-password",
    "permanent-password-set",
    "permanent-password-is-preset",
    "permanent-password-storage-and-salt",
    "direct-server-state",
    "rendezvous-unreached",
};
inline std::string_view config_item_name(ConfigItem item) { return enum_name(kConfigItemNames, item); }
// A `Config` message whose name is this prefix and an option key changes that
// one option on the host server (an empty value removes it), which answers
// `Options` without a map once it is stored, or `SecurityConfigError`. Whole
// maps from several senders at once would undo each other's keys.
inline constexpr std::string_view kOptionConfigPrefix = "option:";
inline std::optional<ConfigItem> config_item(std::string_view name) {
  return enum_named<ConfigItem>(kConfigItemNames, name);
}

// What the host's direct-access listener last did, as the read-only item
// "direct-server-state" carries it: the port it listens on, or the port it
// could not open and why. The item has no value while direct access is off
// or not tried yet.
struct DirectServerState {
  std::int32_t port = 0;
  std::string error;  // empty while it listens
  bool operator==(const DirectServerState&) const = default;
};
// "PORT" while it listens, "PORT ERROR" when the port could not be opened.
inline std::string direct_server_state_text(const DirectServerState& s) {
  return s.error.empty() ? std::to_string(s.port) : std::to_string(s.port) + " " + s.error;
}
inline std::optional<DirectServerState> parse_direct_server_state(std::string_view text) {
  DirectServerState s;
  const auto space = text.find(' ');
  const std::string_view digits = text.substr(0, space);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::int64_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > INT32_MAX) return std::nullopt;
  s.port = static_cast<std::int32_t>(port);
  if (space != std::string_view::npos) {
    s.error = std::string(text.substr(space + 1));
    if (s.error.empty()) return std::nullopt;
  }
  return s;
}
// What a person is told about a port the listener could not open: empty
// while it listens.
inline std::string direct_server_failure_text(const DirectServerState& s) {
  if (s.error.empty()) return {};
  return "Direct IP access cannot listen on port " + std::to_string(s.port) + ": " + s.error +
         ". Free the port or choose another one for direct IP access; it is tried again every second.";
}

// What a `WaylandScreencastRestoreToken` request asks for, and its names in it.
enum class RestoreTokenRequest : uint8_t { Get, Clear };
inline constexpr std::array<std::string_view, 2> kRestoreTokenRequestNames = {"get", "clear"};
inline std::string_view restore_token_request_name(RestoreTokenRequest r) {
  return enum_name(kRestoreTokenRequestNames, r);
}
inline std::optional<RestoreTokenRequest> restore_token_request(std::string_view name) {
  return enum_named<RestoreTokenRequest>(kRestoreTokenRequestNames, name);
}

enum class PrivacyModeState : uint8_t { OffSucceeded, OffByPeer, OffUnknown };

// What the host server is asked to do with a switch-sides UUID.
enum class SwitchUuidAction : uint8_t { Check, Consume };
using SwitchSidesUuidAction = SwitchUuidAction;

// "Ok" with the Protocol Buffers encoding of a FileDirectory, or "Err" with a
// reason (index 0 and 1).
using FileListResult = std::variant<Bytes, std::string>;

using TrustedDeviceId = std::array<uint8_t, 32>;

namespace trusted_device {
struct List {};
struct Clear {};
struct Remove {
  std::vector<TrustedDeviceId> ids;
  bool operator==(const Remove&) const = default;
};
struct Renew {
  std::vector<TrustedDeviceId> ids;
  bool operator==(const Renew&) const = default;
};
inline bool operator==(const List&, const List&) { return true; }
inline bool operator==(const Clear&, const Clear&) { return true; }
struct Done {};
inline bool operator==(const Done&, const Done&) { return true; }
struct Devices {  // the trusted-device list as JSON text
  std::string text;
  bool operator==(const Devices&) const = default;
};
}  // namespace trusted_device
using TrustedDeviceAction =
    std::variant<trusted_device::List, trusted_device::Clear, trusted_device::Remove, trusted_device::Renew>;
using TrustedDeviceResult = std::variant<trusted_device::Done, trusted_device::Devices>;
// Index 0: success ("Ok"); index 1: the failure text ("Err").
using TrustedDeviceReply = std::variant<TrustedDeviceResult, std::string>;

// The whiteboard's pointer record.
struct Cursor {
  static constexpr std::string_view kName = "Cursor";
  float x = 0;
  float y = 0;
  uint32_t argb = 0;  // alpha in the high byte, then red, green, blue
  int32_t btns = 0;   // 0 for a move, 1 for a press
  std::string text;   // label drawn with the cursor
  bool operator==(const Cursor&) const = default;
};
namespace custom_event {
struct Clear {  // clear what is drawn for the key
  static constexpr std::string_view kName = "Clear";
  bool operator==(const Clear&) const = default;
};
struct Exit {  // the overlay should end
  static constexpr std::string_view kName = "Exit";
  bool operator==(const Exit&) const = default;
};
}  // namespace custom_event
using CustomEvent = std::variant<Cursor, custom_event::Clear, custom_event::Exit>;

// One display of the DRM capture producer.
struct DrmDisplayInfo {
  std::string name;
  uint32_t crtc_id = 0;  // 0: no CRTC drives it, capture refused
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool active = false;
  std::string render_node;  // empty when the producer names none
  std::string device;
  bool plane_transposed = false;  // plane rotated by 90 or 270 degrees
  bool operator==(const DrmDisplayInfo&) const = default;
};

// One scanout frame kept in GPU memory; its DMA-BUF descriptor travels beside
// the message.
struct DmabufDesc {
  uint64_t buffer_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;  // DRM fourcc
  uint64_t modifier = 0;
  uint32_t fb_id = 0;
  uint32_t num_planes = 0;
  std::array<uint32_t, 4> offsets{};
  std::array<uint32_t, 4> pitches{};
  uint32_t hdr_eotf = 0;
  uint32_t hdr_max_nits = 0;
  bool has_fd = false;
  std::optional<uint32_t> plane_rotation;  // DRM plane-rotation encoding (1 = upright)
  std::optional<std::pair<int32_t, int32_t>> cursor_pos;
  bool operator==(const DmabufDesc&) const = default;
};

// --- the variants of Data ---------------------------------------------------------------

namespace data {
#define NORVALIS_IPC_UNIT(N)                            \
  struct N {                                            \
    static constexpr std::string_view kName = #N;       \
    bool operator==(const N&) const = default;          \
  }
#define NORVALIS_IPC_NEWTYPE(N, ...)                    \
  struct N {                                            \
    static constexpr std::string_view kName = #N;       \
    __VA_ARGS__ value{};                                \
    bool operator==(const N&) const = default;          \
  }

struct Login {  // host connection -> connection manager: one incoming session
  static constexpr std::string_view kName = "Login";
  int32_t id = 0;  // connection id
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;  // false: waits for Authorize or Close
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool operator==(const Login&) const = default;
};
// The login's rights as one set, and back into its fields (the fields are
// what the channel carries).
inline bool Login::* login_permission_field(vexo_common::Permission p) {
  using P = vexo_common::Permission;
  switch (p) {
    case P::Keyboard: return &Login::keyboard;
    case P::Clipboard: return &Login::clipboard;
    case P::Audio: return &Login::audio;
    case P::File: return &Login::file;
    case P::Restart: return &Login::restart;
    case P::Recording: return &Login::recording;
    case P::BlockInput: return &Login::block_input;
    case P::PrivacyMode: return &Login::privacy_mode;
  }
  return &Login::keyboard;
}
inline vexo_common::Permissions permissions_of(const Login& login) {
  vexo_common::Permissions out;
  for (auto p : vexo_common::kAllPermissions) out.set(p, login.*login_permission_field(p));
  return out;
}
inline void set_permissions(Login& login, const vexo_common::Permissions& permissions) {
  for (auto p : vexo_common::kAllPermissions) login.*login_permission_field(p) = permissions.has(p);
}
struct ChatMessage {
  static constexpr std::string_view kName = "ChatMessage";
  ChatMessage() = default;
  ChatMessage(std::string text, std::optional<std::uint64_t> dropped = std::nullopt)
      : text(std::move(text)), dropped(dropped) {}
  std::string text;
  // From the host connection: how many of the peer's lines before this one
  // (or, with no text, since the last such count) its rate dropped. Left
  // out of the JSON when none were; readers that do not know it skip it.
  std::optional<std::uint64_t> dropped;
  bool operator==(const ChatMessage&) const = default;
};
struct SwitchPermission {
  static constexpr std::string_view kName = "SwitchPermission";
  std::string name;  // keyboard, clipboard, audio, file, restart, recording, block_input, privacy_mode
  bool enabled = false;
  bool operator==(const SwitchPermission&) const = default;
};
NORVALIS_IPC_NEWTYPE(SystemInfo, std::optional<std::string>);
NORVALIS_IPC_NEWTYPE(ClickTime, int64_t);
NORVALIS_IPC_NEWTYPE(MouseMoveTime, int64_t);
NORVALIS_IPC_UNIT(Authorize);
NORVALIS_IPC_UNIT(Close);
NORVALIS_IPC_NEWTYPE(UserSid, std::optional<uint32_t>);
// Largest rendezvous latency and whether the public key was confirmed.
NORVALIS_IPC_NEWTYPE(OnlineStatus, std::optional<std::pair<int64_t, bool>>);
struct Config {  // one configuration item (a ConfigItem name); no value asks for it
  static constexpr std::string_view kName = "Config";
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Config&) const = default;
};
NORVALIS_IPC_NEWTYPE(Options, std::optional<std::unordered_map<std::string, std::string>>);
NORVALIS_IPC_NEWTYPE(NatType, std::optional<int32_t>);
// The signing key pair (secret key, public key) once it is confirmed.
NORVALIS_IPC_NEWTYPE(ConfirmedKey, std::optional<std::pair<Bytes, Bytes>>);
NORVALIS_IPC_NEWTYPE(RawMessage, Bytes);
NORVALIS_IPC_NEWTYPE(Socks, std::optional<Socks5Server>);
NORVALIS_IPC_NEWTYPE(FS, ::ipc::FS);
NORVALIS_IPC_UNIT(Test);
NORVALIS_IPC_NEWTYPE(SyncConfig, std::optional<Boxed<ConfigPair>>);
NORVALIS_IPC_NEWTYPE(ClipboardFileEnabled, bool);
struct PrivacyModeState {
  static constexpr std::string_view kName = "PrivacyModeState";
  int32_t conn_id = 0;  // not consulted by the receiver
  ::ipc::PrivacyModeState state = ::ipc::PrivacyModeState::OffSucceeded;
  std::string impl_key;  // the privacy-mode implementation concerned
  bool operator==(const PrivacyModeState&) const = default;
};
NORVALIS_IPC_UNIT(TestRendezvousServer);
NORVALIS_IPC_UNIT(Deployed);
NORVALIS_IPC_NEWTYPE(Keyboard, DataKeyboard);
NORVALIS_IPC_NEWTYPE(KeyboardResponse, DataKeyboardResponse);
NORVALIS_IPC_NEWTYPE(Mouse, DataMouse);
NORVALIS_IPC_NEWTYPE(Control, DataControl);
NORVALIS_IPC_NEWTYPE(Theme, std::string);
NORVALIS_IPC_NEWTYPE(Language, std::string);
NORVALIS_IPC_UNIT(Empty);
NORVALIS_IPC_UNIT(Disconnected);
NORVALIS_IPC_NEWTYPE(DataPortableService, ::ipc::DataPortableService);
NORVALIS_IPC_NEWTYPE(SwitchSidesRequest, std::string);
struct SwitchSidesUuid {
  static constexpr std::string_view kName = "SwitchSidesUuid";
  std::string peer_id;
  std::string uuid;
  SwitchUuidAction action = SwitchUuidAction::Check;
  std::optional<bool> result;  // none in the request
  bool operator==(const SwitchSidesUuid&) const = default;
};
NORVALIS_IPC_UNIT(SwitchSidesBack);
NORVALIS_IPC_NEWTYPE(UrlLink, std::string);
NORVALIS_IPC_UNIT(VoiceCallIncoming);
NORVALIS_IPC_UNIT(StartVoiceCall);
NORVALIS_IPC_NEWTYPE(VoiceCallResponse, bool);
NORVALIS_IPC_NEWTYPE(CloseVoiceCall, std::string);
struct FileTransferLog {
  static constexpr std::string_view kName = "FileTransferLog";
  std::string name;
  std::string value;
  bool operator==(const FileTransferLog&) const = default;
};
NORVALIS_IPC_NEWTYPE(CmErr, std::string);
struct ReadJobInitResult {
  static constexpr std::string_view kName = "ReadJobInitResult";
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  FileListResult result;
  bool operator==(const ReadJobInitResult&) const = default;
};
// `data` never enters the JSON: it travels as the next raw frame.
struct FileBlockFromCM {
  static constexpr std::string_view kName = "FileBlockFromCM";
  int32_t id = 0;
  int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  int32_t conn_id = 0;
  bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
  static constexpr std::string_view kName = "FileReadDone";
  int32_t id = 0;
  int32_t file_num = 0;
  int32_t conn_id = 0;
  bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
  static constexpr std::string_view kName = "FileReadError";
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  int32_t conn_id = 0;
  bool operator==(const FileReadError&) const = default;
};
struct FileDigestFromCM {
  static constexpr std::string_view kName = "FileDigestFromCM";
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t last_modified = 0;  // seconds since the Unix epoch
  uint64_t file_size = 0;
  bool is_resume = false;
  int32_t conn_id = 0;
  bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
  static constexpr std::string_view kName = "AllFilesResult";
  int32_t id = 0;
  int32_t conn_id = 0;
  std::string path;
  FileListResult result;
  bool operator==(const AllFilesResult&) const = default;
};
NORVALIS_IPC_UNIT(CheckHwcodec);
NORVALIS_IPC_NEWTYPE(VideoConnCount, std::optional<uint64_t>);
struct WaylandScreencastRestoreToken {
  static constexpr std::string_view kName = "WaylandScreencastRestoreToken";
  std::string key;
  std::string value;  // a RestoreTokenRequest name in a request, the token in the answer
  bool operator==(const WaylandScreencastRestoreToken&) const = default;
};
// The JSON text of a hardware-codec configuration record (write_hwcodec_config).
NORVALIS_IPC_NEWTYPE(HwCodecConfig, std::optional<std::string>);
NORVALIS_IPC_NEWTYPE(TrustedDeviceManagement, TrustedDeviceAction);
NORVALIS_IPC_NEWTYPE(TrustedDeviceResponse, TrustedDeviceReply);
NORVALIS_IPC_NEWTYPE(SecurityConfigError, std::string);
NORVALIS_IPC_NEWTYPE(InstallOption, std::optional<std::pair<std::string, std::string>>);
NORVALIS_IPC_NEWTYPE(ControllingSessionCount, uint64_t);
NORVALIS_IPC_NEWTYPE(TerminalSessionCount, uint64_t);
// Proxy settings and the "allow-websocket" option value.
NORVALIS_IPC_NEWTYPE(SocksWs, std::optional<Boxed<std::pair<std::optional<Socks5Server>, std::string>>>);
struct Whiteboard {
  static constexpr std::string_view kName = "Whiteboard";
  std::string key;  // e.g. "<connection id>-cursor"
  CustomEvent event;
  bool operator==(const Whiteboard&) const = default;
};
NORVALIS_IPC_NEWTYPE(ControlPermissionsRemoteModify, std::optional<bool>);
NORVALIS_IPC_UNIT(CmWindowClosed);
struct DrmHello {
  static constexpr std::string_view kName = "DrmHello";
  bool wake = false;
  bool operator==(const DrmHello&) const = default;
};
struct DrmStart {
  static constexpr std::string_view kName = "DrmStart";
  int32_t display = 0;
  bool need_cpu = false;
  bool operator==(const DrmStart&) const = default;
};
NORVALIS_IPC_NEWTYPE(DrmDisplayList, std::vector<DrmDisplayInfo>);
NORVALIS_IPC_NEWTYPE(DrmDisplaysChanged, std::vector<DrmDisplayInfo>);
struct DrmFrame {  // a width x height x 4 body follows
  static constexpr std::string_view kName = "DrmFrame";
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<uint32_t> plane_rotation;
  std::optional<std::pair<int32_t, int32_t>> cursor_pos;
  bool operator==(const DrmFrame&) const = default;
};
NORVALIS_IPC_NEWTYPE(DrmFrameDmabuf, DmabufDesc);
struct DrmCursor {  // the cursor image follows as a body
  static constexpr std::string_view kName = "DrmCursor";
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotx = 0;
  int32_t hoty = 0;
  bool hot_measured = true;  // false: the hotspot is a guess
  bool operator==(const DrmCursor&) const = default;
};
#undef NORVALIS_IPC_UNIT
#undef NORVALIS_IPC_NEWTYPE
}  // namespace data

using DataVariant = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
    data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus, data::Config,
    data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks, data::FS, data::Test,
    data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState, data::TestRendezvousServer,
    data::Deployed, data::Keyboard, data::KeyboardResponse, data::Mouse, data::Control, data::Theme,
    data::Language, data::Empty, data::Disconnected, data::DataPortableService, data::SwitchSidesRequest,
    data::SwitchSidesUuid, data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall,
    data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog, data::CmErr, data::ReadJobInitResult,
    data::FileBlockFromCM, data::FileReadDone, data::FileReadError, data::FileDigestFromCM, data::AllFilesResult,
    data::CheckHwcodec, data::VideoConnCount, data::WaylandScreencastRestoreToken, data::HwCodecConfig,
    data::TrustedDeviceManagement, data::TrustedDeviceResponse, data::SecurityConfigError, data::InstallOption,
    data::ControllingSessionCount, data::TerminalSessionCount, data::SocksWs, data::Whiteboard,
    data::ControlPermissionsRemoteModify, data::CmWindowClosed, data::DrmHello, data::DrmStart,
    data::DrmDisplayList, data::DrmDisplaysChanged, data::DrmFrame, data::DrmFrameDmabuf, data::DrmCursor>;
static_assert(std::variant_size_v<DataVariant> == 69);

// One IPC message. Construct from any variant: `Data msg = data::Close{};`,
// inspect with std::get_if / std::visit.
struct Data : DataVariant {
  using DataVariant::DataVariant;

  // The variant's name ("Close", "Login", ...).
  std::string_view name() const;

  // Appends the message's JSON text. Writing cannot fail.
  void serialize(std::string& out) const;
  std::string to_json() const;

  // Reads one message from a text frame (already checked to be UTF-8) or a
  // byte frame. Errors read "<reason> at line L column C".
  static vexo_common::Result<Data> deserialize(std::string_view text);
  static vexo_common::Result<Data> deserialize(std::span<const uint8_t> bytes);

  // A one-line description for logs. Secrets (passwords, keys, tokens and
  // configuration values) are shown as "<redacted>".
  std::string debug_text() const;

  bool operator==(const Data& o) const {
    return static_cast<const DataVariant&>(*this) == static_cast<const DataVariant&>(o);
  }
};

// The 69 variant names in index order.
std::span<const std::string_view> data_variant_names();

}  // namespace ipc
