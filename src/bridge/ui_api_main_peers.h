// The main window's peer operations: stored peer records, favourites, the
// relay marker of a typed ID, the recent / favourite / LAN lists (pushed on
// the "main" stream or returned), online queries and Wake-on-LAN.
//
// Each call reads the record files and the LAN peer file afresh; nothing is
// cached here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo_common/config/lan_peers.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/result.h"

namespace ui_api {

inline constexpr const char* LOG_TARGET = "libnorvalis::ui_api";
inline constexpr const char* LAN_LOG_TARGET = "libnorvalis::lan";

// ---- stored peer records ----------------------------------------------------

// The whole record as compact JSON, members in file order; empty texts and
// empty lists are left out where the UI expects them to be.
std::string peer_record_json(const vexo_common::config::PeerConfig& rec);
std::string main_get_peer_sync(const std::string& id);
std::string main_get_peer_option(const std::string& id, const std::string& key);
// An empty value removes the option; the record is written in every case.
void main_set_peer_option(const std::string& id, const std::string& key, const std::string& value);
void main_set_peer_alias(const std::string& id, const std::string& alias);
std::string main_get_peer_ui_option(const std::string& id, const std::string& k);
void main_set_peer_ui_option(const std::string& id, const std::string& k, const std::string& v);
// The synchronous twins of the four above.
inline std::string main_get_peer_option_sync(const std::string& id, const std::string& key) {
  return main_get_peer_option(id, key);
}
inline void main_set_peer_option_sync(const std::string& id, const std::string& key, const std::string& value) {
  main_set_peer_option(id, key, value);
}
inline std::string main_get_peer_ui_option_sync(const std::string& id, const std::string& k) {
  return main_get_peer_ui_option(id, k);
}
inline void main_set_peer_ui_option_sync(const std::string& id, const std::string& k, const std::string& v) {
  main_set_peer_ui_option(id, k, v);
}
void main_forget_password(const std::string& id);
bool main_peer_has_password(const std::string& id);
bool main_peer_exists(const std::string& id);
// Deletes the record file under the peer-record write lock; failures ignored.
void main_remove_peer(const std::string& id);
// The IDs written since the previous call, as a JSON array; drains the set.
std::string main_get_new_stored_peers();
std::vector<std::string> main_get_fav();
// Writes the favourites only when the list differs (order counts).
void main_store_fav(std::vector<std::string> favs);
// `id` without a trailing "\r" or "/r" relay marker (two printable bytes).
std::string main_handle_relay_id(const std::string& id);

// ---- peer lists ---------------------------------------------------------------

// One LAN-discovered peer, as kept in the "_lan_peers" file (loaded and
// stored through vexo_common::config::LanPeers).
using DiscoveryPeer = vexo_common::config::DiscoveryPeer;

// Pushes "load_recent_peers" ("peers": the empty text without any record
// file, else the JSON array of peer maps).
void main_load_recent_peers();
// The peer maps of the stored peers named by `filter` (a JSON array of IDs
// with at least one element), or of every stored peer.
std::string main_load_recent_peers_for_ab(const std::string& filter);
// Pushes "load_fav_peers": the stored favourites, then the favourites known
// only from LAN discovery.
void main_load_fav_peers();
// The discovered peer maps ("id", "username", "hostname", "platform").
std::string main_get_lan_peers();
// Pushes "load_lan_peers" with main_get_lan_peers().
void main_load_lan_peers();
void main_remove_discovered(const std::string& id);
// Hands `ids` to the online-query runner (joining a list that waits for it);
// "No tx_query_onlines" when the main window has not started it.
vexo_common::Status query_onlines(std::vector<std::string> ids);

// ---- Wake-on-LAN ----------------------------------------------------------------

// The six bytes of a MAC text of exactly 17 bytes whose third character
// separates six hexadecimal byte values; none for anything else.
std::optional<std::vector<std::uint8_t>> parse_wol_mac(const std::string& mac);
// 0xFF x 6 followed by the MAC 16 times (102 bytes).
std::vector<std::uint8_t> wol_magic_packet(const std::vector<std::uint8_t>& mac);
// Sends the magic packet of every usable MAC of the first LAN peer `id`
// from every local IPv4 address to 255.255.255.255 port 9. Returns the
// number of packets sent (the operation answers nothing).
int wol_send(const std::string& id);
// Starts a LAN discovery run; each store of the list is pushed to the window
// as "load_lan_peers".
void main_discover();
inline void main_wol(const std::string& id) { (void)wol_send(id); }

}  // namespace ui_api
