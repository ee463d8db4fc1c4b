// The per-user local state of the controlling side ("_local" file): the last
// remote ID, the local keyboard layout type, favourite peers, local options
// and the UI's own options. Local options never travel between processes:
// each process loads the file once into LOCAL_CONFIG and writes the whole file
// again at every change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/config.h"

namespace vexo_common::config {

struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};  // carried along unchanged
  std::vector<std::string> fav;
  OptionMap options;
  OptionMap ui_options;

  bool operator==(const LocalConfig&) const = default;

  // Lenient reader: a field of the wrong type takes its default; nullopt only
  // for text that is not TOML.
  static std::optional<LocalConfig> from_toml(std::string_view text);
  std::optional<std::string> to_toml() const;

  // The "_local" file; the default record when it is missing (silently) or
  // unreadable (logged).
  static LocalConfig load();
  // Writes the whole record; failures are logged as
  // "Failed to store _local config: <text>".
  static void store(const LocalConfig& rec);

  // Fixed local options, then the stored ones, then the default local ones.
  static std::string get_option(const std::string& key);
  // Stores a local option: a fixed key or a value equal to its default
  // removes the stored entry, an empty value removes it, "lang" = "default"
  // stores an empty "lang".
  static void set_option(const std::string& key, const std::string& value);
  static std::string get_ui_option(const std::string& key);
  static void set_ui_option(const std::string& key, const std::string& value);
  static std::vector<std::string> get_fav();
  static void set_fav(std::vector<std::string> fav);
  static std::string get_remote_id();
  static void set_remote_id(const std::string& id);
  static std::string get_kb_layout_type();
  static void set_kb_layout_type(const std::string& kb_layout_type);
};

// The process's copy, loaded on first use.
RwLocked<LocalConfig>& LOCAL_CONFIG();

// Test-only: drops LOCAL_CONFIG so that the next use loads the file of the
// current environment.
void reset_local_config_for_tests();

}  // namespace vexo_common::config
