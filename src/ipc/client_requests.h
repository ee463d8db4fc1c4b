// Requests to the user's host server over the main channel, as the UI, the
// bridge jobs and the one-shot commands make them. The host server owns the
// configuration: each request opens a fresh connection, sends one message,
// waits at most 1000 ms for one answer and drops the connection. Reads fall
// back to this process's own copy when no host server answers; writes that
// change how logins are checked are refused unless the host server confirms
// them.
//
// The blocking forms run the request on the calling thread, which waits (a
// mark of that thread, ALLOW_ROOT_MAIN_IPC, decides which user's server a
// root's command reaches).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/data.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/result.h"

namespace ipc {

using vexo_common::Task;

// The UI's text lookup in the system locale, installed by the core's
// start-up; without it the English text is used.
void set_translator(std::function<std::string(std::string_view key)> translate);

// ---- single configuration values ----------------------------------------------------

// The host server's value of a configuration item; none when it has none.
Task<vexo_common::Result<std::optional<std::string>>> get_config_async(std::string name, std::uint64_t ms);
vexo_common::Result<std::optional<std::string>> get_config(const std::string& name);
// Sends one configuration item; no answer is awaited.
Task<vexo_common::Status> set_config_async(std::string name, std::string value);
vexo_common::Status set_config(const std::string& name, const std::string& value);

// ---- device ID, unlock PIN, options, proxy ---------------------------------------------

// The device ID from the host server (its ID and salt are copied into this
// process's configuration); the local ID when no host server answers.
std::string get_id();

// Trims the PIN, checks its length (4 to 128 characters; empty clears it),
// stores it locally and sends it to the host server. `translate` words the
// too-short error in the system locale's language.
vexo_common::Status set_unlock_pin(const std::string& pin, bool translate);

// The host server's options (copied into this process's store); the local
// options when it does not answer.
Task<vexo_common::config::OptionMap> get_options_async();
vexo_common::config::OptionMap get_options();

// Sets one option through the host server (an empty value removes it), then
// in this process's store. Fails when the host server cannot be reached or
// does not confirm the change; the error is returned (and logged), never
// swallowed.
Task<vexo_common::Status> set_option_async(std::string key, std::string value);
vexo_common::Status set_option(const std::string& key, const std::string& value);

// Whether `options` changes the second factor, the trusted-devices switch or
// the trusted-device expiration compared with this process's stored options.
bool trusted_device_settings_changed(const vexo_common::config::OptionMap& options);

// Replaces the options through the host server and then locally.
Task<vexo_common::Status> set_options_async(vexo_common::config::OptionMap options);
vexo_common::Status set_options(const vexo_common::config::OptionMap& options);

// The host server's proxy settings (copied locally); the local ones when it
// does not answer.
Task<std::optional<vexo_common::config::Socks5Server>> get_socks_async();
// Stores the proxy settings locally (an empty proxy clears them), then sends
// them to the host server.
Task<vexo_common::Status> set_socks_async(vexo_common::config::Socks5Server socks);

// Asks the host server for a screen-cast restore token, or to forget it.
Task<vexo_common::Result<std::optional<std::string>>> wayland_screencast_restore_token(std::string key,
                                                                                       RestoreTokenRequest request);

// Whether this machine's host server confirms that `uuid` (canonical text) is
// the code of a pending switch of sides with `peer_id`; `Consume` uses it up.
// No answer, or any other answer, is a no.
Task<bool> verify_switch_sides_uuid(std::string peer_id, std::string uuid, SwitchUuidAction action);

// Starts a detached thread that asks the host server to test the rendezvous
// servers; when no host server takes the request, `local_test` runs instead.
void start_rendezvous_test_thread(std::function<void()> local_test);

// ---- permanent password and trusted devices ---------------------------------------------

// Asks the host server to store a new permanent password: true when it did
// (its stored form is then copied into this process), false when it refused.
Task<vexo_common::Result<bool>> set_permanent_password_async(std::string password);
vexo_common::Result<bool> set_permanent_password(const std::string& password);

// Copies the host server's stored permanent password and salt into this process.
vexo_common::Status sync_permanent_password_storage();

// set_permanent_password with the refusals turned into errors.
vexo_common::Status change_permanent_password(const std::string& password);

// Lists (the JSON text of the devices), clears, removes or renews trusted
// devices through the host server; the other requests give an empty text.
Task<vexo_common::Result<std::string>> trusted_device_request(TrustedDeviceAction request);

// ---- status and notifications ------------------------------------------------------------

// Notifications: each connects (1000 ms), sends its message and returns
// without waiting for an answer; the connect or send error otherwise.
Task<vexo_common::Status> send_test_rendezvous_server();
Task<vexo_common::Status> send_deployed();
Task<vexo_common::Status> send_check_hwcodec();
Task<vexo_common::Status> send_controlling_session_count(std::uint64_t count);
// Blocking forms of the notifications that run outside a runtime.
vexo_common::Status send_check_hwcodec_blocking();
vexo_common::Status send_controlling_session_count_blocking(std::uint64_t count);

// The hardware-codec probe's report: up to 5 attempts, a second apart on
// `clock` (default: the system clock), to hand `config_json` (the probe's
// configuration record) to the host server. Each failure and the success are
// logged; nothing is returned.
void report_hwcodec_config(const std::string& config_json, std::shared_ptr<vexo_common::Clock> clock = {});

// Asks the host server for its hardware-codec configuration (50 ms to connect,
// 50 ms for the answer) and hands the record's JSON text to `store`. With the
// option "enable-hwcodec" "N" nothing is asked. Blocking.
vexo_common::Status get_hwcodec_config_from_server(const std::function<void(std::string json)>& store);

// The host server's proxy settings and "allow-websocket" value, copied into
// this process's configuration; this process's own values when the host
// server does not answer them. Never fails.
Task<std::pair<std::optional<vexo_common::config::Socks5Server>, std::string>> get_socks_ws();

// The number of terminal sessions of a host server: this user's, or, as root,
// the active desktop user's first and then root's own. The error of the last
// candidate when none answered.
Task<vexo_common::Result<std::uint64_t>> terminal_session_count();

// The screen-cast restore token of `key` (empty when none), and its removal
// (true when the host server answered the clear with an empty token).
Task<vexo_common::Result<std::string>> get_wayland_screencast_restore_token(std::string key);
Task<vexo_common::Result<bool>> clear_wayland_screencast_restore_token(std::string key);

}  // namespace ipc
