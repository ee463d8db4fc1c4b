#include "bridge/ui_api_main_peers.h"
#include "bridge/call_frame.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "event_hub/global_events.h"
#include "client/legs/peer_online.h"
#include "ui_interface/options.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include <fmt/format.h>
#include "vexo_common/password_security.h"

namespace ui_api {

namespace fs = std::filesystem;
using vexo_common::config::LanPeers;
using vexo_common::config::LocalConfig;
using vexo_common::config::PeerConfig;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string compact(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

ordered_json four(const std::array<std::int32_t, 4>& a) { return ordered_json::array({a[0], a[1], a[2], a[3]}); }

void push_main(json event) { event_hub::push_global_event("main", compact(event)); }

std::string peer_list_text(const std::vector<vexo_common::config::StoredPeer>& peers) {
  json list = json::array();
  for (const auto& p : peers) list.push_back(ui_interface::peer_to_map(p.id, p.record));
  return compact(list);
}

}  // namespace

// ---- stored peer records ----------------------------------------------------

std::string peer_record_json(const PeerConfig& r) {
  ordered_json j;
  j["password"] = r.password;
  if (!r.trusted_device_v2.empty()) j["trusted_device_v2"] = r.trusted_device_v2;
  j["size"] = four(r.size);
  j["size_ft"] = four(r.size_ft);
  j["size_pf"] = four(r.size_pf);
  if (!r.view_style.empty()) j["view_style"] = r.view_style;
  if (!r.scroll_style.empty()) j["scroll_style"] = r.scroll_style;
  j["edge_scroll_edge_thickness"] = r.edge_scroll_edge_thickness;
  if (!r.image_quality.empty()) j["image_quality"] = r.image_quality;
  if (!r.custom_image_quality.empty()) j["custom_image_quality"] = r.custom_image_quality;
  j["show_remote_cursor"] = r.show_remote_cursor;
  j["lock_after_session_end"] = r.lock_after_session_end;
  j["terminal-persistent"] = r.terminal_persistent;
  j["privacy_mode"] = r.privacy_mode;
  j["allow_swap_key"] = r.allow_swap_key;
  ordered_json forwards = ordered_json::array();
  for (const auto& f : r.port_forwards) forwards.push_back(ordered_json::array({f.local_port, f.remote_host, f.remote_port}));
  j["port_forwards"] = std::move(forwards);
  j["direct_failures"] = r.direct_failures;
  j["disable_audio"] = r.disable_audio;
  j["disable_clipboard"] = r.disable_clipboard;
  j["enable-file-copy-paste"] = r.enable_file_copy_paste;
  j["show_quality_monitor"] = r.show_quality_monitor;
  j["follow_remote_cursor"] = r.follow_remote_cursor;
  j["follow_remote_window"] = r.follow_remote_window;
  if (!r.keyboard_mode.empty()) j["keyboard_mode"] = r.keyboard_mode;
  j["view_only"] = r.view_only;
  j["show_my_cursor"] = r.show_my_cursor;
  j["sync-init-clipboard"] = r.sync_init_clipboard;
  if (!r.reverse_mouse_wheel.empty()) j["reverse_mouse_wheel"] = r.reverse_mouse_wheel;
  if (!r.displays_as_individual_windows.empty()) j["displays_as_individual_windows"] = r.displays_as_individual_windows;
  if (!r.use_all_my_displays_for_the_remote_session.empty())
    j["use_all_my_displays_for_the_remote_session"] = r.use_all_my_displays_for_the_remote_session;
  j["trackpad-speed"] = r.trackpad_speed;
  if (!r.custom_resolutions.empty()) {
    ordered_json res = ordered_json::object();
    for (const auto& [display, size] : r.custom_resolutions) res[display] = {{"w", size.w}, {"h", size.h}};
    j["custom_resolutions"] = std::move(res);
  }
  if (!r.options.empty()) j["options"] = r.options;
  j["ui_ui"] = r.ui_options.empty() ? ordered_json::object() : ordered_json(r.ui_options);
  j["info"] = {{"username", r.info.username}, {"hostname", r.info.hostname}, {"platform", r.info.platform}};
  j["transfer"] = {{"write_jobs", r.transfer.write_jobs}, {"read_jobs", r.transfer.read_jobs}};
  return compact(j);
}

std::string main_get_peer_sync(const std::string& id) { return peer_record_json(PeerConfig::load(id)); }

std::string main_get_peer_option(const std::string& id, const std::string& key) {
  return ui_interface::get_peer_option(id, key);
}

namespace {
void put_entry(vexo_common::config::OptionMap& map, const std::string& key, const std::string& value) {
  if (value.empty())
    map.erase(key);
  else
    map[key] = value;
}
}  // namespace

void main_set_peer_option(const std::string& id, const std::string& key, const std::string& value) {
  ui_interface::set_peer_option(id, key, value);
}

void main_set_peer_alias(const std::string& id, const std::string& alias) { main_set_peer_option(id, "alias", alias); }

std::string main_get_peer_ui_option(const std::string& id, const std::string& k) {
  const PeerConfig rec = PeerConfig::load(id);
  auto it = rec.ui_options.find(k);
  return it == rec.ui_options.end() ? std::string() : it->second;
}

void main_set_peer_ui_option(const std::string& id, const std::string& k, const std::string& v) {
  PeerConfig rec = PeerConfig::load(id);
  put_entry(rec.ui_options, k, v);
  rec.store(id);
}

void main_forget_password(const std::string& id) {
  PeerConfig rec = PeerConfig::load(id);
  rec.password.clear();
  rec.store(id);
}

bool main_peer_has_password(const std::string& id) { return !PeerConfig::load(id).password.empty(); }

bool main_peer_exists(const std::string& id) {
  const fs::path p = PeerConfig::path(id);
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec) && !ec;
}

void main_remove_peer(const std::string& id) { PeerConfig::remove(id); }

std::string main_get_new_stored_peers() {
  std::set<std::string> ids = vexo_common::config::CHANGED_PEER_IDS().exchange({});
  return compact(json(std::vector<std::string>(ids.begin(), ids.end())));
}

std::vector<std::string> main_get_fav() { return LocalConfig::get_fav(); }

void main_store_fav(std::vector<std::string> favs) { LocalConfig::set_fav(std::move(favs)); }

std::string main_handle_relay_id(const std::string& id) {
  if (id.size() >= 2 && id.back() == 'r' && (id[id.size() - 2] == '\\' || id[id.size() - 2] == '/'))
    return id.substr(0, id.size() - 2);
  return id;
}

// ---- peer lists ---------------------------------------------------------------

// ---- LAN peers ------------------------------------------------------------------

// ---- list operations ----------------------------------------------------------------

void main_load_recent_peers() {
  const auto listing = PeerConfig::list_peer_files(std::nullopt);
  const std::string peers = listing.empty() ? std::string() : peer_list_text(PeerConfig::load_listed_peers(listing));
  push_main({{"name", "load_recent_peers"}, {"peers", peers}});
}

std::string main_load_recent_peers_for_ab(const std::string& filter) {
  std::optional<std::vector<std::string>> ids;
  json parsed = json::parse(filter, nullptr, false);
  if (parsed.is_array() && !parsed.empty() &&
      std::all_of(parsed.begin(), parsed.end(), [](const json& v) { return v.is_string(); }))
    ids = parsed.get<std::vector<std::string>>();
  return peer_list_text(PeerConfig::load_listed_peers(PeerConfig::list_peer_files(ids)));
}

void main_load_fav_peers() {
  const std::vector<std::string> favs = LocalConfig::get_fav();
  std::vector<vexo_common::config::StoredPeer> peers = PeerConfig::load_listed_peers(PeerConfig::list_peer_files(favs));
  const std::set<std::string> fav_set(favs.begin(), favs.end());
  std::set<std::string> listed;
  for (const auto& p : peers) listed.insert(p.id);
  for (const auto& lan : LanPeers::load()) {
    if (!fav_set.contains(lan.id) || listed.contains(lan.id)) continue;
    vexo_common::config::StoredPeer p{lan.id, {}, PeerConfig{}};
    p.record.info = {lan.username, lan.hostname, lan.platform};
    listed.insert(lan.id);
    peers.push_back(std::move(p));
  }
  push_main({{"name", "load_fav_peers"}, {"peers", peer_list_text(peers)}});
}

std::string main_get_lan_peers() {
  json list = json::array();
  for (const auto& p : LanPeers::load())
    list.push_back({{"id", p.id}, {"username", p.username}, {"hostname", p.hostname}, {"platform", p.platform}});
  return compact(list);
}

void main_load_lan_peers() { push_main({{"name", "load_lan_peers"}, {"peers", main_get_lan_peers()}}); }

void main_remove_discovered(const std::string& id) {
  auto peers = LanPeers::load();
  std::erase_if(peers, [&](const DiscoveryPeer& p) { return p.id == id; });
  LanPeers::store(peers);
}

vexo_common::Status query_onlines(std::vector<std::string> ids) { return client::query_onlines(std::move(ids)); }

// ---- Wake-on-LAN ----------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> parse_wol_mac(const std::string& mac) {
  if (mac.size() != 17) return std::nullopt;
  const char sep = mac[2];
  std::vector<std::string_view> parts;
  std::string_view rest(mac);
  for (;;) {
    auto pos = rest.find(sep);
    parts.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  if (parts.size() != 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (auto part : parts) {
    if (part.starts_with('+')) part.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 0xFF) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::vector<std::uint8_t> wol_magic_packet(const std::vector<std::uint8_t>& mac) {
  std::vector<std::uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

namespace {

std::vector<in_addr> local_ipv4_addresses() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) out.push_back(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
  ::freeifaddrs(list);
  return out;
}

// One packet from `from` to the limited broadcast address, port 9.
vexo_common::Status send_wol_from(in_addr from, const std::vector<std::uint8_t>& packet) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vexo_common::Err(std::error_code(errno, std::generic_category()).message());
  auto fail = [fd](const char* what) {
    std::string text = std::string(what) + ": " + std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return vexo_common::Err(text);
  };
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = from;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail("set broadcast");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return fail("send");
  ::close(fd);
  return vexo_common::Ok();
}

}  // namespace

int wol_send(const std::string& id) {
  const auto addresses = local_ipv4_addresses();
  const auto peers = LanPeers::load();
  auto peer = std::find_if(peers.begin(), peers.end(), [&](const DiscoveryPeer& p) { return p.id == id; });
  if (peer == peers.end()) return 0;
  int sent = 0;
  for (const auto& [ip, mac_text] : peer->ip_mac) {
    auto mac = parse_wol_mac(mac_text);
    if (!mac) continue;
    const auto packet = wol_magic_packet(*mac);
    const std::string mac_shown = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (*mac)[0], (*mac)[1],
                                              (*mac)[2], (*mac)[3], (*mac)[4], (*mac)[5]);
    for (const in_addr& addr : addresses) {
      char shown[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &addr, shown, sizeof shown);
      NV_INFO(LAN_LOG_TARGET, "Send wol to {} of {}", mac_shown, shown);
      auto st = send_wol_from(addr, packet);
      if (st.ok())
        ++sent;
      else
        NV_DEBUG(LAN_LOG_TARGET, "{}", st.err().text);
    }
  }
  return sent;
}

}  // namespace ui_api
