// The controlling side's per-session login and configuration state: the peer
// ID and connection kind, the in-memory copy of the peer's record with its
// per-peer options, the password state of the login, what the peer reported
// about itself, and the flags that steer the connection. One context per
// session, shared by the io loop, the connection code, the decoder threads and
// the UI bridge behind one read-write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message.pb.h"
#include "scrap/common/codec.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/locked.h"

namespace client {

inline constexpr const char* LOG_TARGET = "libnorvalis::client";

using Bytes = std::vector<std::uint8_t>;

// Connection kinds of a session, with their wire values. The kinds are also
// named directly in the namespace (client::DEFAULT_CONN).
enum class ConnType : std::uint8_t {
  DEFAULT_CONN = 0,
  FILE_TRANSFER = 1,
  PORT_FORWARD = 2,
  RDP = 3,
  VIEW_CAMERA = 4,
  TERMINAL = 5,
};
using enum ConnType;

// Whether the current link to the peer is a direct one.
enum class Direct : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

// Where the login password came from.
class LoginServices;

struct PasswordSource {
  enum class Kind { PersonalAb, SharedAb, Undefined };
  Kind kind = Kind::Undefined;
  Bytes personal_hash;     // PersonalAb: the stored hash found in the personal address book
  std::string shared_text;  // SharedAb: the plain password it was derived from

  static PasswordSource personal_ab(Bytes hash) { return {Kind::PersonalAb, std::move(hash), {}}; }
  static PasswordSource shared_ab(std::string text) { return {Kind::SharedAb, {}, std::move(text)}; }
  static PasswordSource undefined() { return {}; }

  // True only for a SharedAb source when `bytes` is exactly the stored hash of
  // its text under `salt`.
  bool hashes_to(const Bytes& bytes, const std::string& salt) const;
  // The variant name, as it appears in a connection token; never the secret.
  const char* name() const;
};

// A peer that lives on another rendezvous server.
struct OtherServer {
  std::string id;
  std::string server;
  std::string key;
};

// The frame rate the user asked for, shared with whoever reads it.
using CustomFps = vexo_common::Locked<std::optional<std::uint32_t>>;

struct LoginContext {
  // Identity and connection kind.
  std::string id;
  ConnType conn_type = ConnType::DEFAULT_CONN;
  std::uint64_t session_id = 0;
  std::optional<OtherServer> other_server;
  std::string port_forward_host;
  std::int32_t port_forward_port = 0;
  bool port_forward_multiplex = false;
  bool is_terminal_admin = false;

  // Per-peer record.
  vexo_common::config::PeerConfig config;

  // Login state.
  Bytes password;  // stored hash of the current attempt
  PasswordSource password_source;
  jqb::Hash hash;
  std::optional<std::string> switch_uuid;
  std::optional<std::string> shared_password;
  bool remember = false;
  bool request_approval = false;
  bool switch_sides_verified = false;
  // The peer's OS user session the user chose, none until a choice.
  std::optional<std::uint32_t> selected_windows_session_id;

  // What the peer reported.
  std::int64_t version = 0;
  std::optional<jqb::Features> features;
  jqb::SupportedEncoding supported_encoding;
  std::optional<jqb::PeerInfo> peer_info;  // the session's copy after login

  // Route and link flags.
  bool force_relay = false;
  bool relay_or_proxy = false;
  bool tcp_only = false;
  Direct direct = Direct::Unknown;
  bool received = false;
  bool enable_trusted_devices = false;
  bool restarting_remote_device = false;
  std::optional<std::chrono::steady_clock::time_point> restart_requested_at;

  // Shared with other threads.
  std::shared_ptr<CustomFps> custom_fps = std::make_shared<CustomFps>();
  bool record = false;
  bool record_permitted = true;
  std::vector<scrap::codec::CodecFormat> mark_unsupported;

  // ---- creation ------------------------------------------------------------

  struct Init {
    std::string id;
    ConnType conn_type = ConnType::DEFAULT_CONN;
    bool force_relay = false;
    std::optional<std::string> switch_uuid;
    std::optional<std::string> shared_password;
    std::string login_method;  // "request-approval" or empty
    std::optional<OtherServer> other_server;
    bool is_terminal_admin = false;  // honoured for a terminal session only
  };
  // The context of a new session, with the peer's record loaded.
  static LoginContext create(Init init);

  // ---- operations on a locked context -------------------------------------------

  std::string get_option(const std::string& name) const;
  // Reloads the record, writes the option and replaces the in-memory record,
  // unless the in-memory value is already the same.
  void set_option(const std::string& name, const std::string& value);
  bool get_toggle_option(const std::string& name) const;
  // Stores the rate (and the "custom-fps" option when `save`) and returns the
  // message that tells the peer.
  jqb::Message set_custom_fps(std::int32_t fps, bool save);
  std::optional<std::pair<std::int32_t, std::int32_t>> custom_resolution(std::int32_t display) const;
  void set_custom_resolution(std::int32_t display, std::optional<std::pair<std::int32_t, std::int32_t>> resolution);
  std::string get_remote_dir() const;
  // What this side can decode and prefers, as the option message for the peer.
  jqb::Message supported_decodings_message() const;
  // SHA-256 of the switch-sides UUID text, standard Base64; empty without one.
  std::string switch_code() const;
  // The target addressed in the login: the other server's peer ID, else `id`.
  const std::string& target_id() const { return other_server ? other_server->id : id; }
  // Stores the record for `id` and takes it as the in-memory one.
  void save_config(vexo_common::config::PeerConfig rec);

  // The login request for this session (login.cpp). `password` is the
  // answer to the challenge; the OS credentials go only into a terminal
  // login.
  jqb::Message build_login_request(const std::string& os_username, const std::string& os_password,
                                   const Bytes& password) const;
  // What a successful login teaches about the peer: its version and
  // features, its identity, the password to remember or forget, a usable
  // keyboard mode (login.cpp). A password to sync to the personal address
  // book is posted to the main window through `services` (none: not posted).
  void handle_peer_info(const jqb::PeerInfo& info, LoginServices* services);
};

using SharedLoginContext = std::shared_ptr<vexo_common::RwLocked<LoginContext>>;

// The accessors that lock by themselves.
std::string get_id(const SharedLoginContext& lc);

// Whether a peer of this version and platform takes the keyboard mode
// ("legacy" always; "map" not on Android; the others from 1.2.0).
bool keyboard_mode_supported(const std::string& mode, std::int64_t version, const std::string& platform);
bool is_tcp_only(const SharedLoginContext& lc);
bool is_relay_or_proxy(const SharedLoginContext& lc);
std::string switch_code(const SharedLoginContext& lc);
void set_direct(const SharedLoginContext& lc, Direct direct);
void set_received(const SharedLoginContext& lc, bool received);

// The build restricts this installation to incoming connections.
bool is_incoming_only();

}  // namespace client
