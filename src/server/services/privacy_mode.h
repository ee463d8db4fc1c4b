// Privacy mode: hides the host's screen from local onlookers while one viewer
// keeps working. At most one implementation is active, chosen by key from a
// registry of creators. This platform registers none, so every query answers
// "off" and turning it on answers that no implementation exists; the module
// is complete so that a platform can register one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipc/data.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace privacy_mode {

inline constexpr const char* LOG_TARGET = "libnorvalis::privacy_mode";

class PrivacyMode {
 public:
  virtual ~PrivacyMode();
  // Releases what the implementation holds; called before it is replaced.
  virtual void clear() = 0;
  virtual vexo_common::Result<bool> turn_on_privacy(std::int32_t conn_id) = 0;
  // `state`: why it goes off, as the IPC reports it.
  virtual vexo_common::Status turn_off_privacy(std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state) = 0;
  // The connection holding privacy mode, 0 for none.
  virtual std::int32_t pre_conn_id() const = 0;
  virtual std::string get_impl_key() const = 0;
  virtual vexo_common::Result<bool> check_on_conn_id(std::int32_t conn_id) = 0;
};

using PrivacyModeCreator = std::function<std::unique_ptr<PrivacyMode>(const std::string& impl_key)>;

vexo_common::Locked<std::map<std::string, PrivacyModeCreator>>& PRIVACY_MODE_CREATOR();

// The default implementation key: empty on this platform.
std::string DEFAULT_PRIVACY_MODE_IMPL();

// Replaces the active implementation by one built for `impl_key`, unless it
// already has that key or no creator is registered for it.
void switch_impl(const std::string& impl_key);
// Whether privacy mode is now on for the connection, none without an active
// implementation, or the implementation's error.
vexo_common::Result<std::optional<bool>> turn_on_privacy(std::int32_t conn_id);
std::optional<vexo_common::Status> turn_off_privacy(std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state);
// When `conn_id` holds privacy mode, asks every other remote-desktop
// connection to close through `close` (the connection layer's list of
// authorized connections), which runs under the privacy-mode lock.
using CloseOtherConnections = std::function<void(std::int32_t keep)>;
void close_other_connections(std::int32_t conn_id, const CloseOtherConnections& close);
std::optional<std::string> get_privacy_mode_impl_key();
bool is_current_privacy_mode_impl(const std::string& impl_key);
std::optional<std::int32_t> get_privacy_mode_conn_id();
bool is_in_privacy_mode();

// Test-only: drops the active implementation.
void reset_for_tests();

}  // namespace privacy_mode
