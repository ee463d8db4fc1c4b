// The listing of the stored peer records that the main window's recent and
// favourite lists are built from.
#include <algorithm>

#include "vexo_common/config/peer_config.h"
#include "vexo_common/password_security.h"

namespace vexo_common::config {

namespace fs = std::filesystem;

namespace {

// The peer ID a file name (without ".toml") stands for: "base64_" names hold
// the ID in standard Base64 (invalid UTF-8 replaced); an undecodable one, or
// a name that is not UTF-8, gives the empty ID.
std::string id_of_name(const std::string& stem) {
  static const std::string kPrefix = "base64_";
  if (stem.size() <= kPrefix.size() || stem.compare(0, kPrefix.size(), kPrefix) != 0) return stem;
  auto bytes = password_security::base64_decode(std::string_view(stem).substr(kPrefix.size()));
  if (!bytes) return {};
  return password_security::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

std::vector<PeerListing> PeerConfig::list_peer_files(const std::optional<std::vector<std::string>>& filter) {
  std::vector<PeerListing> out;
  const fs::path dir = Config::path("peers");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (dir.empty() || ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = dir / it->path().filename();
    std::error_code fec;
    if (!fs::is_regular_file(p, fec)) continue;
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot, std::string::npos, ".toml") != 0) continue;
    std::string id = id_of_name(name.substr(0, dot));
    if (!password_security::is_valid_utf8(id)) id.clear();
    if (filter && std::find(filter->begin(), filter->end(), id) == filter->end()) continue;
    auto modified = fs::last_write_time(p, fec);
    if (fec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    out.push_back({std::move(id), modified, p});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PeerListing& a, const PeerListing& b) { return a.modified > b.modified; });
  return out;
}

std::vector<StoredPeer> PeerConfig::load_listed_peers(const std::vector<PeerListing>& listing) {
  std::vector<StoredPeer> out;
  out.reserve(listing.size());
  for (const auto& entry : listing) {
    PeerConfig rec = load(entry.id);
    if (rec.info.platform.empty()) {
      // A record without peer details is dropped. The file itself decides:
      // one that does not read as a record may still hold a saved password,
      // and one whose name does not give back its ID (an ID that is not
      // UTF-8 is listed with its bytes replaced) holds a record that the
      // listed ID cannot load; both are kept. The file is read a second time
      // only here, so listing every stored peer reads each file once.
      if (auto disk = read_file(entry.path).record; disk && disk->info.platform.empty()) {
        std::lock_guard peer_lock(PEER_CONFIG_LOCK());
        std::error_code ec;
        fs::remove(entry.path, ec);
      }
      continue;
    }
    out.push_back({entry.id, entry.modified, std::move(rec)});
  }
  return out;
}

std::vector<StoredPeer> PeerConfig::peers(const std::optional<std::vector<std::string>>& filter) {
  return load_listed_peers(list_peer_files(filter));
}

}  // namespace vexo_common::config
