// The host server's side of the main channel: `handle_connection` answers one
// request (configuration, options, proxy, passwords, status, switching
// sides) on the connection it came from, and `start` accepts a channel's
// connections and hands each message to it. The root service runs the same
// handler on "_service", where only configuration sync reaches it.
//
// The handler reaches the parts of the host server that live in other modules
// (rendezvous link, connections, media and input services, hardware codecs,
// trusted devices, platform) through HostServices, which the host server's
// start-up implements and installs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
class Listener;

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

// What the main channel's handler needs of the host server's other modules
// (connections, rendezvous link, media, input and terminal services, screen
// capture, trusted devices, platform). The host server's start-up implements
// it in one class and installs it before the main channel's server starts;
// test doubles implement the same interface.
class HostServices {
 public:
  virtual ~HostServices() = default;

  // -- peer connections
  virtual std::int64_t last_click_time() = 0;
  virtual std::int64_t last_mouse_move_time() = 0;
  // Authorized connections of the remote-desktop kind.
  virtual std::uint64_t video_conn_count() = 0;
  // None: no controller decides.
  virtual std::optional<bool> control_permissions_remote_modify() = 0;
  virtual void record_switch_sides_code(const std::string& peer_id, const std::string& uuid) = 0;
  virtual bool check_switch_sides_code(const std::string& uuid, bool consume, const std::string& peer_id) = 0;
  // Registers the code with the account server; returns at once.
  virtual void register_switch_grant(const std::string& code) = 0;

  // -- rendezvous link
  virtual void restart_rendezvous_mediators() = 0;
  virtual void clear_not_deployed() = 0;
  // Measures the rendezvous servers on a thread of its own; returns at once.
  virtual void test_rendezvous_server() = 0;
  virtual void apply_server_options_change(const ServerOptionsSnapshot& before) = 0;
  virtual std::string pk_to_fingerprint(const std::vector<std::uint8_t>& public_key) = 0;
  // What the direct-access listener last did; none while it is off.
  virtual std::optional<DirectServerState> direct_server_state() = 0;
  // Why no rendezvous server was reached ("HOST: error"); empty once one was.
  virtual std::string rendezvous_unreached() = 0;

  // -- media, input, terminal and capture
  virtual std::optional<std::string> get_voice_call_input_device() = 0;
  virtual void set_voice_call_input_device(const std::optional<std::string>& device, bool set) = 0;
  virtual void switch_privacy_mode_impl(const std::string& key) = 0;
  // For connection 0, reported as OffByPeer.
  virtual void turn_off_privacy() = 0;
  virtual void fix_key_down_timeout_at_exit() = 0;
  virtual std::uint64_t terminal_session_count() = 0;
  // A screen-cast portal session is held and its record is not locked now.
  virtual bool has_screencast_session() = 0;
  // Blocking: drops what the screen cast keeps of its grant.
  virtual void clear_screencast_restore_token() = 0;
  // A local UI option of this user, as the UI reads it.
  virtual std::string get_local_option(const std::string& key) = 0;

  // -- account server
  // The account server has accepted this device's current record.
  virtual bool sysinfo_acknowledged() = 0;

  // -- hardware codecs
  virtual void set_hwcodec_config(const std::string& json) = 0;
  virtual std::optional<std::string> get_hwcodec_config_json() = 0;
  // Starts this process's hardware codec probe (at most once in its life).
  virtual void start_hwcodec_check() = 0;

  // -- trusted devices (all but the first run on a blocking worker)
  virtual bool permanent_password_would_change(const std::string& value) = 0;
  virtual vexo_common::Result<bool> set_permanent_password_with_grants(const std::string& value,
                                                                       bool would_change) = 0;
  virtual vexo_common::Status set_salt_with_grants(const std::string& salt, bool changed) = 0;
  virtual std::optional<std::string> refresh_trusted_device_policy(const OptionsMap& options) = 0;
  virtual vexo_common::Result<ConfigPair> load_trusted_device_config() = 0;
  virtual vexo_common::Status apply_synced_config(const ConfigPair& pair) = 0;
  virtual vexo_common::Result<TrustedDeviceResult> manage_trusted_devices(const TrustedDeviceAction& request) = 0;

  // -- platform
  virtual Task<void> sync_allow_drm_capture_to_service(bool allow_drm_capture_before) = 0;
  // Starts this program again with `args`.
  virtual void run_me(const std::vector<std::string>& args) = 0;
};

// Installs the host server of this process (its start-up does it once,
// before the main channel's server starts). A process without one (the root
// service) serves configuration sync alone, on its configuration store.
void set_host_services(std::shared_ptr<HostServices> services);
std::shared_ptr<HostServices> host_services();

// The network measurements that a change of the proxy or WebSocket settings
// starts again, in whichever process made or applied the change. Each
// process installs them at its start; they live above this module.
class NetworkTests {
 public:
  virtual ~NetworkTests() = default;
  // The NAT type test and the public IPv6 discovery, each on a detached
  // thread of its own; returns at once.
  virtual void start_nat_tests() = 0;
};
void set_network_tests(std::shared_ptr<NetworkTests> tests);

// Handles one message received on `conn` and returns; `Close` ends the process.
Task<void> handle_connection(Data data, IpcConnection& conn);

// The generic server: accepts connections (admitting only checked peers on
// root-served channels) and serves each on its own task with the main
// channel's handler. Returns only when the listener cannot be created (the
// error) or ends.
Task<vexo_common::Status> start(std::string postfix);
// The same server on a listener made beforehand (by new_listener, on the
// context this runs on).
Task<vexo_common::Status> serve(Listener listener);

// The loop of one accepted connection: reads one message at a time and hands
// it to the handler, until the stream ends. "_service" passes on only
// `SyncConfig` and ends the connection on anything else.
Task<void> serve_connection(IpcConnection conn, std::string postfix);

// Proxy settings configured: no WebSocket requirement; otherwise WebSocket
// is disallowed unless "allow-websocket" is "Y".
bool websocket_disallowed();
// Starts the NAT tests when the WebSocket answer changed since `before`.
void apply_websocket_change(bool before);

// The largest latency recorded per rendezvous server (-1 for a failed one);
// 0 when nothing is recorded.
std::int64_t online_state();

// The two records of the configuration store itself, read afresh and
// stored, as configuration sync moves them in a process whose store keeps
// no trusted-device grants of its own (the root service). The grant fields
// a host pushed are kept too.
vexo_common::Result<ConfigPair> load_store_config();
vexo_common::Status apply_store_config(const ConfigPair& pair);

// Conversions between the configuration store's records and the ones that
// configuration sync and the proxy messages carry.
ConfigPair config_pair_from_store(const vexo_common::config::Config& c, const vexo_common::config::Config2& c2);
std::pair<vexo_common::config::Config, vexo_common::config::Config2> config_pair_to_store(const ConfigPair& pair);
Socks5Server socks_to_ipc(const vexo_common::config::Socks5Server& s);
vexo_common::config::Socks5Server socks_to_store(const Socks5Server& s);

}  // namespace ipc
