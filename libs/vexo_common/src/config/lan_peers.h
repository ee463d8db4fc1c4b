// The peers LAN discovery found ("_lan_peers" file). No process-wide copy:
// every user loads the list, changes it and stores the whole list again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_common::config {

struct DiscoveryPeer {
  std::string id;
  std::string username;
  std::string hostname;
  std::string platform;
  bool online = false;
  // IP address text -> MAC address text of the answers.
  std::map<std::string, std::string> ip_mac;
  bool operator==(const DiscoveryPeer&) const = default;
};

struct LanPeers {
  std::vector<DiscoveryPeer> peers;

  // Lenient reader: a field of the wrong type takes its default, a `peers`
  // that is not an array of tables empties the list; nullopt only for text
  // that is not TOML.
  static std::optional<LanPeers> from_toml(std::string_view text);
  std::optional<std::string> to_toml() const;

  // The stored list; empty (and logged as "Failed to load lan peers: ...")
  // on any failure, a missing file included.
  static std::vector<DiscoveryPeer> load();
  // Writes the whole list; failures are logged as "Failed to store lan
  // peers: ...".
  static void store(const std::vector<DiscoveryPeer>& peers);
};

}  // namespace vexo_common::config
