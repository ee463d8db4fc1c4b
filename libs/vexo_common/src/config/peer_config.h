// One record per remote peer the client has connected to, stored in its own
// file under "peers" in the configuration directory. Secrets (the saved
// password and the "rdp_password", "os-username", "os-password" options) are
// sealed at rest. The trust credential `trusted_device_v2` belongs to the
// file: an ordinary store writes the value on disk, never the in-memory one,
// and an ordinary load never hands it out.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/config.h"

namespace vexo_common::config {

struct PeerConfigReadResult;
struct PeerListing;
struct StoredPeer;

// A custom resolution of one remote display.
struct Resolution {
  std::int32_t w = 0;
  std::int32_t h = 0;
  bool operator==(const Resolution&) const = default;
};

// What the peer last reported about itself; an empty platform marks a record
// without peer information.
struct PeerInfoRecord {
  std::string username;
  std::string hostname;
  std::string platform;
  bool operator==(const PeerInfoRecord&) const = default;
};

// Saved file-transfer jobs, one JSON text per job (owned by the transfer side).
struct TransferJobsRecord {
  std::vector<std::string> write_jobs;
  std::vector<std::string> read_jobs;
  bool operator==(const TransferJobsRecord&) const = default;
};

// A saved port forward: [local port, remote host, remote port] in the file.
struct PortForward {
  std::int32_t local_port = 0;
  std::string remote_host;
  std::int32_t remote_port = 0;
  bool operator==(const PortForward&) const = default;
};

struct PeerConfig {
  // Fields in file order. A default-constructed record holds plain zero
  // values; the record a peer without a file starts with is default_record().
  std::vector<std::uint8_t> password;  // saved password of the peer
  std::string trusted_device_v2;       // this client's trust credential for the peer
  std::array<std::int32_t, 4> size{};
  std::array<std::int32_t, 4> size_ft{};
  std::array<std::int32_t, 4> size_pf{};
  std::string view_style;
  std::string scroll_style;
  std::int32_t edge_scroll_edge_thickness = 100;
  std::string image_quality;
  std::vector<std::int32_t> custom_image_quality;
  bool show_remote_cursor = false;
  bool lock_after_session_end = false;
  bool terminal_persistent = false;  // "terminal-persistent"
  bool privacy_mode = false;
  bool allow_swap_key = false;
  std::vector<PortForward> port_forwards;
  std::int32_t direct_failures = 0;
  bool disable_audio = false;
  bool disable_clipboard = false;
  bool enable_file_copy_paste = false;  // "enable-file-copy-paste"
  bool show_quality_monitor = false;
  bool follow_remote_cursor = false;
  bool follow_remote_window = false;
  std::string keyboard_mode;
  bool view_only = false;
  bool show_my_cursor = false;
  bool sync_init_clipboard = false;  // "sync-init-clipboard"
  std::string reverse_mouse_wheel;
  std::string displays_as_individual_windows;
  std::string use_all_my_displays_for_the_remote_session;
  std::int32_t trackpad_speed = 100;  // "trackpad-speed"
  std::map<std::string, Resolution> custom_resolutions;  // display index text -> resolution
  OptionMap options;                                     // per-peer options
  OptionMap ui_options;                                  // the UI's own per-peer settings
  PeerInfoRecord info;
  TransferJobsRecord transfer;

  bool operator==(const PeerConfig&) const = default;

  // The record of a peer without a file: display settings from the user's
  // per-peer defaults (the "_default" file), and the options "codec-preference",
  // "custom-fps", "zoom-cursor", "i444", "swap-left-right-mouse" and
  // "collapse_toolbar" set to their defaults.
  static PeerConfig default_record();

  // TOML reader. Fields are read leniently (a missing or unusable value takes
  // its fallback); nullopt when the text is not valid TOML, or on a strict
  // fault: `trusted_device_v2` not a string, a thickness, speed or custom
  // quality of the wrong type, `info` or `transfer` as a scalar or an array
  // longer than its record, or a key given twice.
  static std::optional<PeerConfig> deserialize(std::string_view text);
  // TOML writer, keys in file order; `trusted_device_v2` only when not empty.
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

  // The peer's record with its secrets unsealed and without the trust
  // credential. A missing file gives default_record() silently; an unreadable
  // or invalid one gives it with the error logged. A file holding plain
  // secrets is rewritten sealed. Never fails.
  static PeerConfig load(const std::string& id);
  // The record stored at `path` exactly as the file holds it (nothing
  // unsealed, the credential present); a missing file gives default_record();
  // a TOML or record fault is "Invalid configuration file".
  static Result<PeerConfig> load_path(const std::filesystem::path& path);
  // Deletes the peer's file; failures are ignored.
  static void remove(const std::string& id);

  // The peer files of the "peers" folder (only those of `filter`'s ids when
  // given), newest first. Never fails: no folder gives an empty list.
  static std::vector<PeerListing> list_peer_files(const std::optional<std::vector<std::string>>& filter);
  // The records of the listed files, in order, without those that hold no
  // peer information (an empty platform), whose files are deleted. A file
  // that cannot be read or parsed is left out but kept: it may hold a saved
  // password that a later version of the program can still read.
  static std::vector<StoredPeer> load_listed_peers(const std::vector<PeerListing>& listing);
  // list_peer_files followed by load_listed_peers.
  static std::vector<StoredPeer> peers(const std::optional<std::vector<std::string>>& filter);

  // Seals the secrets, keeps the file's trust credential, writes the file
  // and records the ID in CHANGED_PEER_IDS. Failures are logged.
  void store(const std::string& id) const;

  // The custom image quality of a record that has none: the display
  // default "custom_image_quality" as a whole number (50 when unusable).
  static std::vector<std::int32_t> default_custom_image_quality();

 private:
  // store() once CONFIG is held.
  void store_locked(const std::string& id) const;
};

struct PeerConfigReadResult {
  std::optional<PeerConfig> record;
  std::optional<ConfigFileError> error;
  bool not_found = false;  // the file does not exist (error is LoadFile)
};

// One peer file of the listing: the peer ID its name stands for, the file's
// modification time (the epoch when it cannot be read) and its path.
struct PeerListing {
  std::string id;
  std::filesystem::file_time_type modified;
  std::filesystem::path path;
};

struct StoredPeer {
  std::string id;
  std::filesystem::file_time_type modified;
  PeerConfig record;
};

// Serialises every write or removal of a peer file, including the writers of
// the trust credential.
std::mutex& PEER_CONFIG_LOCK();

}  // namespace vexo_common::config
