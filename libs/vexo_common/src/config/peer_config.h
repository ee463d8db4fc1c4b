// One record per remote peer the client has connected to, stored in its own
// file under "peers" in the configuration directory. Secrets (the saved
// password and the "rdp_password", "os-username", "os-password" options) are
// sealed at rest. The trust credential `trusted_device_v2` belongs to the
// file: an ordinary store writes the value on disk, never the in-memory one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace vexo_common::config {

struct PeerConfigReadResult;

struct PeerConfig {
  std::vector<std::uint8_t> password;  // saved password of the peer
  OptionMap options;                   // per-peer options (snake_case keys)
  std::string trusted_device_v2;       // this client's trust credential for the peer

  // A default-constructed record is the default peer record.
  bool operator==(const PeerConfig&) const = default;

  // TOML reader; nullopt when the text is not valid TOML ("Bad TOML data").
  // Fields of the wrong type take their defaults.
  static std::optional<PeerConfig> deserialize(std::string_view text);
  // TOML writer; `trusted_device_v2` only when not empty.
  std::optional<std::string> to_toml() const;
  static std::optional<PeerConfig> from_toml(std::string_view text) { return deserialize(text); }

  // Writes the record's TOML to `path` atomically with mode 0600; nullopt on
  // success.
  static std::optional<ConfigFileError> serialize(const std::filesystem::path& path, const PeerConfig& rec);

  // The peer's file: "<config dir>/peers/<name>.toml", where the name is the
  // ID, or "base64_" + Base64 of the ID when it holds one of < > : / \ | ? *.
  // Empty when there is no home directory.
  static std::filesystem::path path(const std::string& id);

  // Reads a peer file without logging and without substituting defaults.
  static PeerConfigReadResult read_file(const std::filesystem::path& path);

  // Seals the secrets, keeps the file's trust credential, writes the file
  // and records the ID in CHANGED_PEER_IDS. Failures are logged.
  void store(const std::string& id) const;

  // The custom image quality of a record that has none: the display
  // default "custom_image_quality" as a whole number (50 when unusable).
  static std::vector<std::int32_t> default_custom_image_quality();
};

struct PeerConfigReadResult {
  std::optional<PeerConfig> record;
  std::optional<ConfigFileError> error;
  bool not_found = false;  // the file does not exist (error is LoadFile)
};

// Serialises every write or removal of a peer file, including the writers of
// the trust credential.
std::mutex& PEER_CONFIG_LOCK();

}  // namespace vexo_common::config
