// Option settings an API server pushes in its answer to the host's heartbeat
// (its "strategy"): read from the answer, stripped of the keys a server may
// never set, merged into the host's options, with the trusted-device settings
// kept out of a plain overwrite, and a changed DRM capture setting handed to
// the root service.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "server/account/heartbeat_strategy_reader.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/config.h"
#include "vexo_common/result.h"

namespace server::heartbeat_strategy {

inline constexpr const char* LOG_TARGET = "libnorvalis::server_api::sync";


// Keys a strategy may never set, in the order they are reported.
inline constexpr std::array<const char*, 34> PROTECTED_OPTION_KEYS = {
    "custom-rendezvous-server",
    "rendezvous-servers",
    "api-server",
    "relay-server",
    "key",
    "ice-servers",
    "allow-insecure-tls-fallback",
    "allow-websocket",
    "websocket-port",
    "2fa",
    "bot",
    "preset-address-book-password",
    "enable-trusted-devices",
    "trusted-device-expiration-days",
    "preset-address-book-name",
    "preset-address-book-tag",
    "preset-address-book-alias",
    "preset-address-book-note",
    "preset-device-name",
    "preset-device-username",
    "preset-note",
    "windows-service-video-save-directory",
    "stop-service",
    "reg_recovery",
    "allow-auto-update",
    "enable-check-update",
    "allow-hide-cm",
    "approve-mode",
    "verification-method",
    "whitelist",
    "allow-remote-config-modification",
    "direct-server",
    "direct-access-port",
    "enable-lan-discovery",
};

// The trusted-device settings, which change the grants and so never go
// through a plain overwrite.
inline constexpr std::array<const char*, 3> TRUSTED_DEVICE_KEYS = {"2fa", "enable-trusted-devices",
                                                                   "trusted-device-expiration-days"};

// What applying a strategy calls outside the options store: the start-up
// hands in the host server's own (it owns the root service's link), tests
// their own.
struct StrategyHooks {
  std::function<bool()> allow_drm_capture;
  std::function<vexo_common::Task<void>(bool previous)> sync_allow_drm_capture_to_service;
  std::function<bool(const OptionMap& options)> trusted_device_settings_changed;
  std::function<vexo_common::Status(const OptionMap& options)> refresh_trusted_device_policy;
};

// Merges `config_options` into the options (refused keys logged at most once
// per 600 s and left out); blocking. The error of the trusted-device policy
// refresh is the result.
vexo_common::Status apply_strategy_options(OptionMap config_options, const StrategyHooks& hooks);

// The heartbeat's strategy step: an invalid value is ignored without a log
// line; otherwise applied (off the calling thread), the DRM capture setting
// synced, and "strategy updated" or "Strategy update rejected: ..." logged.
vexo_common::Task<void> apply_strategy(const nlohmann::json& value, StrategyHooks hooks);

// The two 600 s throttles (tests reset them).
vexo_common::config::LogThrottle& REJECTED_OPTIONS_LOG();
vexo_common::config::LogThrottle& STRATEGY_REJECTED_LOG();

}  // namespace server::heartbeat_strategy
