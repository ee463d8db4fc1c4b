// The main record: its TOML form, load and store, the device ID, the key pair
// and the process-wide CONFIG.
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <tuple>

#include "vexo_common/config.h"
#include "vexo_common/config/damaged_file.h"
#include "vexo_common/config_filelock.h"
#include "vexo_common/config_lazy.h"
#include "vexo_common/config_toml.h"
#include "vexo_common/log.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;

namespace vexo_common::config {

// ---- TOML form ----------------------------------------------------------------

namespace {

// The two halves of a "key_pair" value; none unless it is an array of two
// arrays of bytes (integers 0 to 255).
std::optional<KeyPair> key_pair_of(const toml::node& value) {
  auto* kp = value.as_array();
  if (!kp || kp->size() != 2) return std::nullopt;
  std::vector<std::uint8_t> halves[2];
  for (std::size_t h = 0; h < 2; ++h) {
    auto* arr = (*kp)[h].as_array();
    if (!arr) return std::nullopt;
    for (auto& e : *arr) {
      auto* i = e.as_integer();
      if (!i || i->get() < 0 || i->get() > 255) return std::nullopt;
      halves[h].push_back(static_cast<std::uint8_t>(i->get()));
    }
  }
  return KeyPair{std::move(halves[0]), std::move(halves[1])};
}

// The key pair is taken whole or not at all; it never makes the record invalid.
bool read_key_pair(const toml::table& t, Config& c) {
  if (const toml::node* n = t.get("key_pair"))
    if (auto kp = key_pair_of(*n)) c.key_pair = std::move(*kp);
  return true;
}

// A pair the device can sign with, or the empty pair (none yet).
bool key_pair_well_formed(const toml::node& value) {
  std::optional<KeyPair> kp = key_pair_of(value);
  if (!kp) return false;
  const bool ok = (kp->secret_key.empty() && kp->public_key.empty()) || kp->consistent();
  sodium_memzero(kp->secret_key.data(), kp->secret_key.size());
  return ok;
}

void write_key_pair(toml_io::Writer& w, const Config& c) {
  w.byte_arrays("key_pair", {c.key_pair.secret_key, c.key_pair.public_key});
}

using ConfigField = toml_io::Field<Config>;
const ConfigField kConfigFields[] = {
    // `store` always clears the plain ID; only a rewrite of a file that still
    // carries an older plain ID (without enc_id) keeps it.
    {"id", &Config::id, toml_io::WriteRule::UnlessEmpty},
    {"enc_id", &Config::enc_id},
    {"password", &Config::password},
    {"salt", &Config::salt},
    {"key_pair", toml_io::OwnForm<Config>{read_key_pair, write_key_pair, key_pair_well_formed}},
    {"key_confirmed", &Config::key_confirmed},
    {"keys_confirmed", &Config::keys_confirmed},
};

}  // namespace

Result<Config> Config::read_toml(std::string_view text) {
  std::string error;
  if (auto rec = toml_io::record_from_toml<Config>(text, kConfigFields, &error)) return std::move(*rec);
  return Err(std::move(error));
}

std::optional<Config> Config::from_toml(std::string_view text) {
  return toml_io::record_from_toml<Config>(text, kConfigFields);
}

std::optional<std::string> Config::to_toml() const { return toml_io::record_to_toml<Config>(*this, kConfigFields); }

std::string Config::debug_string() const {
  std::string kc;
  for (auto& [h, v] : keys_confirmed) kc += (kc.empty() ? "" : ", ") + h + ": " + (v ? "true" : "false");
  return "Config { id: \"" + id + "\", enc_id: \"" + enc_id + "\", password: \"" +
         (password.empty() ? "" : "***") + "\", salt: \"" + (salt.empty() ? "" : "***") +
         "\", key_pair: (\"" + (key_pair.empty() ? "" : "***") + "\", \"" +
         (key_pair.public_key.empty() ? "" : "***") + "\"), key_confirmed: " +
         (key_confirmed ? "true" : "false") + ", keys_confirmed: {" + kc + "} }";
}

// ---- main-file lock ------------------------------------------------------------

namespace {

// Changes of the main file are serialised across threads and processes.
// Re-entrant, because sealing inside a store may need the key pair.
FileLockState& main_file_lock_state() {
  static FileLockState s;
  return s;
}

class MainFileLock : public ScopedFileLock {
 public:
  MainFileLock() : ScopedFileLock(main_file_lock_state(), Config::file_with_suffix("")) {}
};

void log_store_failure(const std::string& suffix, const std::string& text) {
  NV_ERROR(LOG_TARGET, "Failed to store {} config: {}", suffix, text);
}

// The pair read or generated in this process; empty when there is none yet.
KeyPair cached_key_pair() { return KEY_PAIR().get().value_or(KeyPair{}); }

}  // namespace

// ---- load and store ------------------------------------------------------------

namespace {

// The main file's record, its damage mended: the key pair, the permanent
// password and the ID outlive a damaged file as long as its undamaged lines
// or its last good copy hold them. The flag: it was mended and is to be
// written again whole (MendedRead::rewrite).
std::pair<Config, bool> load_main_file() {
  const fs::path path = Config::file_with_suffix("");
  MendedRead<Config> r = read_mended<Config>(path, kConfigFields);
  if (r.error) detail::log_load_failure(path, *r.error);
  std::pair<Config, bool> out{r.record ? std::move(*r.record) : Config{}, r.mended && r.rewrite};
  NV_TRACE(LOG_TARGET, "{}", out.first.debug_string());
  return out;
}

}  // namespace

Config Config::load() { return load_main_file().first; }

void Config::store(const Config& rec) {
  Config copy = rec;
  MainFileLock file_lock;
  std::optional<Config> disk;
  auto on_disk = [&]() -> const Config& {
    if (!disk) disk = Config::load();
    return *disk;
  };

  if (vexo_common::Status st = check_password_storage(copy); !st) {
    NV_ERROR(LOG_TARGET, "Clearing invalid permanent password storage before storing config: {}", st.error());
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty()) {
    bool hashed = false;
    if (copy.password.size() > 1 && copy.password.starts_with("01")) {
      auto u = ps::decrypt_str_v01_or_original(copy.password);
      hashed = u.unsealed && permanent_password::is_hash_text(u.text);
    }
    if (!hashed) {
      auto d = ps::decrypt_str_or_original(on_disk().password, "00");
      if (d.unsealed && d.text == copy.password) {
        copy.password = on_disk().password;  // keep the sealed text stable
      } else {
        auto sealed = ps::encrypt_str_or_original(copy.password);
        if (!sealed) return log_store_failure("", sealed.error());
        copy.password = std::move(*sealed);
      }
    }
  }

  auto d = ps::decrypt_str_or_original(copy.enc_id, "00");
  if (!(d.unsealed && d.text == copy.id)) {
    auto sealed = ps::encrypt_str_or_original(copy.id);
    if (!sealed) return log_store_failure("", sealed.error());
    copy.enc_id = std::move(*sealed);
  }
  copy.id.clear();

  // A record that has not seen the key pair yet never erases the stored one.
  if (copy.key_pair.empty()) {
    copy.key_pair = cached_key_pair();
    if (copy.key_pair.empty()) copy.key_pair = on_disk().key_pair;
  }

  if (auto err = store_path(file_with_suffix(""), copy)) log_store_failure("", err->text());
}

// ---- key pair ------------------------------------------------------------------

bool KeyPair::consistent() const {
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (sodium_init() < 0) return false;
  unsigned char derived[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_ed25519_sk_to_pk(derived, secret_key.data()) != 0) return false;
  // The seed half makes the public key; the secret key's own copy of it
  // must agree too.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret_key.data());
  const bool same = sodium_memcmp(derived, public_key.data(), sizeof derived) == 0 &&
                    sodium_memcmp(pk, public_key.data(), sizeof pk) == 0;
  sodium_memzero(sk, sizeof sk);
  return same;
}

Locked<std::optional<KeyPair>>& KEY_PAIR() {
  static Locked<std::optional<KeyPair>> c;
  return c;
}

KeyPair Config::get_key_pair() {
  if (auto cached = KEY_PAIR().get()) return *cached;
  // Generation happens under the main-file lock, and the pair is in the file
  // before anyone uses it, so concurrent processes end with one pair.
  MainFileLock file_lock;
  auto& kp = KEY_PAIR();
  std::lock_guard lk(kp.lock);
  if (kp.value) return *kp.value;
  Config c = Config::load();
  if (!c.key_pair.empty()) {
    kp.value = c.key_pair;
    return *kp.value;
  }
  NV_INFO(LOG_TARGET, "Generated new keypair for id: {}", c.id);
  if (sodium_init() < 0) std::abort();
  KeyPair fresh;
  fresh.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  fresh.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_keypair(fresh.public_key.data(), fresh.secret_key.data());
  // Rewrite the file as it is on disk plus the new pair (no sealing here: the
  // machine key may itself depend on this pair).
  c.key_pair = fresh;
  if (auto err = store_path(file_with_suffix(""), c)) log_store_failure("", err->text());
  sodium_memzero(c.key_pair.secret_key.data(), c.key_pair.secret_key.size());
  kp.value = std::move(fresh);
  return *kp.value;
}

// ---- device ID -----------------------------------------------------------------

std::uint32_t auto_id_from_mac(const std::uint8_t mac[6]) {
  return (static_cast<std::uint32_t>(mac[2] & 0x1F) << 24) | (static_cast<std::uint32_t>(mac[3]) << 16) |
         (static_cast<std::uint32_t>(mac[4]) << 8) | static_cast<std::uint32_t>(mac[5]);
}

std::optional<std::string> get_auto_id() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> id;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen < 6) continue;
    const std::uint8_t* mac = ll->sll_addr;
    bool zero = true;
    for (int i = 0; i < 6; ++i) zero = zero && mac[i] == 0;
    if (zero) continue;
    std::uint32_t n = auto_id_from_mac(mac);
    NV_INFO(LOG_TARGET, "Generated id {}", n);
    id = std::to_string(n);
    break;
  }
  freeifaddrs(list);
  return id;
}

std::optional<std::string> Config::gen_id() {
  if (get_buildin_option("allow-hostname-as-id") != "Y") return get_auto_id();
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    NV_WARN(LOG_TARGET, "Failed to get hostname, \"{}\", fallback to auto id", std::strerror(errno));
    return get_auto_id();
  }
  std::string name(buf);
  if (!ps::is_valid_utf8(name)) {
    NV_WARN(LOG_TARGET, "Failed to get hostname, \"{}\", fallback to auto id", "host name is not valid UTF-8");
    return get_auto_id();
  }
  for (char& c : name)
    if (c == ' ') c = '-';
  return name;
}

std::string random_string(std::size_t len, std::string_view alphabet) {
  if (sodium_init() < 0) std::abort();
  std::string out;
  out.reserve(len);
  for (std::size_t i = 0; i < len; ++i) {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    out.push_back(alphabet[v % alphabet.size()]);
  }
  return out;
}

// ---- CONFIG -------------------------------------------------------------------

namespace {

Config load_config_store() {
  Config c;
  bool mended = false;
  std::tie(c, mended) = load_main_file();
  if (vexo_common::Status st = Config::check_password_storage(c); !st)
    NV_ERROR(LOG_TARGET, "Failed to validate or decrypt permanent password storage: {}", st.error());
  // A mended file is written again at once, so that the next reader
  // (another process of the user) finds it whole.
  bool store = mended;
  auto d = ps::decrypt_str_or_original(c.enc_id, "00");
  if (d.unsealed) {
    c.id = d.text;
  } else if (c.enc_id.empty() && !c.id.empty() && !ps::decrypt_str_or_original(c.id, "00").unsealed) {
    store = true;  // move an older plain ID into enc_id
  } else {
    // A first start has no ID yet, and making one is part of it. An ID that
    // no longer unseals (the file came from another machine) is worth a
    // warning: the ID peers know this device by changes.
    if (c.enc_id.empty() && c.id.empty()) {
      NV_INFO(LOG_TARGET, "ID is invalid, generating new one");
    } else {
      NV_WARN(LOG_TARGET, "ID is invalid, generating new one");
    }
    for (int i = 0; i < 3; ++i) {
      if (auto id = Config::gen_id()) {
        c.id = *id;
        store = true;
        break;
      }
      NV_ERROR(LOG_TARGET, "Failed to generate new id");
    }
  }
  if (store) Config::store(c);
  return c;
}

}  // namespace

RwLocked<Config>& CONFIG() { return lazy_cell<Config>().get(load_config_store); }

namespace detail_reset {
void reset_option_maps();
}  // namespace detail_reset

void reset_for_tests() {
  lazy_cell<Config>().reset();
  lazy_cell<Config2>().reset();
  KEY_PAIR().set(std::nullopt);
  ps::reset_machine_uid_for_tests();
  ps::reset_temporary_password_for_tests();
  detail_reset::reset_option_maps();
  INVALID_CONFIG_LOG_THROTTLE().reset();
  CONFIG2_READ_LOG_THROTTLE().reset();
  INVALID_GRANTS_LOG_THROTTLE().reset();
  PEER_READ_LOG_THROTTLE().reset();
  set_throttle_clock_for_tests({});
}

// ---- identity accessors -------------------------------------------------------

std::string Config::get_id() {
  {
    auto& c = CONFIG();
    std::shared_lock lk(c.lock);
    if (!c.value.id.empty()) return c.value.id;
  }
  if (auto id = gen_id()) {
    set_id(*id);
    return *id;
  }
  return {};
}

void Config::set_id(const std::string& id) { write_field(CONFIG(), &Config::id, id, store); }

bool Config::get_key_confirmed() { return read_field(CONFIG(), &Config::key_confirmed); }

void Config::set_key_confirmed(bool v) {
  auto& c = CONFIG();
  std::unique_lock lk(c.lock);
  if (c.value.key_confirmed == v) return;
  c.value.key_confirmed = v;
  if (!v) c.value.keys_confirmed.clear();
  store(c.value);
}

bool Config::get_host_key_confirmed(const std::string& host) {
  auto& c = CONFIG();
  std::shared_lock lk(c.lock);
  auto it = c.value.keys_confirmed.find(host);
  return it != c.value.keys_confirmed.end() && it->second;
}

void Config::set_host_key_confirmed(const std::string& host, bool v) {
  if (get_host_key_confirmed(host) == v) return;
  auto& c = CONFIG();
  std::unique_lock lk(c.lock);
  c.value.keys_confirmed[host] = v;
  store(c.value);
}

Config Config::get() {
  Config copy;
  {
    auto& c = CONFIG();
    std::shared_lock lk(c.lock);
    copy = c.value;
  }
  // The pair generated in this process is in the file and the cache.
  if (copy.key_pair.empty()) copy.key_pair = cached_key_pair();
  return copy;
}

bool Config::set(const Config& cfg) {
  auto& c = CONFIG();
  std::unique_lock lk(c.lock);
  if (c.value == cfg) return false;
  c.value = cfg;
  store(c.value);
  return true;
}

// ---- permanent-password storage check -----------------------------------------------

vexo_common::Status Config::check_password_storage(Config& rec) {
  if (rec.password.size() <= 1) return Ok();
  if (rec.password.starts_with("00")) {
    auto d = ps::decrypt_str_or_original(rec.password, "00");
    if (d.unsealed) {
      rec.password = std::move(d.text);
      return Ok();
    }
    if (d.store_again) return Ok();
    return Err("Invalid permanent password encrypted hash storage");
  }
  auto d = ps::decrypt_str_v01_or_original(rec.password);
  if (!d.unsealed) return Ok();
  if (rec.salt.empty()) return Err("Permanent password hash storage requires a non-empty salt");
  if (permanent_password::is_hash_text(d.text)) return Ok();
  return Err("Invalid permanent password encrypted hash storage");
}

}  // namespace vexo_common::config
