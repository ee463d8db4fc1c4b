#include "config/peer_config.h"

#include "config_toml.h"
#include "log.h"
#include "password_security.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;

namespace vexo_common::config {

std::mutex& PEER_CONFIG_LOCK() {
  static std::mutex m;
  return m;
}

namespace {

constexpr std::string_view kSealedOptions[] = {"rdp_password", "os-username", "os-password"};

bool needs_base64_name(std::string_view id) { return id.find_first_of("<>:/\\|?*") != std::string_view::npos; }

void throttled(LogThrottle& throttle, log::Level level, const std::string& message) {
  auto [emit, n] = throttle.tick();
  if (!emit) return;
  std::string line = with_repeat_count(message, n);
  if (level == log::Level::Error)
    NV_ERROR(LOG_TARGET, "{}", line);
  else
    NV_WARN(LOG_TARGET, "{}", line);
}

}  // namespace

std::optional<PeerConfig> PeerConfig::deserialize(std::string_view text) {
  auto table = toml_io::parse(text);
  if (!table) return std::nullopt;
  PeerConfig rec;
  if (const auto* arr = table->get_as<toml::array>("password")) {
    std::vector<std::uint8_t> bytes;
    bool ok = true;
    for (const auto& el : *arr) {
      const auto* v = el.as_integer();
      if (!v || v->get() < 0 || v->get() > 255) {
        ok = false;
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(v->get()));
    }
    if (ok) rec.password = std::move(bytes);
  }
  if (const auto* opts = table->get_as<toml::table>("options")) {
    for (auto&& [k, v] : *opts) {
      if (const auto* s = v.as_string()) rec.options.emplace(std::string(k.str()), s->get());
    }
  }
  rec.trusted_device_v2 = toml_io::get_string(*table, "trusted_device_v2");
  return rec;
}

std::optional<std::string> PeerConfig::to_toml() const {
  toml_io::Writer w;
  std::string bytes = "[";
  for (std::size_t i = 0; i < password.size(); ++i) {
    if (i) bytes += ", ";
    bytes += std::to_string(password[i]);
  }
  bytes += "]";
  w.raw("password", bytes);
  if (!trusted_device_v2.empty()) w.string("trusted_device_v2", trusted_device_v2);
  w.table("options");
  for (const auto& [k, v] : options) w.string(k, v);
  return w.text();
}

std::optional<ConfigFileError> PeerConfig::serialize(const fs::path& path, const PeerConfig& rec) {
  return store_path(path, rec);
}

fs::path PeerConfig::path(const std::string& id) {
  fs::path dir = Config::path("peers");
  if (dir.empty()) return {};
  std::string name = needs_base64_name(id) ? "base64_" + ps::base64_encode(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())
                                           : id;
  // Base64 may hold "/": the name then reaches into a subdirectory of
  // "peers", created by the store like any missing parent. A trailing "/"
  // does not make an empty file name: ".toml" goes onto the last component.
  while (!name.empty() && name.back() == '/') name.pop_back();
  fs::path p = dir / name;
  if (!p.has_filename()) return p;
  p.replace_filename(p.filename().native() + ".toml");
  return p;
}

PeerConfigReadResult PeerConfig::read_file(const fs::path& path) {
  PeerConfigReadResult r;
  ConfigFileText t = read_config_text(path);
  if (t.state == ConfigFileText::State::Missing) {
    r.not_found = true;
    r.error = ConfigFileError{ConfigFileError::Kind::LoadFile, {}, false};
    return r;
  }
  if (t.state == ConfigFileText::State::Failed) {
    r.error = t.error;
    return r;
  }
  r.record = deserialize(t.text);
  if (!r.record) r.error = ConfigFileError{ConfigFileError::Kind::BadToml, {}, false};
  return r;
}

void PeerConfig::store(const std::string& id) const {
  std::shared_lock config_lock(CONFIG().lock);

  PeerConfig copy = *this;
  // A secret that cannot be sealed (too long, or the sealing failed) is
  // written as the empty text, never in the clear.
  auto sealed = ps::encrypt_vec_or_original(copy.password, "00", ps::MAX_SEALED_TEXT_CHARS);
  copy.password = sealed ? std::move(*sealed) : std::vector<std::uint8_t>{};
  for (auto key : kSealedOptions) {
    auto it = copy.options.find(std::string(key));
    if (it == copy.options.end()) continue;
    auto s = ps::encrypt_str_or_original(it->second);
    it->second = s ? std::move(*s) : std::string();
  }

  std::lock_guard peer_lock(PEER_CONFIG_LOCK());
  const fs::path file = path(id);
  PeerConfigReadResult disk = read_file(file);
  copy.trusted_device_v2.clear();
  if (disk.record) {
    copy.trusted_device_v2 = std::move(disk.record->trusted_device_v2);
  } else if (!disk.not_found) {
    const ConfigFileError& e = *disk.error;
    bool invalid = e.kind == ConfigFileError::Kind::BadToml ||
                   (e.kind == ConfigFileError::Kind::ReadFile && e.invalid_utf8);
    if (!invalid) {
      throttled(PEER_READ_LOG_THROTTLE(), log::Level::Error,
                "Failed to read peer config '" + id + "'; skipping save: " + e.text());
      return;
    }
    throttled(INVALID_CONFIG_LOG_THROTTLE(), log::Level::Warn,
              "Invalid configuration file; saving settings without trust credentials");
  }

  if (auto err = serialize(file, copy)) NV_ERROR(LOG_TARGET, "Failed to store config: {}", err->text());

  auto& changed = CHANGED_PEER_IDS();
  std::lock_guard changed_lock(changed.lock);
  changed.value.insert(id);
}

}  // namespace vexo_common::config
