#include "vexo_common/config/lan_peers.h"

#include <mutex>
#include <shared_mutex>

#include "vexo_common/config.h"
#include "vexo_common/config_toml.h"
#include "vexo_common/log.h"

namespace vexo_common::config {
namespace {

constexpr const char* kSuffix = "_lan_peers";

template <class T>
T field_or_default(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get_as<T>(key)) return v->get();
  return {};
}

// A non-string value anywhere empties the whole table.
std::map<std::string, std::string> ip_mac_of(const toml::table& t) {
  std::map<std::string, std::string> out;
  const auto* table = t.get_as<toml::table>("ip_mac");
  if (!table) return out;
  for (auto&& [k, v] : *table) {
    const auto* s = v.as_string();
    if (!s) return {};
    out.emplace(std::string(k.str()), s->get());
  }
  return out;
}

}  // namespace

std::optional<LanPeers> LanPeers::from_toml(std::string_view text) {
  auto t = toml_io::parse(text);
  if (!t) return std::nullopt;
  LanPeers r;
  const auto* arr = t->get_as<toml::array>("peers");
  if (!arr) return r;
  for (const auto& el : *arr) {
    const auto* p = el.as_table();
    if (!p) return LanPeers{};  // an element that is no peer at all empties the list
    DiscoveryPeer d;
    d.id = std::string(field_or_default<std::string>(*p, "id"));
    d.username = std::string(field_or_default<std::string>(*p, "username"));
    d.hostname = std::string(field_or_default<std::string>(*p, "hostname"));
    d.platform = std::string(field_or_default<std::string>(*p, "platform"));
    d.online = field_or_default<bool>(*p, "online");
    d.ip_mac = ip_mac_of(*p);
    r.peers.push_back(std::move(d));
  }
  return r;
}

std::optional<std::string> LanPeers::to_toml() const {
  if (peers.empty()) return std::string("peers = []\n");
  std::string out;
  for (const auto& p : peers) {
    if (!out.empty()) out += "\n";
    out += "[[peers]]\n";
    out += "id = " + toml_io::string_text(p.id) + "\n";
    out += "username = " + toml_io::string_text(p.username) + "\n";
    out += "hostname = " + toml_io::string_text(p.hostname) + "\n";
    out += "platform = " + toml_io::string_text(p.platform) + "\n";
    out += std::string("online = ") + (p.online ? "true" : "false") + "\n";
    out += "\n[peers.ip_mac]\n";
    for (const auto& [ip, mac] : p.ip_mac) out += toml_io::key_text(ip) + " = " + toml_io::string_text(mac) + "\n";
  }
  return out;
}

std::vector<DiscoveryPeer> LanPeers::load() {
  const auto path = Config::file_with_suffix(kSuffix);
  ConfigFileText t;
  {
    // A load waits while the main configuration is being changed.
    std::shared_lock lk(CONFIG().lock);
    t = read_config_text(path);
  }
  std::optional<ConfigFileError> err;
  if (t.state == ConfigFileText::State::Missing) {
    err = ConfigFileError{ConfigFileError::Kind::LoadFile, {}, false};
  } else if (t.state == ConfigFileText::State::Failed) {
    err = t.error;
  } else if (auto rec = from_toml(t.text)) {
    return std::move(rec->peers);
  } else {
    err = ConfigFileError{ConfigFileError::Kind::BadToml, {}, false};
  }
  NV_ERROR(LOG_TARGET, "Failed to load lan peers: {}", err->text());
  return {};
}

void LanPeers::store(const std::vector<DiscoveryPeer>& peers) {
  LanPeers rec{peers};
  if (auto err = store_text(Config::file_with_suffix(kSuffix), rec.to_toml()))
    NV_ERROR(LOG_TARGET, "Failed to store lan peers: {}", err->text());
}

}  // namespace vexo_common::config
