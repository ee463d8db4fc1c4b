// The per-peer display defaults that a new peer record starts from (the
// "_default" file) and the small status store kept across restarts (the
// "_status" file).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vexo_common/clock.h"
#include "vexo_common/config.h"

namespace vexo_common::config {

struct UserDefaultConfig {
  OptionMap options;  // TOML table "options"

  bool operator==(const UserDefaultConfig&) const = default;
  static std::optional<UserDefaultConfig> from_toml(std::string_view text);
  std::optional<std::string> to_toml() const;

  // The "_default" file; an empty record when it is missing or invalid.
  static UserDefaultConfig load();
  // Writes the whole record to the "_default" file; failures are logged. The
  // cached copy is not updated: get picks the change up within a second.
  static void store(const UserDefaultConfig& rec);

  // The value for `key`, checked against the key's allowed values or range
  // (an unusable stored value gives the key's default). The cached file is
  // read again when it was loaded more than a second ago.
  static std::string get(const std::string& key);
};

struct Status {
  OptionMap values;  // TOML table "values"

  static std::optional<Status> from_toml(std::string_view text);
  std::optional<std::string> to_toml() const;

  // The value, or "" when the key is absent.
  static std::string get(const std::string& key);
  // Stores the value and writes the "_status" file, unless it is already
  // the stored value.
  static void set(const std::string& key, const std::string& value);
};

// The loaded "_default" record and when it was loaded.
RwLocked<std::pair<UserDefaultConfig, Instant>>& USER_DEFAULT_CONFIG();
RwLocked<Status>& STATUS_CONFIG();

// Test-only: the clock USER_DEFAULT_CONFIG reads (null: the system clock),
// and dropping both stores so the next use loads the files of the current
// environment again.
void set_user_default_clock_for_tests(std::shared_ptr<Clock> clock);
void reset_user_default_and_status_for_tests();

}  // namespace vexo_common::config
