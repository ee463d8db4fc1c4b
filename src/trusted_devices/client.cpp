#include "trusted_devices/client.h"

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
