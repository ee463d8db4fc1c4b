// Option layers and setters, proxy, unlock PIN, NAT type, serial and the
// rendezvous server choice.
#include <limits>

#include "vexo_common/config.h"
#include "vexo_common/config/option_store.h"
#include "vexo_common/config_lazy.h"
#include "vexo_common/log.h"

namespace vexo_common::config {

// ---- layered lookup ------------------------------------------------------------

std::optional<std::string> lookup_option_layers(const RwLocked<OptionMap>& fixed, const OptionMap& user,
                                                const RwLocked<OptionMap>& defaults, const std::string& key) {
  std::shared_lock fl(fixed.lock);
  if (auto it = fixed.value.find(key); it != fixed.value.end()) return it->second;
  if (auto it = user.find(key); it != user.end()) return it->second;
  std::shared_lock dl(defaults.lock);
  if (auto it = defaults.value.find(key); it != defaults.value.end()) return it->second;
  return std::nullopt;
}

bool option_differs_from_default(const RwLocked<OptionMap>& fixed, const std::string& key,
                                 const RwLocked<OptionMap>& defaults, const std::string& value) {
  {
    std::shared_lock fl(fixed.lock);
    if (fixed.value.count(key)) return false;
  }
  std::shared_lock dl(defaults.lock);
  auto it = defaults.value.find(key);
  return !(it != defaults.value.end() && it->second == value);
}

bool is_default_option_value(const std::string& key, const std::string& value) {
  auto& d = DEFAULT_OPTIONS();
  std::shared_lock lk(d.lock);
  auto it = d.value.find(key);
  return it != d.value.end() && it->second == value;
}

bool option2bool(std::string_view key, std::string_view value) {
  if (key.starts_with("enable-")) return value != "N";
  if (key.starts_with("allow-") || key == "force-always-relay" || key == "direct-server" ||
      key == "stop-service")
    return value == "Y";
  return value != "N";
}

bool is_disable_register_device() { return get_buildin_option("register-device") == "N"; }
bool is_disable_change_permanent_password() {
  return get_buildin_option("disable-change-permanent-password") == "Y";
}
bool is_disable_change_id() { return get_buildin_option("disable-change-id") == "Y"; }
bool is_disable_unlock_pin() { return get_buildin_option("disable-unlock-pin") == "Y"; }

// ---- general options --------------------------------------------------------------

std::string Config::get_option(const std::string& key) {
  auto& c = CONFIG2();
  std::shared_lock lk(c.lock);
  return lookup_option_layers(FIXED_OPTIONS(), c.value.options, DEFAULT_OPTIONS(), key).value_or("");
}

bool Config::get_bool_option(const std::string& key) { return option2bool(key, get_option(key)); }

OptionMap Config::get_options() {
  OptionMap out;
  {
    auto& d = DEFAULT_OPTIONS();
    std::shared_lock lk(d.lock);
    out = d.value;
  }
  {
    auto& c = CONFIG2();
    std::shared_lock lk(c.lock);
    for (auto& [k, v] : c.value.options) out[k] = v;
  }
  auto& f = FIXED_OPTIONS();
  std::shared_lock lk(f.lock);
  for (auto& [k, v] : f.value) out[k] = v;
  return out;
}

void Config::set_option(const std::string& key, const std::string& value) {
  bool keep = option_differs_from_default(FIXED_OPTIONS(), key, DEFAULT_OPTIONS(), value);
  auto& c = CONFIG2();
  std::unique_lock lk(c.lock);
  auto& opts = c.value.options;
  // Stored even when this process's copy already holds the value: another
  // process may have changed the file since the copy was read. The store
  // leaves a file that holds it already untouched.
  if (!keep || value.empty()) {
    opts.erase(key);
    c.value.store_option(key, std::nullopt);
  } else {
    opts[key] = value;
    c.value.store_option(key, value);
  }
}

namespace {

void drop_defaults(OptionMap& options) {
  for (auto it = options.begin(); it != options.end();) {
    if (!option_differs_from_default(FIXED_OPTIONS(), it->first, DEFAULT_OPTIONS(), it->second))
      it = options.erase(it);
    else
      ++it;
  }
}

}  // namespace

void Config::set_options(OptionMap options) {
  drop_defaults(options);
  auto& c = CONFIG2();
  std::unique_lock lk(c.lock);
  if (c.value.options == options) return;
  c.value.options = std::move(options);
  c.value.store();
}

void mirror_options(OptionMap options) {
  drop_defaults(options);
  auto& c = CONFIG2();
  std::unique_lock lk(c.lock);
  c.value.options = std::move(options);
}

// ---- proxy -----------------------------------------------------------------------

std::optional<Socks5Server> socks_from_options(const OptionMap& options) {
  auto url = options.find("proxy-url");
  if (url == options.end()) return std::nullopt;
  Socks5Server s;
  s.proxy = url->second;
  if (auto it = options.find("proxy-username"); it != options.end()) s.username = it->second;
  if (auto it = options.find("proxy-password"); it != options.end()) s.password = it->second;
  return s;
}

std::optional<Socks5Server> Config::get_socks() {
  // The locks in get_option's order (the configuration, then the fixed and
  // the default options): with a writer waiting on each, the other order
  // and get_option on another thread would wait for each other.
  auto& c = CONFIG2();
  std::shared_lock cl(c.lock);
  auto& f = FIXED_OPTIONS();
  std::shared_lock fl(f.lock);
  auto& d = DEFAULT_OPTIONS();
  std::shared_lock dl(d.lock);
  if (auto s = socks_from_options(f.value)) return s;
  if (c.value.socks) return c.value.socks;
  return socks_from_options(d.value);
}

bool Config::is_proxy_set() {
  {
    auto& f = FIXED_OPTIONS();
    std::shared_lock lk(f.lock);
    if (f.value.count("proxy-url")) return true;
  }
  {
    auto& c = CONFIG2();
    std::shared_lock lk(c.lock);
    if (c.value.socks) return true;
  }
  auto& d = DEFAULT_OPTIONS();
  std::shared_lock lk(d.lock);
  return d.value.count("proxy-url") > 0;
}

void Config::set_socks(const std::optional<Socks5Server>& socks) {
  {
    auto& f = FIXED_OPTIONS();
    std::shared_lock lk(f.lock);
    if (f.value.count("proxy-url")) return;
  }
  auto& c = CONFIG2();
  std::unique_lock lk(c.lock);
  if (c.value.socks) {
    if (socks == c.value.socks) return;
  } else {
    if (!socks) return;
    bool default_has_url = false;
    {
      auto& d = DEFAULT_OPTIONS();
      std::shared_lock dl(d.lock);
      default_has_url = d.value.count("proxy-url") > 0;
    }
    if (default_has_url && is_default_option_value("proxy-url", socks->proxy) &&
        is_default_option_value("proxy-username", socks->username) &&
        is_default_option_value("proxy-password", socks->password))
      return;
  }
  c.value.socks = socks;
  store_keeping_options(c.value);
}

// ---- unlock PIN, NAT type, serial ------------------------------------------------

namespace {
void store_config2(const Config2& c) { store_keeping_options(c); }
}  // namespace

std::string Config::get_unlock_pin() {
  if (is_disable_unlock_pin()) return {};
  return read_field(CONFIG2(), &Config2::unlock_pin);
}

void Config::set_unlock_pin(const std::string& pin) {
  if (is_disable_unlock_pin()) return;
  write_field(CONFIG2(), &Config2::unlock_pin, pin, store_config2);
}

std::int32_t Config::get_nat_type() { return read_field(CONFIG2(), &Config2::nat_type); }

void Config::set_nat_type(std::int32_t nat_type) {
  write_field(CONFIG2(), &Config2::nat_type, nat_type, store_config2);
}

std::int32_t Config::get_serial() {
  auto& c = CONFIG2();
  std::shared_lock lk(c.lock);
  return c.value.serial > 3 ? c.value.serial : 3;
}

// ---- rendezvous server ----------------------------------------------------------

std::vector<std::string> Config::get_rendezvous_servers() {
  if (auto s = FORCED_RENDEZVOUS_SERVER().get(); !s.empty()) return {s};
  if (auto s = get_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (auto s = BUILTIN_RENDEZVOUS_SERVER().get(); !s.empty()) return {s};
  std::int32_t serial;
  {
    auto& c = CONFIG2();
    std::shared_lock lk(c.lock);
    serial = c.value.serial;
  }
  if (serial > 3) {
    std::vector<std::string> out;
    std::string list = get_option("rendezvous-servers");
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (piece.find('.') != std::string::npos) out.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!out.empty()) return out;
  }
  std::vector<std::string> builtin;
  for (const char* s : RENDEZVOUS_SERVERS) builtin.emplace_back(s);
  return builtin;
}

std::string Config::get_rendezvous_server() {
  std::string s = FORCED_RENDEZVOUS_SERVER().get();
  if (s.empty()) s = get_option("custom-rendezvous-server");
  if (s.empty()) s = BUILTIN_RENDEZVOUS_SERVER().get();
  if (s.empty()) {
    auto& c = CONFIG2();
    std::shared_lock lk(c.lock);
    s = c.value.rendezvous_server;
  }
  if (s.empty()) {
    auto list = get_rendezvous_servers();
    if (!list.empty()) s = list.front();
  }
  if (s.find(':') == std::string::npos) s += ":" + std::to_string(RENDEZVOUS_PORT);
  return s;
}

void Config::reset_online() { SERVER_LATENCIES().set({}); }

void Config::update_latency(const std::string& server, std::int64_t latency) {
  auto& l = SERVER_LATENCIES();
  l.with([&](auto& latencies) { latencies[server] = latency; });
  std::optional<std::pair<std::string, std::int64_t>> best;
  l.with([&](const auto& latencies) {
    for (auto& [s, lat] : latencies) {
      if (lat <= 0) continue;
      if (!best || lat < best->second) best = {s, lat};
    }
  });
  if (!best) return;
  auto& c = CONFIG2();
  std::unique_lock lk(c.lock);
  if (c.value.rendezvous_server == best->first) return;
  NV_DEBUG(LOG_TARGET, "Update rendezvous_server in config to {}", best->first);
  {
    std::lock_guard ll(l.lock);
    std::string table;
    for (auto& [s, lat] : l.value) table += (table.empty() ? "" : ", ") + s + ": " + std::to_string(lat);
    NV_DEBUG(LOG_TARGET, "{{{}}}", table);
  }
  c.value.rendezvous_server = best->first;
  store_keeping_options(c.value);
}

}  // namespace vexo_common::config
