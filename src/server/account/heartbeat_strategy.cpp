#include "server/account/heartbeat_strategy.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/session.h"
#include "trusted_devices/management.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"

namespace server::heartbeat_strategy {

namespace cfg = vexo_common::config;
using vexo_common::Ok;
using vexo_common::Status;
using vexo_common::Task;

cfg::LogThrottle& REJECTED_OPTIONS_LOG() {
  static cfg::LogThrottle t(std::chrono::seconds(600));
  return t;
}

cfg::LogThrottle& STRATEGY_REJECTED_LOG() {
  static cfg::LogThrottle t(std::chrono::seconds(600));
  return t;
}

namespace {

bool is_protected(const std::string& key) {
  return std::any_of(PROTECTED_OPTION_KEYS.begin(), PROTECTED_OPTION_KEYS.end(),
                     [&](const char* k) { return key == k; });
}

}  // namespace

Status apply_strategy_options(OptionMap config_options, const StrategyHooks& hooks) {
  std::vector<std::string> refused;
  for (const char* key : PROTECTED_OPTION_KEYS) {
    if (config_options.count(key)) refused.emplace_back(key);
  }
  if (!refused.empty()) {
    auto [emit, n] = REJECTED_OPTIONS_LOG().tick();
    if (emit) {
      std::string list = "[";
      for (std::size_t i = 0; i < refused.size(); ++i) list += (i ? ", \"" : "\"") + refused[i] + "\"";
      list += "]";
      NV_WARN(LOG_TARGET, "{}", cfg::with_repeat_count("Rejected heartbeat strategy options: " + list, n));
    }
  }
  std::erase_if(config_options, [](const auto& kv) { return is_protected(kv.first); });

  OptionMap options = cfg::Config::get_options();
  const OptionMap defaults = cfg::DEFAULT_OPTIONS().get();
  for (const auto& [key, value] : config_options) {
    if (!value.empty()) {
      options[key] = value;
      continue;
    }
    // An empty value overrides a non-empty default; otherwise the option
    // falls back to its default.
    auto d = defaults.find(key);
    if (d != defaults.end() && !d->second.empty()) {
      options[key] = "";
    } else {
      options.erase(key);
    }
  }

  if (hooks.trusted_device_settings_changed && hooks.trusted_device_settings_changed(options)) {
    // The grants follow these settings: they change only through the policy
    // refresh; the plain store keeps their current values.
    const OptionMap current = cfg::Config::get_options();
    OptionMap staged = options;
    for (const char* key : TRUSTED_DEVICE_KEYS) {
      if (auto it = current.find(key); it != current.end()) {
        staged[key] = it->second;
      } else {
        staged.erase(key);
      }
    }
    cfg::Config::set_options(std::move(staged));
    return hooks.refresh_trusted_device_policy ? hooks.refresh_trusted_device_policy(options) : Ok();
  }
  cfg::Config::set_options(std::move(options));
  return Ok();
}

Task<void> apply_strategy(const nlohmann::json& value, StrategyHooks hooks) {
  auto strategy = read_strategy(value);
  if (!strategy) co_return;
  const bool previous = hooks.allow_drm_capture ? hooks.allow_drm_capture() : false;
  // The options store and the policy refresh write files: off this thread.
  auto job = vexo_common::in_background("strategy", [options = std::move(strategy->config_options), hooks]() mutable {
    return apply_strategy_options(std::move(options), hooks);
  });
  std::optional<Status> done = co_await job.get();
  Status applied = done ? std::move(*done) : Status(vexo_common::Err("the strategy could not be applied"));
  if (hooks.sync_allow_drm_capture_to_service) co_await hooks.sync_allow_drm_capture_to_service(previous);
  if (!applied) {
    auto [emit, n] = STRATEGY_REJECTED_LOG().tick();
    if (emit) NV_ERROR(LOG_TARGET, "{}", cfg::with_repeat_count("Strategy update rejected: " + applied.error(), n));
  } else {
    NV_INFO(LOG_TARGET, "strategy updated");
  }
}

}  // namespace server::heartbeat_strategy
