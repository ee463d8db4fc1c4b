#include "trusted_devices/client.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace trusted_devices {

namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

std::string saved_token_json(const Issuer& issuer, const Bytes& ciphertext) {
  std::string out = "{\"issuer\":" + issuer_to_json(issuer) + ",\"ciphertext\":[";
  for (std::size_t i = 0; i < ciphertext.size(); ++i) out += (i ? "," : "") + std::to_string(ciphertext[i]);
  return out + "]}";
}

Result<std::pair<Issuer, Bytes>> parse_saved_token(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("issuer") || !j.contains("ciphertext"))
    return Err(ERR_INVALID_SAVED);
  auto issuer = parse_issuer(j["issuer"].dump());
  if (!issuer) return Err(ERR_INVALID_SAVED);
  const auto& c = j["ciphertext"];
  if (!c.is_array()) return Err(ERR_INVALID_SAVED);
  Bytes bytes;
  for (const auto& v : c) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return Err(ERR_INVALID_SAVED);
    bytes.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  }
  return std::make_pair(std::move(*issuer), std::move(bytes));
}

namespace {
cfg::LogThrottle& ignore_throttle() {
  static cfg::LogThrottle t(std::chrono::seconds(30));
  return t;
}
}  // namespace

Result<std::optional<Bytes>> read_saved_credential(const std::string& host_id, const Issuer& issuer) {
  std::string field;
  {
    std::lock_guard lk(cfg::PEER_CONFIG_LOCK());
    auto rec = cfg::PeerConfig::load_path(cfg::PeerConfig::path(host_id));
    if (!rec) return rec.err();
    field = rec->trusted_device_v2;
  }
  if (field.empty()) return std::optional<Bytes>();
  auto ignore = [](const std::string& why) -> Result<std::optional<Bytes>> {
    auto [emit, n] = ignore_throttle().tick();
    if (emit)
      NV_WARN(CLIENT_LOG_TARGET, "{}",
              cfg::with_repeat_count("Ignoring invalid trusted-device credential; re-enrollment is available: " + why,
                                     n));
    return std::optional<Bytes>();
  };
  auto saved = parse_saved_token(field);
  if (!saved) return ignore(saved.err().text);
  if (!(saved->first == issuer)) return std::optional<Bytes>();  // another identity's
  auto plain = ps::symmetric_crypt(saved->second, false);
  if (!plain) return ignore(ERR_DECRYPT_SAVED);
  if (plain->size() != 32) return ignore(ERR_INVALID_SAVED);
  return std::optional<Bytes>(std::move(*plain));
}

std::string rendezvous_namespace(std::vector<std::string> servers) {
  std::sort(servers.begin(), servers.end());
  return nlohmann::json(servers).dump();
}

Result<std::optional<TrustedHostIdentity>> host_identity(const std::string& host_id, bool direct,
                                                         const std::optional<std::string>& own_server,
                                                         const std::vector<std::string>& configured, bool secure,
                                                         const std::optional<Bytes>& proved_key) {
  const bool proved = secure && proved_key;
  if (proved && proved_key->size() != 32 && !direct) return Err(ERR_INVALID_HOST_KEY);
  std::optional<Digest> key;
  if (proved && proved_key->size() == 32) {
    key.emplace();
    std::copy(proved_key->begin(), proved_key->end(), key->begin());
  }
  TrustedHostIdentity id;
  id.host_id = host_id;
  if (direct) {
    id.issuer.namespace_ = DIRECT_IP_NAMESPACE + host_id;
    if (key) id.earlier = Issuer{id.issuer.namespace_, key};
    return std::optional<TrustedHostIdentity>(std::move(id));
  }
  if (!key) return std::optional<TrustedHostIdentity>();
  id.issuer.namespace_ = own_server ? rendezvous_namespace({*own_server}) : rendezvous_namespace(configured);
  id.issuer.public_key = key;
  id.earlier = Issuer{host_id, key};
  return std::optional<TrustedHostIdentity>(std::move(id));
}

namespace {

// Moves a credential kept under `from` to `to` without unsealing it.
Status refile_saved_credential(const std::string& host_id, const Issuer& from, const Issuer& to) {
  std::lock_guard lk(cfg::PEER_CONFIG_LOCK());
  const auto path = cfg::PeerConfig::path(host_id);
  auto rec = cfg::PeerConfig::load_path(path);
  if (!rec) return rec.err();
  auto saved = parse_saved_token(rec->trusted_device_v2);
  if (!saved || !(saved->first == from)) return Ok();  // changed meanwhile
  rec->trusted_device_v2 = saved_token_json(to, saved->second);
  if (auto e = cfg::PeerConfig::serialize(path, *rec)) return Err(e->text());
  return Ok();
}

}  // namespace

Result<std::optional<Bytes>> read_saved_credential(const TrustedHostIdentity& identity) {
  auto found = read_saved_credential(identity.host_id, identity.issuer);
  if (!found || *found || !identity.earlier || *identity.earlier == identity.issuer) return found;
  auto earlier = read_saved_credential(identity.host_id, *identity.earlier);
  if (!earlier || !*earlier) return earlier;
  if (auto st = refile_saved_credential(identity.host_id, *identity.earlier, identity.issuer); !st)
    NV_WARN(CLIENT_LOG_TARGET, "Could not refile the trusted-device credential: {}", st.error());
  return earlier;
}

Status write_saved_credential(const Bytes& credential, const Issuer& issuer, const std::string& host_id,
                              const std::string& username, const std::string& hostname, const std::string& platform) {
  if (credential.size() != 32) return Err(ERR_INVALID_ISSUED);
  auto sealed = ps::symmetric_crypt(credential, true);
  if (!sealed) return Err(ERR_ENCRYPT_SAVED);
  const std::string field = saved_token_json(issuer, *sealed);
  std::lock_guard lk(cfg::PEER_CONFIG_LOCK());
  const auto path = cfg::PeerConfig::path(host_id);
  auto rec = cfg::PeerConfig::load_path(path);
  if (!rec) return rec.err();
  rec->info.username = username;
  rec->info.hostname = hostname;
  rec->info.platform = platform;
  rec->trusted_device_v2 = field;
  if (auto e = cfg::PeerConfig::serialize(path, *rec)) return Err(e->text());
  return Ok();
}

}  // namespace trusted_devices
