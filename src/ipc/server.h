// The host server's side of the main channel: `handle_connection` answers one
// request (configuration, options, proxy, passwords, status, switching
// sides) on the connection it came from. The root service runs the same
// handler on "_service", where only configuration sync reaches it.
//
// The handler reaches the parts of the host server that live in other modules
// (rendezvous link, connections, media and input services, hardware codecs,
// trusted devices, platform) through HostHooks, which those modules fill in
// when the host server starts. A request whose hook is not installed is
// answered with the neutral value (a count of 0, no value) or not at all,
// and logged at debug level as not available.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc/config_records.h"
#include "ipc/data.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/config.h"
#include "vexo_common/result.h"

namespace ipc {

using vexo_common::Task;

class IpcConnection;

using OptionsMap = std::unordered_map<std::string, std::string>;

// The server options whose change restarts parts of the host server, read
// at one moment in this order.
struct ServerOptionsSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
  static ServerOptionsSnapshot capture();
  bool operator==(const ServerOptionsSnapshot&) const = default;
};

struct HostHooks {
  // -- peer connections
  std::function<std::int64_t()> last_click_time;
  std::function<std::int64_t()> last_mouse_move_time;
  std::function<std::uint64_t()> video_conn_count;  // authorized connections of kind 0
  std::function<std::optional<bool>()> control_permissions_remote_modify;  // none: no controller decides
  std::function<void(const std::string& peer_id, const std::string& uuid)> record_switch_sides_code;
  std::function<bool(const std::string& uuid, bool consume, const std::string& peer_id)> check_switch_sides_code;
  // -- rendezvous link
  std::function<void()> restart_rendezvous_mediators;
  std::function<void()> test_rendezvous_server;
  std::function<void()> clear_not_deployed;
  std::function<void(const ServerOptionsSnapshot& before)> apply_server_options_change;
  std::function<void()> test_nat_type;
  std::function<std::string(const std::vector<std::uint8_t>& public_key)> pk_to_fingerprint;
  // -- media, input and terminal services
  std::function<std::optional<std::string>()> get_voice_call_input_device;
  std::function<void(const std::optional<std::string>& device, bool set)> set_voice_call_input_device;
  std::function<void(const std::string& key)> switch_privacy_mode_impl;
  std::function<void()> turn_off_privacy;  // for connection 0, reported as OffByPeer
  std::function<void()> fix_key_down_timeout_at_exit;
  std::function<std::uint64_t()> terminal_session_count;
  std::function<bool()> has_screencast_session;
  std::function<void()> clear_screencast_restore_token;  // blocking
  // -- local UI options of this user
  std::function<std::string(const std::string& key)> get_local_option;
  std::function<void(const std::string& key, const std::string& value)> set_local_option;
  // -- hardware codecs
  std::function<void()> start_hwcodec_check;
  std::function<void(const std::string& json)> set_hwcodec_config;
  std::function<std::optional<std::string>()> get_hwcodec_config_json;
  // -- account and trusted devices (blocking ones run on a blocking worker)
  std::function<bool()> sync_state_flag;
  std::function<void(const std::string& code)> register_switch_grant;
  std::function<bool(const std::string& value)> permanent_password_would_change;
  std::function<vexo_common::Result<bool>(const std::string& value, bool would_change)> set_permanent_password_with_grants;
  std::function<vexo_common::Status(const std::string& salt, bool changed)> set_salt_with_grants;
  std::function<std::optional<std::string>(const OptionsMap& options)> refresh_trusted_device_policy;
  std::function<vexo_common::Result<ConfigPair>()> load_trusted_device_config;
  std::function<vexo_common::Status(const ConfigPair& pair)> apply_synced_config;
  std::function<vexo_common::Result<TrustedDeviceResult>(const TrustedDeviceAction& request)> manage_trusted_devices;
  // -- platform
  std::function<Task<void>(bool allow_drm_capture_before)> sync_allow_drm_capture_to_service;
  std::function<void()> gtk_main_quit;
  std::function<void(const std::vector<std::string>& args)> run_me;  // starts this program again
};

// Installs the hooks of this process (the host server's start-up does it
// once, before the main channel's server starts).
void set_host_hooks(HostHooks hooks);
HostHooks host_hooks();

// Handles one message received on `conn` and returns; `Close` ends the process.
Task<void> handle_connection(Data data, IpcConnection& conn);

// Proxy settings configured: no WebSocket requirement; otherwise WebSocket
// is disallowed unless "allow-websocket" is "Y".
bool websocket_disallowed();
// Starts the NAT type test when the WebSocket answer changed since `before`.
void apply_websocket_change(bool before);

// The largest latency recorded per rendezvous server (-1 for a failed one);
// 0 when nothing is recorded.
std::int64_t online_state();

// Conversions between the configuration store's records and the ones that
// configuration sync and the proxy messages carry.
ConfigPair config_pair_from_store(const vexo_common::config::Config& c, const vexo_common::config::Config2& c2);
std::pair<vexo_common::config::Config, vexo_common::config::Config2> config_pair_to_store(const ConfigPair& pair);
Socks5Server socks_to_ipc(const vexo_common::config::Socks5Server& s);
vexo_common::config::Socks5Server socks_to_store(const Socks5Server& s);

}  // namespace ipc
