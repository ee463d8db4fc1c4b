// The client session object as far as the controlling side's io loop needs
// it: the shared login context, the command channel to the io loop, the UI
// handler that carries events and decoded frames to the session's windows,
// the peer's permission flags and the connection round. Copies share every
// part (a copy is what the io loop, the decoder threads and the bridge hold).
//
// The UI interface layer builds its session registry and bridge operations on
// this object; it keeps only what the session thread, the io loop and the
// decoder threads use.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "client/core/cursor.h"
#include "client/core/ui_handler.h"
#include "client/core/login_context.h"
#include "message.pb.h"
#include "scrap/common/codec.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/thread.h"

namespace client {

// ---- commands from the UI to the io loop -------------------------------------------

namespace cmd {
struct Close {};
struct CancelInsecureConnection {};
struct Login {
  std::string os_username;
  std::string os_password;
  std::string password;
  bool remember = false;
};
struct SendMessage {
  jqb::Message message;
};
struct InitialClipboard {
  std::optional<jqb::Message> message;
  std::uint64_t sequence = 0;  // the clipboard change number the message was read at
};
// A transfer job; `job_type` 0 generic, 1 printer.
struct SendFiles {
  std::string path;
  std::string to;
  std::int32_t job_type = 0;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  bool is_remote = false;
};
struct RemoveDirAll {
  std::string path;
  std::int32_t id = 0;
  bool is_remote = false;
  bool include_hidden = false;
};
struct ConfirmDeleteFiles {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
};
struct SetNoConfirm {
  std::int32_t id = 0;
};
struct RemoveDir {
  std::int32_t id = 0;
  std::string path;
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool is_remote = false;
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  bool is_remote = false;
};
struct CancelJob {
  std::int32_t id = 0;
};
struct RemovePortForward {
  std::int32_t local_port = 0;
};
struct AddPortForward {
  std::int32_t local_port = 0;
  std::string remote_host;
  std::int32_t remote_port = 0;
};
struct NewRdp {};
struct SetConfirmOverrideFile {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool need_override = false;
  bool remember = false;
  bool is_upload = false;
};
// Restores a saved job; the fields of SendFiles.
struct AddJob : SendFiles {};
struct ResumeJob {
  std::int32_t id = 0;
  bool is_remote = false;
};
struct RecordScreen {
  bool start = false;
};
struct ElevateDirect {};
struct ElevateWithLogon {
  std::string username;
  std::string password;
};
struct NewVoiceCall {};
struct CloseVoiceCall {};
struct ContinueInsecureConnection {};
struct ResetDecoder {
  std::optional<std::int32_t> display;  // none: every display
};
struct RenameFile {
  std::string path;
  std::string new_name;
  std::int32_t id = 0;
  bool is_remote = false;
};
struct TakeScreenshot {
  std::int32_t display = 0;
  std::string sid;  // the requesting window's SessionID, hyphenated
};
}  // namespace cmd

// Declared in this order; the insecure-connection question, the io loop and
// the port-forward loop read the one set.
using SessionCommand =
    std::variant<cmd::Close, cmd::CancelInsecureConnection, cmd::Login, cmd::SendMessage, cmd::InitialClipboard,
                 cmd::SendFiles, cmd::RemoveDirAll, cmd::ConfirmDeleteFiles, cmd::SetNoConfirm, cmd::RemoveDir,
                 cmd::RemoveFile, cmd::CreateDir, cmd::CancelJob, cmd::RemovePortForward, cmd::AddPortForward,
                 cmd::NewRdp, cmd::SetConfirmOverrideFile, cmd::AddJob, cmd::ResumeJob, cmd::RecordScreen,
                 cmd::ElevateDirect, cmd::ElevateWithLogon, cmd::NewVoiceCall, cmd::CloseVoiceCall,
                 cmd::ContinueInsecureConnection, cmd::ResetDecoder, cmd::RenameFile, cmd::TakeScreenshot>;
static_assert(std::variant_size_v<SessionCommand> == 28);

// The io loop's inbox: many senders (the UI bridge, decoder threads, the
// loop's helpers), one receiver, the loop. A send after close is dropped.
using CommandChannel = vexo_common::Channel<SessionCommand>;

// ---- the session ------------------------------------------------------------------

// Where a connection round stands; the values are those the session keeps.
enum class RoundState : std::uint8_t { NotConnected = 0, Connected = 1, Disconnected = 2 };

// The session's current round and its state, shared by the session and its
// runs.
struct RoundRecord {
  std::uint32_t round = 0;
  RoundState state = RoundState::NotConnected;
};
using ConnectionRound = vexo_common::Locked<RoundRecord>;

// A boolean shared by the session's copies.
using SharedFlag = vexo_common::Locked<bool>;

// The last resolution change this side asked for.
struct DisplayChange {
  std::chrono::steady_clock::time_point time;
  std::int32_t display = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct SessionInit {
  std::string id;
  ConnType conn_type = ConnType::DEFAULT_CONN;
  std::string password;  // launch password; empty when none
  bool force_relay = false;
  std::optional<std::string> switch_uuid;
  std::optional<std::string> shared_password;
  std::string login_method;
  std::optional<OtherServer> other_server{};
  // A terminal session run with the peer's administrator rights.
  bool terminal_admin = false;
};

struct ClientContext;

class Session {
 public:
  // A new session of the client core `client` (the process's, or a test's
  // own): its login context with the peer's record, and the local option of
  // the last remote ID.
  static Session add(std::shared_ptr<ClientContext> client, SessionInit init);

  Session clone() const { return *this; }

  // The client core this session belongs to.
  ClientContext& client() const { return *client_; }
  const std::shared_ptr<ClientContext>& client_context() const { return client_; }
  const std::string& password() const { return password_; }
  const SharedLoginContext& login_context() const { return lc_; }
  const UiHandler& ui_handler() const { return ui_; }
  ConnectionRound& connection_round() const { return *round_; }
  SharedFlag& server_keyboard_enabled() const { return *keyboard_; }
  SharedFlag& server_file_transfer_enabled() const { return *file_transfer_; }
  SharedFlag& server_clipboard_enabled() const { return *clipboard_; }

  // Queues a command for the running io loop; dropped when none runs
  // (false).
  bool send(SessionCommand c) const;
  // Installs the channel of the newly started io loop of `round` (replacing
  // the old one). A loop whose round close_and_join already ended finds the
  // Close in its channel at once.
  void set_sender(std::shared_ptr<CommandChannel> ch, std::uint32_t round) const;

  // Shows a message box ("msgbox" event), or a toast for the type
  // "custom-error-trusted-device".
  void msgbox(const std::string& type, const std::string& title, const std::string& text,
              const std::string& link) const;
  // Shows the prompt that fits a login error; true when the session stays
  // open for another attempt.
  bool handle_login_error(const std::string& err) const;
  // Applies the peer information after a successful login.
  void handle_peer_info(jqb::PeerInfo info) const;
  // Asks the peer for a new picture of the display.
  void refresh_video(std::int32_t display) const;
  // Asks the peer to change a display's resolution and remembers the
  // request, so that the peer's display switch answering it is recognised.
  void change_resolution(std::int32_t display, std::int32_t width, std::int32_t height) const;
  // Chooses one of the peer's OS user sessions; when it is the peer's
  // current one the windows are told what comes next.
  void select_windows_session(std::uint32_t sid) const;
  // A display switch the peer reported: tells the windows, and keeps the
  // display's custom resolution only when it answers this side's recent
  // request (same display and size, under 15 seconds old).
  void handle_switch_display(const jqb::SwitchDisplay& sd) const;
  // The session's one window leaves its first display request to the first
  // login: set before the session starts, by a start that names no displays.
  void ask_display_at_login() const;
  // The first request of the window's displays after that login: true when
  // the login asked the peer for the same displays already (the window need
  // not ask again). Any request ends what the login asked.
  bool take_displays_asked_at_login(const std::vector<std::int32_t>& displays) const;

  bool get_toggle_option(const std::string& name) const;
  ConnType conn_type() const;
  bool is_default() const { return conn_type() == ConnType::DEFAULT_CONN; }
  bool is_file_transfer() const { return conn_type() == ConnType::FILE_TRANSFER; }
  bool is_view_camera() const { return conn_type() == ConnType::VIEW_CAMERA; }
  bool is_terminal() const { return conn_type() == ConnType::TERMINAL; }
  bool is_restarting_remote_device() const;
  bool is_text_clipboard_required() const;

  // The session's cursor shapes (by cursor ID), read back by the UI.
  CursorCache& cursor_cache() const { return *cursor_cache_; }

  // Launch arguments (a port-forward session reads its local port, remote
  // host and remote port from them). Plain values: a clone copies them.
  const std::vector<std::string>& args() const { return args_; }
  void set_args(std::vector<std::string> args) { args_ = std::move(args); }
  // The printer chosen for each print job the peer offered, by job ID.
  vexo_common::RwLocked<std::map<std::int32_t, std::string>>& printer_names() const { return *printer_names_; }
  vexo_common::Locked<DisplayChange>& last_change_display() const { return *last_change_display_; }
  // The last note the user sent for this session.
  vexo_common::Locked<std::string>& last_audit_note() const { return *last_audit_note_; }
  // The ID under which the API server audits this session.
  vexo_common::Locked<std::string>& audit_guid() const { return *audit_guid_; }
  // Reconnects that went ahead so far.
  std::size_t reconnect_count() const { return reconnect_count_->load(); }
  // The unfinished transfer jobs as the last round that held jobs left them.
  // A reconnect restores them even when the peer's record, which every
  // window to that peer writes, no longer holds them.
  vexo_common::Locked<vexo_common::config::TransferJobsRecord>& last_round_jobs() const { return *last_round_jobs_; }

  // Asks the local host server for a switch-sides token (1000 ms to connect,
  // 1000 ms for the answer) and sends it to the peer. Without a host server,
  // or with an answer that is not a UUID, nothing is sent. Blocking.
  void switch_sides() const;

  // ---- keys ----
  // The keyboard mode to use with this peer: the stored one when the peer
  // takes it, else "legacy".
  std::string get_keyboard_mode() const;
  // The peer's platform as it reported it at login (the stored one before).
  std::string peer_platform() const;
  // "Linux" for this side, peer_platform() for the remote one.
  std::string get_platform(bool is_remote) const;
  // The path separator of that side: a backslash when its platform is
  // exactly "Windows", else "/".
  std::string get_path_sep(bool is_remote) const;
  // Sends a key event, with Control and Meta exchanged when the toggle
  // "allow_swap_key" is on.
  void send_key_event(jqb::KeyEvent ev) const;
  // Power and volume keys by USB HID usage; other usages send nothing.
  void send_hid_control_key(std::uint32_t usage, bool down) const;
  // A named key or a character with modifier flags, in legacy mode.
  using InputKey = std::variant<jqb::ControlKey, std::uint32_t>;
  void input_key(InputKey key, bool down, bool press, bool alt, bool ctrl, bool shift, bool command) const;

  // Starts the session thread for a new round (the first start, or a
  // reconnect once the running round has connected). The thread is recorded,
  // so that a later reconnect finds it.
  void start() const;
  // A new round on a new session thread, unless the current round is still
  // connecting (false then). A connected round is closed, and its thread
  // waited for, before the new one starts, so two links never overlap.
  // `force_relay` sets the three relay marks of the login context.
  bool reconnect(bool force_relay) const;
  // Ends the running io loop (Close) and waits for the session thread, and
  // with it for the round's decoder and voice-call threads.
  void close_and_join() const;

 private:
  Session() = default;
  // The round rule shared by start and reconnect; false when refused.
  bool launch(bool reconnect, bool force_relay) const;
  std::shared_ptr<ClientContext> client_;
  std::string password_;
  SharedLoginContext lc_;
  UiHandler ui_;
  struct SenderSlot {
    std::shared_ptr<CommandChannel> channel;
    // Rounds up to this one were closed: their loops must end even when they
    // install their channel only after the Close was sent.
    std::uint32_t closed_through = 0;
  };
  std::shared_ptr<vexo_common::RwLocked<SenderSlot>> sender_;
  std::shared_ptr<ConnectionRound> round_;
  std::shared_ptr<SharedFlag> keyboard_, file_transfer_, clipboard_;
  // The session threads started so far, joined by close_and_join and by the
  // next round's start. A running one holds a copy of its session, so the
  // last copy goes on that thread itself, which the kit's joiner then joins.
  struct SessionThreads {
    std::vector<vexo_common::Thread> threads;
  };
  std::shared_ptr<vexo_common::Locked<SessionThreads>> thread_;
  std::shared_ptr<std::atomic<std::size_t>> reconnect_count_;
  std::shared_ptr<vexo_common::Locked<vexo_common::config::TransferJobsRecord>> last_round_jobs_;
  std::shared_ptr<CursorCache> cursor_cache_;
  std::vector<std::string> args_;
  std::shared_ptr<vexo_common::RwLocked<std::map<std::int32_t, std::string>>> printer_names_;
  std::shared_ptr<vexo_common::Locked<DisplayChange>> last_change_display_;
  std::shared_ptr<vexo_common::Locked<std::string>> last_audit_note_, audit_guid_;
  struct LoginDisplayAsk {
    bool pending = false;                             // the first login is to ask
    std::optional<std::int32_t> asked;  // the display it asked for, until the window's request
  };
  std::shared_ptr<vexo_common::Locked<LoginDisplayAsk>> login_display_ask_;
  // At the login: asks the peer for its current display on the window's
  // behalf when the window left that to the login.
  void ask_login_display(const jqb::PeerInfo& info, std::int64_t version) const;
};

// ---- pointer input ------------------------------------------------------------------

// Mouse masks: the event type in the low three bits, the buttons above.
inline constexpr std::int32_t kMouseTypeMove = 0;
inline constexpr std::int32_t kMouseTypeDown = 1;
inline constexpr std::int32_t kMouseTypeUp = 2;
inline constexpr std::int32_t kMouseButtonLeft = 1;
inline constexpr std::int32_t kMouseButtonRight = 2;
constexpr std::int32_t mouse_mask(std::int32_t type, std::int32_t buttons) { return type + 8 * buttons; }

// One mouse event (Control and Meta exchanged under "allow_swap_key").
void send_mouse(std::int32_t mask, std::int32_t x, std::int32_t y, bool alt, bool ctrl, bool shift, bool command,
                const Session& session);
// A touch event with the modifiers (never exchanged).
void send_pointer_device_event(jqb::PointerDeviceEvent ev, bool alt, bool ctrl, bool shift, bool command,
                               const Session& session);
// A short sequence that makes the peer's desktop notice pointer activity:
// the pointer to (0, 0) and to (3, 3), then, with `right_click`, a right
// click at (0, 0); sleeps about 150 ms on the calling thread (never the io
// loop's), on `clock`.
void nudge_mouse(const Session& session, bool right_click,
                 const std::shared_ptr<vexo_common::Clock>& clock = vexo_common::system_clock());

// The page the user is sent to for login troubles.
inline constexpr const char* FAQ_LINK = "https://norvalis.org/docs/faq";

}  // namespace client
