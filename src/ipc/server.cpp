#include "ipc/server.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "ipc/blocking_worker.h"
#include "ipc/channel.h"
#include "ipc/ipc_auth.h"
#include "ipc/ipc_fs.h"
#include "platform/linux.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/option_table.h"
#include "vexo_common/config_toml.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace ipc {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
namespace pp = vexo_common::config::permanent_password;
using platform::linux::current_username;
using platform::linux::is_main_process;
using platform::linux::is_server_process;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;

namespace {

// How long the host server tries to reach an open connection manager with a
// change of language; none answers when none is open.
constexpr std::uint64_t kLanguageToCmTimeoutMs = 1000;

vexo_common::Locked<std::shared_ptr<HostServices>>& HOST_SERVICES() {
  static vexo_common::Locked<std::shared_ptr<HostServices>> services;
  return services;
}

vexo_common::Locked<std::shared_ptr<NetworkTests>>& NETWORK_TESTS() {
  static vexo_common::Locked<std::shared_ptr<NetworkTests>> tests;
  return tests;
}

// Work that blocks on files or locks runs on the blocking workers, never on
// the runtime's own threads; a job that failed answers with its text.
template <class T>
Task<Result<T>> on_blocking_worker(std::function<Result<T>()> fn) {
  auto out = co_await run_blocking(std::move(fn));
  if (!out) co_return out.err();
  co_return std::move(*out);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool allow_drm_capture() {
  const char* env = std::getenv("NORVALIS_DRM_CAPTURE");
  return (env && std::string_view(env) == "Y") || cfg::Config::get_option("allow-drm-capture") == "Y";
}

OptionsMap to_unordered(const cfg::OptionMap& m) { return OptionsMap(m.begin(), m.end()); }
cfg::OptionMap to_ordered(const OptionsMap& m) { return cfg::OptionMap(m.begin(), m.end()); }

std::string uuid_v4() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// A UUID in any of its usual text forms (hyphenated, simple, braced, URN),
// returned hyphenated in lower case.
std::optional<std::string> parse_uuid(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// ---- configuration records --------------------------------------------------------

std::optional<TomlValue> toml_to_ipc(const toml::node& n) {
  TomlValue v;
  if (auto* s = n.as_string()) {
    v.v = s->get();
  } else if (auto* i = n.as_integer()) {
    v.v = i->get();
  } else if (auto* f = n.as_floating_point()) {
    v.v = f->get();
  } else if (auto* b = n.as_boolean()) {
    v.v = b->get();
  } else if (n.is_date() || n.is_time() || n.is_date_time()) {
    std::ostringstream os;
    if (auto* d = n.as_date()) os << d->get();
    else if (auto* t = n.as_time()) os << t->get();
    else if (auto* dt = n.as_date_time()) os << dt->get();
    v.v = TomlDatetime{os.str()};
  } else if (auto* a = n.as_array()) {
    TomlValue::Array arr;
    for (const auto& e : *a) {
      auto x = toml_to_ipc(e);
      if (!x) return std::nullopt;
      arr.push_back(std::move(*x));
    }
    v.v = std::move(arr);
  } else if (auto* t = n.as_table()) {
    TomlValue::Table table;
    for (const auto& [k, e] : *t) {
      auto x = toml_to_ipc(e);
      if (!x) return std::nullopt;
      table.emplace(std::string(k.str()), std::move(*x));
    }
    v.v = std::move(table);
  } else {
    return std::nullopt;
  }
  return v;
}

// The TOML text of a value, as the configuration store keeps it.
std::optional<std::string> ipc_to_toml_text(const TomlValue& v) {
  std::string text;
  bool ok = true;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          text = cfg::toml_io::string_text(x);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          text = std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          std::ostringstream os;
          os << toml::value<double>(x);
          text = os.str();
        } else if constexpr (std::is_same_v<X, bool>) {
          text = x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, TomlDatetime>) {
          text = x.text;
        } else if constexpr (std::is_same_v<X, TomlValue::Array>) {
          text = "[";
          for (size_t i = 0; i < x.size() && ok; ++i) {
            auto e = ipc_to_toml_text(x[i]);
            if (!e) ok = false;
            else text += (i ? ", " : "") + *e;
          }
          text += "]";
        } else {
          text = "{";
          bool first = true;
          for (const auto& [k, e] : x) {
            auto t = ipc_to_toml_text(e);
            if (!t) { ok = false; break; }
            text += (first ? " " : ", ") + cfg::toml_io::key_text(k) + " = " + *t;
            first = false;
          }
          text += first ? "}" : " }";
        }
      },
      v.v);
  if (!ok) return std::nullopt;
  // Through the parser once, so that equal values give equal text.
  auto parsed = cfg::toml_io::parse("v = " + text);
  if (!parsed) return std::nullopt;
  const toml::node* n = parsed->get("v");
  if (!n) return std::nullopt;
  return cfg::toml_io::value_text(*n);
}

std::optional<cfg::TomlValue> ipc_to_store_toml(const TomlValue& v) {
  auto text = ipc_to_toml_text(v);
  if (!text) return std::nullopt;
  cfg::TomlValue out;
  out.toml = std::move(*text);
  if (auto* s = std::get_if<std::string>(&v.v)) {
    out.is_string = true;
    out.string_value = *s;
  }
  return out;
}

std::optional<TomlValue> store_toml_to_ipc(const cfg::TomlValue& v) {
  auto parsed = cfg::toml_io::parse("v = " + v.toml);
  if (!parsed) return std::nullopt;
  const toml::node* n = parsed->get("v");
  if (!n) return std::nullopt;
  return toml_to_ipc(*n);
}

}  // namespace

Socks5Server socks_to_ipc(const cfg::Socks5Server& s) { return Socks5Server{s.proxy, s.username, s.password}; }
cfg::Socks5Server socks_to_store(const Socks5Server& s) { return cfg::Socks5Server{s.proxy, s.username, s.password}; }

ConfigPair config_pair_from_store(const cfg::Config& c, const cfg::Config2& c2) {
  ConfigPair p;
  p.first.id = c.id;
  p.first.enc_id = c.enc_id;
  p.first.password = c.password;
  p.first.salt = c.salt;
  p.first.key_pair = {c.key_pair.secret_key, c.key_pair.public_key};
  p.first.key_confirmed = c.key_confirmed;
  p.first.keys_confirmed.insert(c.keys_confirmed.begin(), c.keys_confirmed.end());
  p.second.rendezvous_server = c2.rendezvous_server;
  p.second.nat_type = c2.nat_type;
  p.second.serial = c2.serial;
  p.second.unlock_pin = c2.unlock_pin;
  p.second.trusted_devices = c2.trusted_devices;
  if (c2.trusted_devices_v2) p.second.trusted_devices_v2 = store_toml_to_ipc(*c2.trusted_devices_v2);
  if (c2.socks) p.second.socks = socks_to_ipc(*c2.socks);
  p.second.options = to_unordered(c2.options);
  return p;
}

std::pair<cfg::Config, cfg::Config2> config_pair_to_store(const ConfigPair& pair) {
  std::pair<cfg::Config, cfg::Config2> out;
  cfg::Config& c = out.first;
  cfg::Config2& c2 = out.second;
  c.id = pair.first.id;
  c.enc_id = pair.first.enc_id;
  c.password = pair.first.password;
  c.salt = pair.first.salt;
  c.key_pair = {pair.first.key_pair.first, pair.first.key_pair.second};
  c.key_confirmed = pair.first.key_confirmed;
  c.keys_confirmed = std::map<std::string, bool>(pair.first.keys_confirmed.begin(), pair.first.keys_confirmed.end());
  c2.rendezvous_server = pair.second.rendezvous_server;
  c2.nat_type = pair.second.nat_type;
  c2.serial = pair.second.serial;
  c2.unlock_pin = pair.second.unlock_pin;
  c2.trusted_devices = pair.second.trusted_devices;
  if (pair.second.trusted_devices_v2) c2.trusted_devices_v2 = ipc_to_store_toml(*pair.second.trusted_devices_v2);
  if (pair.second.socks) c2.socks = socks_to_store(*pair.second.socks);
  c2.options = to_ordered(pair.second.options);
  return out;
}

void set_host_services(std::shared_ptr<HostServices> services) { HOST_SERVICES().set(std::move(services)); }

std::shared_ptr<HostServices> host_services() { return HOST_SERVICES().get(); }

void set_network_tests(std::shared_ptr<NetworkTests> tests) { NETWORK_TESTS().set(std::move(tests)); }

ServerOptionsSnapshot ServerOptionsSnapshot::capture() {
  ServerOptionsSnapshot s;
  s.stop_service = cfg::Config::get_option("stop-service");
  s.rendezvous_servers = cfg::Config::get_rendezvous_servers();
  s.audio_input = cfg::Config::get_option("audio-input");
  s.voice_call_input = cfg::Config::get_option("voice-call-input");
  s.allow_websocket = cfg::Config::get_option("allow-websocket");
  s.disable_udp = cfg::Config::get_option("disable-udp");
  s.allow_insecure_tls_fallback = cfg::Config::get_option("allow-insecure-tls-fallback");
  s.api_server = cfg::Config::get_option("api-server");
  return s;
}

bool websocket_disallowed() {
  if (cfg::Config::get_socks()) return false;
  return cfg::Config::get_option("allow-websocket") != "Y";
}

void apply_websocket_change(bool before) {
  if (websocket_disallowed() == before) return;
  if (const auto tests = NETWORK_TESTS().get()) {
    tests->start_nat_tests();
  } else {
    NV_DEBUG(LOG_TARGET, "no NAT tests in this process");
  }
}

std::int64_t online_state() {
  auto& l = cfg::SERVER_LATENCIES();
  std::lock_guard lk(l.lock);
  std::optional<std::int64_t> best;
  for (const auto& [server, latency] : l.value)
    if (!best || latency > *best) best = latency;
  return best.value_or(0);
}

Result<ConfigPair> load_store_config() {
  auto c2 = cfg::Config2::load(cfg::Config::file_with_suffix("2"));
  if (!c2) return c2.err();
  return config_pair_from_store(cfg::Config::get(), *c2);
}

// Storing the record alone would keep the file's own grant fields, and the
// host would get those back at its next start.
Status apply_store_config(const ConfigPair& pair) {
  auto [c, c2] = config_pair_to_store(pair);
  cfg::Config::set(c);
  cfg::Config2::set(c2);
  return cfg::Config2::set_trusted_devices(c2);
}


namespace {

Task<void> answer_on(IpcConnection& conn, const Data& reply) {
  auto st = co_await conn.send(reply);
  if (!st) NV_DEBUG(LOG_TARGET, "failed to answer {}: {} ({}:{})", reply.name(), st.error(), __FILE__, __LINE__);
}

std::optional<std::string> read_config(HostServices& services, ConfigItem item) {
  switch (item) {
    case ConfigItem::Id:
      return cfg::Config::get_id();
    case ConfigItem::Salt:
      return cfg::Config::get_salt();
    case ConfigItem::HideCm:
      // Only once the account server knows this device, or in a custom client.
      if (services.sysinfo_acknowledged() || cfg::is_custom_client()) return ps::hide_cm() ? "true" : "false";
      return std::nullopt;
    case ConfigItem::UnlockPin:
      return cfg::Config::get_unlock_pin();
    case ConfigItem::Fingerprint:
      if (!cfg::Config::get_key_confirmed()) return std::nullopt;
      return services.pk_to_fingerprint(cfg::Config::get_key_pair().public_key);
    case ConfigItem::VoiceCallInput:
      return services.get_voice_call_input_device();
    case ConfigItem::RendezvousServer:
      return cfg::Config::get_rendezvous_server() + "," + join(cfg::Config::get_rendezvous_servers(), ",");
    case ConfigItem::TemporaryPassword:
      return ps::temporary_password();
    case ConfigItem::RendezvousServers:
      return join(cfg::Config::get_rendezvous_servers(), ",");
    case ConfigItem::PermanentPasswordSet:
      return pp::has_permanent_password() ? "Y" : "N";
    case ConfigItem::PermanentPasswordIsPreset:
      return pp::is_permanent_password_preset() ? "Y" : "N";
    case ConfigItem::PermanentPasswordStorageAndSalt: {
      auto [storage, salt] = cfg::Config::get_permanent_password_storage();
      return storage + "\n" + salt;
    }
    case ConfigItem::DirectServerState: {
      const auto state = services.direct_server_state();
      if (!state) return std::nullopt;
      return direct_server_state_text(*state);
    }
    case ConfigItem::RendezvousUnreached:
      return services.rendezvous_unreached();
    case ConfigItem::PermanentPassword:  // never readable
      break;
  }
  return std::nullopt;
}

// Answers a sync request with both configuration records, as `load` reads
// them on a blocking worker.
Task<void> send_sync_config(IpcConnection& conn, std::function<Result<ConfigPair>()> load) {
  auto pair = co_await on_blocking_worker<ConfigPair>(std::move(load));
  const Data reply = pair ? Data(data::SyncConfig{Boxed<ConfigPair>(std::move(*pair))})
                          : Data(data::SecurityConfigError{pair.error()});
  co_await answer_on(conn, reply);
}

// Stores the configuration records a sync brought with `apply`, on a
// blocking worker, and answers.
Task<void> apply_sync_config(IpcConnection& conn, ConfigPair pair, std::function<Status(const ConfigPair&)> apply) {
  std::function<Result<bool>()> job = [apply = std::move(apply), pair = std::move(pair)]() -> Result<bool> {
    auto st = apply(pair);
    if (!st) return st.err();
    return true;
  };
  auto done = co_await on_blocking_worker<bool>(job);
  const Data reply = done ? Data(data::SyncConfig{}) : Data(data::SecurityConfigError{done.error()});
  co_await answer_on(conn, reply);
}

// Why `value` may not be stored for `key`: what the settings commands say
// of it. A key the program does not read is stored as it is (the windows
// keep settings of their own among the options).
std::optional<std::string> option_refusal(const std::string& key, const std::string& value) {
  const cfg::OptionSpec* spec = cfg::find_option_spec(key);
  return spec ? cfg::option_value_refusal(*spec, value) : std::nullopt;
}

// The same for a whole map: the first value it adds or changes that is
// refused. A value stored already is not asked about again, so one stored
// earlier by hand never holds up a window's other changes.
std::optional<std::string> options_refusal(const OptionsMap& map) {
  const cfg::OptionMap now = cfg::Config::get_options();
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) {
    const auto it = now.find(k);
    if (it == now.end() || it->second != v) keys.push_back(k);
  }
  // In key order, so that the same map is always refused for the same reason.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys)
    if (auto why = option_refusal(k, map.at(k))) return why;
  return std::nullopt;
}

// Answers one message of the main channel: one call operator per message
// the host server takes; every other message belongs to other channels and
// goes to the last one, which drops it.
//
// Replies are built in a named `Data` before they are sent: GCC 12 destroys
// braced aggregate temporaries (and lambdas with captures) created inside a
// co_await expression twice.
class MainChannelHandler {
 public:
  // Jobs on a blocking worker share `services`: a job may outlive the handler.
  MainChannelHandler(std::shared_ptr<HostServices> services, IpcConnection& conn)
      : services_(std::move(services)), conn_(conn) {}

  Task<void> operator()(data::SystemInfo&) {
    const std::string log_path = cfg::Config::log_path().string();
    const std::string config = cfg::Config::file_with_suffix("").string();
    const auto valid = [](const std::string& s) { return ps::is_valid_utf8(s) ? s : std::string(); };
    const Data reply = data::SystemInfo{"log_path: " + valid(log_path) + ", config: " + valid(config) +
                                        ", username: " + current_username()};
    co_await answer(reply);
  }

  Task<void> operator()(data::ClickTime&) {
    const Data reply = data::ClickTime{services_->last_click_time()};
    co_await answer(reply);
  }

  Task<void> operator()(data::MouseMoveTime&) {
    const Data reply = data::MouseMoveTime{services_->last_mouse_move_time()};
    co_await answer(reply);
  }

  Task<void> operator()(data::Close&) { co_await close_process(); }

  Task<void> operator()(data::OnlineStatus&) {
    const Data reply = data::OnlineStatus{std::pair(online_state(), cfg::Config::get_key_confirmed())};
    co_await answer(reply);
  }

  Task<void> operator()(data::Config& c) {
    if (c.name.starts_with(kOptionConfigPrefix)) {
      std::string key = c.name.substr(kOptionConfigPrefix.size());
      if (c.value && key == "lang") {
        co_await set_language(std::move(*c.value));
      } else if (c.value) {
        co_await apply_option(std::move(key), std::move(*c.value));
      } else {
        const Data reply = data::Config{c.name, cfg::Config::get_option(key)};
        co_await answer(reply);
      }
      co_return;
    }
    const std::optional<ConfigItem> item = config_item(c.name);
    if (!c.value) {
      const Data reply = data::Config{c.name, item ? read_config(*services_, *item) : std::nullopt};
      co_await answer(reply);
    } else if (item) {
      co_await write_config(*item, std::move(*c.value));
    }
  }

  Task<void> operator()(data::Options& o) {
    if (!o.value) {
      const Data reply = data::Options{to_unordered(cfg::Config::get_options())};
      co_await answer(reply);
    } else {
      co_await apply_options(std::move(*o.value));
    }
  }

  Task<void> operator()(data::NatType&) {
    const Data reply = data::NatType{cfg::Config::get_nat_type()};
    co_await answer(reply);
  }

  Task<void> operator()(data::ConfirmedKey& k) {
    if (k.value) co_return;
    std::optional<std::pair<Bytes, Bytes>> pair;
    if (cfg::Config::get_key_confirmed()) {
      auto kp = cfg::Config::get_key_pair();
      pair.emplace(kp.secret_key, kp.public_key);
    }
    const Data reply = data::ConfirmedKey{std::move(pair)};
    co_await answer(reply);
  }

  Task<void> operator()(data::Socks& s) {
    if (!s.value) {
      const Data reply = data::Socks{stored_socks()};
      co_await answer(reply);
      co_return;
    }
    const bool ws_before = websocket_disallowed();
    if (s.value->proxy.empty()) {
      cfg::Config::set_socks(std::nullopt);
    } else {
      cfg::Config::set_socks(socks_to_store(*s.value));
    }
    services_->restart_rendezvous_mediators();
    NV_INFO(LOG_TARGET, "socks updated");
    apply_websocket_change(ws_before);
  }

  Task<void> operator()(data::SyncConfig& sync) {
    if (!sync.value) {
      co_await send_config_pair();
    } else {
      co_await apply_config_pair(std::move(**sync.value));
    }
  }

  Task<void> operator()(data::TestRendezvousServer&) {
    services_->test_rendezvous_server();
    co_return;
  }

  Task<void> operator()(data::Deployed&) {
    services_->clear_not_deployed();
    services_->restart_rendezvous_mediators();
    co_return;
  }

  Task<void> operator()(data::SwitchSidesRequest& req) {
    const std::string code = uuid_v4();
    services_->record_switch_sides_code(req.value, code);
    services_->register_switch_grant(code);
    const Data reply = data::SwitchSidesRequest{code};
    co_await answer(reply);
  }

  Task<void> operator()(data::SwitchSidesUuid& su) {
    if (su.result) co_return;
    bool result = false;
    if (auto uuid = parse_uuid(su.uuid)) {
      result = services_->check_switch_sides_code(*uuid, su.action == SwitchUuidAction::Consume, su.peer_id);
    }
    data::SwitchSidesUuid filled = su;
    filled.result = result;
    const Data reply = filled;
    co_await answer(reply);
  }

  Task<void> operator()(data::VideoConnCount& v) {
    if (v.value) co_return;
    const Data reply = data::VideoConnCount{services_->video_conn_count()};
    co_await answer(reply);
  }

  Task<void> operator()(data::WaylandScreencastRestoreToken& w) {
    // An operation the host server does not know is not answered.
    const auto request = restore_token_request(w.value);
    if (request == RestoreTokenRequest::Get) {
      co_await send_restore_token(w.key);
    } else if (request == RestoreTokenRequest::Clear) {
      co_await clear_restore_token(w.key);
    }
  }

  Task<void> operator()(data::CheckHwcodec&) {
    services_->start_hwcodec_check();
    co_return;
  }

  Task<void> operator()(data::HwCodecConfig& h) {
    if (h.value) {
      services_->set_hwcodec_config(*h.value);
      co_return;
    }
    const Data reply = data::HwCodecConfig{services_->get_hwcodec_config_json()};
    co_await answer(reply);
  }

  Task<void> operator()(data::TrustedDeviceManagement& t) {
    auto services = services_;
    auto request = t.value;
    std::function<Result<TrustedDeviceResult>()> job = [services, request]() -> Result<TrustedDeviceResult> {
      return services->manage_trusted_devices(request);
    };
    auto result = co_await on_blocking_worker<TrustedDeviceResult>(job);
    TrustedDeviceReply outcome = result ? TrustedDeviceReply(std::in_place_type<TrustedDeviceResult>, *result)
                                        : TrustedDeviceReply(std::in_place_type<std::string>, result.error());
    const Data reply = data::TrustedDeviceResponse{std::move(outcome)};
    co_await answer(reply);
  }

  // Accepted and ignored: the host server keeps no install options.
  Task<void> operator()(data::InstallOption&) { co_return; }

  Task<void> operator()(data::TerminalSessionCount&) {
    const Data reply = data::TerminalSessionCount{services_->terminal_session_count()};
    co_await answer(reply);
  }

  Task<void> operator()(data::SocksWs& sw) {
    if (sw.value) co_return;
    const Data reply = data::SocksWs{Boxed<std::pair<std::optional<Socks5Server>, std::string>>(
        std::pair(stored_socks(), cfg::Config::get_option("allow-websocket")))};
    co_await answer(reply);
  }

  Task<void> operator()(data::ControlPermissionsRemoteModify&) {
    const Data reply = data::ControlPermissionsRemoteModify{services_->control_permissions_remote_modify()};
    co_await answer(reply);
  }

  // Every other message.
  template <class Other>
  Task<void> operator()(Other&) {
    co_return;
  }

 private:
  Task<void> answer(const Data& reply) { co_await answer_on(conn_, reply); }

  static std::optional<Socks5Server> stored_socks() {
    auto socks = cfg::Config::get_socks();
    return socks ? std::optional(socks_to_ipc(*socks)) : std::nullopt;
  }

  // -- configuration items

  Task<void> write_config(ConfigItem item, std::string value) {
    bool updated = true;
    switch (item) {
      case ConfigItem::Id:
        updated = write_id(value);
        break;
      case ConfigItem::TemporaryPassword:
        ps::update_temporary_password();
        break;
      case ConfigItem::PermanentPassword:
        updated = co_await write_permanent_password(std::move(value));
        break;
      case ConfigItem::Salt:
        updated = co_await write_salt(std::move(value));
        break;
      case ConfigItem::VoiceCallInput:
        services_->set_voice_call_input_device(value, true);
        break;
      case ConfigItem::UnlockPin:
        cfg::Config::set_unlock_pin(value);
        break;
      default:  // read-only items
        co_return;
    }
    if (updated) NV_INFO(LOG_TARGET, "{} updated", config_item_name(item));
  }

  static bool write_id(const std::string& value) {
    if (value.empty()) {
      NV_WARN(LOG_TARGET, "Ignoring empty id write over IPC");
      return false;
    }
    cfg::Config::set_key_confirmed(false);
    cfg::Config::set_id(value);
    return true;
  }

  // Stores the password unless changing it is disabled, and answers whether
  // it was stored ("Y") or not ("N").
  Task<bool> write_permanent_password(std::string value) {
    const std::string name(config_item_name(ConfigItem::PermanentPassword));
    if (cfg::is_disable_change_permanent_password()) {
      NV_WARN(LOG_TARGET, "Changing permanent password is disabled");
      const Data reply = data::Config{name, std::string("N")};
      co_await answer(reply);
      co_return false;
    }
    const bool would_change = services_->permanent_password_would_change(value);
    auto services = services_;
    std::function<Result<bool>()> job = [services, value, would_change]() -> Result<bool> {
      return services->set_permanent_password_with_grants(value, would_change);
    };
    auto stored = co_await on_blocking_worker<bool>(job);
    bool updated = false;
    if (!stored) {
      NV_ERROR(LOG_TARGET, "Password change rejected: {}", stored.error());
    } else {
      updated = *stored;
    }
    const Data reply = data::Config{name, std::string(updated ? "Y" : "N")};
    co_await answer(reply);
    co_return updated;
  }

  // Stores the salt; a refusal is answered with its reason.
  Task<bool> write_salt(std::string value) {
    const bool changed = value != cfg::Config::get_permanent_password_storage().second;
    auto services = services_;
    std::function<Result<bool>()> job = [services, value, changed]() -> Result<bool> {
      auto st = services->set_salt_with_grants(value, changed);
      if (!st) return st.err();
      return true;
    };
    auto done = co_await on_blocking_worker<bool>(job);
    if (done) co_return true;
    const Data reply = data::SecurityConfigError{done.error()};
    co_await answer(reply);
    co_return false;
  }

  // -- options and configuration sync

  Task<void> apply_options(OptionsMap map) {
    if (co_await refused(options_refusal(map))) co_return;
    std::optional<std::string> privacy_impl;
    if (auto it = map.find("privacy-mode-impl-key"); it != map.end()) privacy_impl = it->second;
    // Named, not a temporary of the co_await expression.
    std::function<OptionsMap()> next = [map = std::move(map)] { return map; };
    co_await store_options(std::move(privacy_impl), std::move(next));
  }

  // The language is the user's own setting, read by every window from the
  // local options: an administrator's "--option lang de" stores it there
  // and has an open connection manager show its texts in it at once.
  Task<void> set_language(std::string value) {
    cfg::LocalConfig::set_option("lang", value);
    const Data reply = data::Options{};
    co_await answer(reply);
    auto cm = co_await connect(kLanguageToCmTimeoutMs, "_cm");
    if (!cm) co_return;  // none open: the next one reads the setting
    const Data told = data::Language{value};
    if (auto st = co_await cm->send(told); !st)
      NV_DEBUG(LOG_TARGET, "the connection manager did not take the language: {}", st.error());
  }

  // One option changed on the options as they are when it is stored, so
  // that changes sent at the same time by others are all kept.
  Task<void> apply_option(std::string key, std::string value) {
    if (co_await refused(option_refusal(key, value))) co_return;
    std::optional<std::string> privacy_impl;
    if (key == "privacy-mode-impl-key") privacy_impl = value;
    std::function<OptionsMap()> next = [key = std::move(key), value = std::move(value)] {
      OptionsMap map = to_unordered(cfg::Config::get_options());
      if (value.empty()) {
        map.erase(key);
      } else {
        map[key] = value;
      }
      return map;
    };
    co_await store_options(std::move(privacy_impl), std::move(next));
  }

  // A value the settings commands refuse is refused here too, whoever sends
  // it: stored, it would be read as the option's default or not at all (a
  // port of 0, a switch of "yes"). The sender is told why; nothing is stored.
  Task<bool> refused(std::optional<std::string> why) {
    if (!why) co_return false;
    NV_WARN(LOG_TARGET, "Refused an options change over the local channel: {}", *why);
    const Data reply = data::SecurityConfigError{*why};
    co_await answer(reply);
    co_return true;
  }

  // Switches the privacy mode when asked, stores the map `next` makes under
  // the lock every options change of this process takes, and answers the
  // acceptance or the refusal.
  Task<void> store_options(std::optional<std::string> privacy_impl, std::function<OptionsMap()> next) {
    const auto snapshot = ServerOptionsSnapshot::capture();
    const bool ws_before = websocket_disallowed();
    if (privacy_impl) services_->switch_privacy_mode_impl(*privacy_impl);
    const bool drm_before = allow_drm_capture();
    auto services = services_;
    std::function<Result<std::optional<std::string>>()> job = [services,
                                                               next = std::move(next)]() -> Result<std::optional<std::string>> {
      static std::mutex options_change;
      std::lock_guard lk(options_change);
      return services->refresh_trusted_device_policy(next());
    };
    auto applied = co_await on_blocking_worker<std::optional<std::string>>(job);
    const std::optional<std::string> error = applied ? *applied : std::optional<std::string>(applied.error());
    const Data reply = error ? Data(data::SecurityConfigError{*error}) : Data(data::Options{});
    co_await answer(reply);
    if (is_server_process()) co_await services_->sync_allow_drm_capture_to_service(drm_before);
    apply_websocket_change(ws_before);
    services_->apply_server_options_change(snapshot);
  }

  Task<void> send_config_pair() {
    auto services = services_;
    std::function<Result<ConfigPair>()> load = [services] { return services->load_trusted_device_config(); };
    co_await send_sync_config(conn_, std::move(load));
  }

  Task<void> apply_config_pair(ConfigPair pair) {
    const auto snapshot = ServerOptionsSnapshot::capture();
    auto services = services_;
    std::function<Status(const ConfigPair&)> apply = [services](const ConfigPair& p) {
      return services->apply_synced_config(p);
    };
    co_await apply_sync_config(conn_, std::move(pair), std::move(apply));
    services_->apply_server_options_change(snapshot);
  }

  // -- screen-cast restore tokens

  Task<void> send_restore_token(const std::string& key) {
    std::string value = services_->get_local_option(key);
    if (value.empty() && services_->has_screencast_session()) value = "fake token";
    const Data reply = data::WaylandScreencastRestoreToken{key, value};
    co_await answer(reply);
  }

  Task<void> clear_restore_token(const std::string& key) {
    cfg::LocalConfig::set_option(key, "");
    auto services = services_;
    std::function<Result<bool>()> job = [services]() -> Result<bool> {
      services->clear_screencast_restore_token();
      return true;
    };
    auto done = co_await on_blocking_worker<bool>(job);
    if (!done) NV_DEBUG(LOG_TARGET, "clearing the screen-cast restore token failed: {}", done.error());
    const Data reply = data::WaylandScreencastRestoreToken{key, ""};
    co_await answer(reply);
  }

  // -- Close

  // Ends this process (status 255); the main process first starts this
  // program again without a server. Its GTK loop ends with the process.
  Task<void> close_process() {
    NV_INFO(LOG_TARGET, "Receive close message");
    services_->fix_key_down_timeout_at_exit();
    if (is_server_process()) {
      services_->turn_off_privacy();
    } else if (is_main_process()) {
      ::unlink(cfg::Config::ipc_path("").c_str());
      co_await vexo_common::async_util::sleep_ms(600);
      services_->run_me({"--no-server"});
      co_await vexo_common::async_util::sleep_ms(300);
    }
    std::fflush(nullptr);
    ::_exit(255);
  }

  std::shared_ptr<HostServices> services_;
  IpcConnection& conn_;
};

// Configuration sync in a process without a host server: the root service's
// "_service" channel, on which nothing else arrives.
Task<void> handle_store_sync(data::SyncConfig& sync, IpcConnection& conn) {
  if (!sync.value) {
    std::function<Result<ConfigPair>()> load = load_store_config;
    co_await send_sync_config(conn, std::move(load));
  } else {
    std::function<Status(const ConfigPair&)> apply = apply_store_config;
    co_await apply_sync_config(conn, std::move(**sync.value), std::move(apply));
  }
}

}  // namespace

Task<void> handle_connection(Data msg, IpcConnection& conn) {
  const auto services = host_services();
  if (!services) {
    if (auto* sync = std::get_if<data::SyncConfig>(&msg)) {
      co_await handle_store_sync(*sync, conn);
    } else {
      NV_DEBUG(LOG_TARGET, "{} dropped: no host server in this process", msg.name());
    }
    co_return;
  }
  MainChannelHandler handler(services, conn);
  co_await std::visit(handler, static_cast<DataVariant&>(msg));
}

// ---- the accept loop ----------------------------------------------------------------

Task<Status> start(std::string postfix) {
  auto listener = co_await new_listener(postfix);
  if (!listener) co_return listener.err();
  co_return co_await serve(std::move(*listener));
}

namespace {

// A connection of a protected channel that its credentials did not refuse:
// served once the full peer check, run off the accept loop, admits it.
// `checks` is held for `slot`, which it gave.
Task<void> admit_and_serve([[maybe_unused]] std::shared_ptr<PeerCheckSlots> checks, PeerCheckSlots::Slot slot, IpcConnection conn,
                           std::string postfix) {
  const int fd = conn.native_handle();
  // Named before they are awaited on: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  std::string name = "ipc-peer-check";
  std::function<bool()> check = [fd, postfix] { return check_protected_peer(fd, postfix); };
  const bool admitted = co_await check_in_background(std::move(name), std::move(check));
  { PeerCheckSlots::Slot done = std::move(slot); }
  if (admitted) co_await serve_connection(std::move(conn), std::move(postfix));
}

}  // namespace

Task<Status> serve(Listener listener) {
  const std::string postfix = listener.postfix();
  const bool guarded = is_service_scoped(postfix);
  auto ex = co_await asio::this_coro::executor;
  RecentActiveUid active(active_user_uid);
  auto checks = std::make_shared<PeerCheckSlots>(kPeerChecksPerUid, kPeerChecksInAll);
  for (;;) {
    auto conn = co_await listener.accept();
    if (!conn) {
      if (listener.ended()) break;
      NV_ERROR(LOG_TARGET, "Couldn't get client: {}", conn.error());
      continue;
    }
    if (!guarded) {
      asio::co_spawn(ex, serve_connection(std::move(*conn), postfix), asio::detached);
      continue;
    }
    // A refused connection closes here, unread.
    const PeerCred cred = peer_cred(conn->native_handle());
    if (refuse_protected_peer_at_once(cred, active.now(), postfix)) continue;
    auto slot = checks->take(*cred.uid);
    if (!slot) {
      NV_DEBUG(LOG_TARGET, "too many peer checks in flight on ipc{}; dropping this connection", postfix);
      continue;
    }
    asio::co_spawn(ex, admit_and_serve(checks, std::move(*slot), std::move(*conn), postfix), asio::detached);
  }
  co_return Status{};
}

Task<void> serve_connection(IpcConnection conn, std::string postfix) {
  const bool service = postfix == kServicePostfix;
  for (;;) {
    auto next = co_await conn.next();
    if (!next) {
      NV_TRACE(LOG_TARGET, "ipc '{}' connection closed: {}", postfix, next.error());
      co_return;
    }
    if (!*next) {
      if (service) co_return;
      continue;
    }
    Data msg = std::move(**next);
    if (service && !std::holds_alternative<data::SyncConfig>(msg)) {
      const auto uid = peer_uid(conn.native_handle());
      NV_WARN(LOG_TARGET,
              "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
              "peer_uid={}",
              postfix, msg.index(), uid ? "Some(" + std::to_string(*uid) + ")" : std::string("None"));
      co_return;
    }
    co_await handle_connection(std::move(msg), conn);
  }
}

}  // namespace ipc
