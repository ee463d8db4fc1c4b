#include "client/core/login_context.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"

namespace client {

namespace cfg = vexo_common::config;
namespace pp = vexo_common::password_proof;

bool PasswordSource::hashes_to(const Bytes& bytes, const std::string& salt) const {
  if (kind != Kind::SharedAb) return false;
  const pp::Hash32 stored = pp::salted_hash(shared_text, salt);
  return std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end());
}

const char* PasswordSource::name() const {
  switch (kind) {
    case Kind::PersonalAb: return "PersonalAb";
    case Kind::SharedAb: return "SharedAb";
    case Kind::Undefined: break;
  }
  return "Undefined";
}

LoginContext LoginContext::create(Init init) {
  LoginContext lc;
  lc.id = std::move(init.id);
  lc.conn_type = init.conn_type;
  lc.config = cfg::PeerConfig::load(lc.id);
  {
    std::uint64_t sid = 0;
    randombytes_buf(&sid, sizeof sid);
    lc.session_id = sid;
  }
  lc.other_server = std::move(init.other_server);
  if (lc.other_server && lc.other_server->key.empty()) {
    std::string key = lc.get_option("other-server-key");
    if (!key.empty()) lc.other_server->key = key;
  }
  lc.is_terminal_admin = lc.conn_type == ConnType::TERMINAL && init.is_terminal_admin;
  lc.switch_uuid = std::move(init.switch_uuid);
  lc.shared_password = std::move(init.shared_password);
  lc.remember = !lc.config.password.empty();
  if (init.login_method == "request-approval") {
    lc.request_approval = true;
  } else if (!init.login_method.empty()) {
    NV_WARN(LOG_TARGET, "Failed to initialize login method: {}", init.login_method);
  }
  lc.force_relay = init.force_relay || lc.get_option("force-always-relay") == "Y";
  lc.relay_or_proxy = lc.force_relay || cfg::Config::is_proxy_set();
  lc.tcp_only = lc.relay_or_proxy || cfg::Config::get_option("allow-websocket") == "Y";
  return lc;
}

std::string LoginContext::get_option(const std::string& name) const {
  auto it = config.options.find(name);
  return it == config.options.end() ? std::string() : it->second;
}

void LoginContext::set_option(const std::string& name, const std::string& value) {
  if (get_option(name) == value) return;
  cfg::PeerConfig fresh = cfg::PeerConfig::load(id);
  fresh.options[name] = value;
  fresh.store(id);
  config = std::move(fresh);
}

bool LoginContext::get_toggle_option(const std::string& name) const {
  const auto& c = config;
  if (name == "show-remote-cursor") return c.show_remote_cursor;
  if (name == "lock-after-session-end") return c.lock_after_session_end;
  if (name == "terminal-persistent") return c.terminal_persistent;
  if (name == "privacy-mode") return c.privacy_mode;
  if (name == "allow_swap_key") return c.allow_swap_key;
  if (name == "disable-audio") return c.disable_audio;
  if (name == "disable-clipboard") return c.disable_clipboard;
  if (name == "enable-file-copy-paste") return c.enable_file_copy_paste;
  if (name == "show-quality-monitor") return c.show_quality_monitor;
  if (name == "follow-remote-cursor") return c.follow_remote_cursor;
  if (name == "follow-remote-window") return c.follow_remote_window;
  if (name == "view-only") return c.view_only;
  if (name == "show-my-cursor") return c.show_my_cursor;
  return !get_option(name).empty();
}

jqb::Message LoginContext::set_custom_fps(std::int32_t fps, bool save) {
  if (save) {
    cfg::PeerConfig fresh = cfg::PeerConfig::load(id);
    fresh.options["custom-fps"] = std::to_string(fps);
    fresh.store(id);
    config = std::move(fresh);
  }
  custom_fps->set(static_cast<std::uint32_t>(fps));
  jqb::Message msg;
  msg.mutable_misc()->mutable_option()->set_custom_fps(fps);
  return msg;
}

std::optional<std::pair<std::int32_t, std::int32_t>> LoginContext::custom_resolution(std::int32_t display) const {
  auto it = config.custom_resolutions.find(std::to_string(display));
  if (it == config.custom_resolutions.end()) return std::nullopt;
  return std::make_pair(it->second.w, it->second.h);
}

void LoginContext::set_custom_resolution(std::int32_t display,
                                         std::optional<std::pair<std::int32_t, std::int32_t>> resolution) {
  cfg::PeerConfig fresh = cfg::PeerConfig::load(id);
  if (resolution)
    fresh.custom_resolutions[std::to_string(display)] = {resolution->first, resolution->second};
  else
    fresh.custom_resolutions.erase(std::to_string(display));
  fresh.store(id);
  config = std::move(fresh);
}

std::string LoginContext::get_remote_dir() const {
  auto j = nlohmann::json::parse(get_option("remote_dir"), nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find(config.info.username);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

jqb::Message LoginContext::supported_decodings_message() const {
  (void)cfg::LocalConfig::get_option("use-texture-render");
  scrap::codec::PeerCodecOptions peer{get_option("codec-preference"), get_option("i444")};
  jqb::Message msg;
  *msg.mutable_misc()->mutable_option()->mutable_supported_decoding() =
      scrap::codec::Decoder::supported_decodings(peer, mark_unsupported);
  return msg;
}

std::string LoginContext::switch_code() const {
  if (!switch_uuid || switch_uuid->empty()) return {};
  Bytes digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(switch_uuid->data()), switch_uuid->size());
  return vexo_common::password_security::base64_encode(digest);
}

void LoginContext::save_config(cfg::PeerConfig rec) {
  rec.store(id);
  config = std::move(rec);
}

std::string get_id(const SharedLoginContext& lc) {
  return lc->read([](const LoginContext& c) { return c.id; });
}
bool is_tcp_only(const SharedLoginContext& lc) {
  return lc->read([](const LoginContext& c) { return c.tcp_only; });
}
bool is_relay_or_proxy(const SharedLoginContext& lc) {
  return lc->read([](const LoginContext& c) { return c.relay_or_proxy; });
}
std::string switch_code(const SharedLoginContext& lc) {
  return lc->read([](const LoginContext& c) { return c.switch_code(); });
}
void set_direct(const SharedLoginContext& lc, Direct direct) {
  lc->write([direct](LoginContext& c) { c.direct = direct; });
}
void set_received(const SharedLoginContext& lc, bool received) {
  lc->write([received](LoginContext& c) { c.received = received; });
}

bool is_incoming_only() {
  auto& hard = cfg::HARD_OPTIONS();
  std::shared_lock lk(hard.lock);
  auto it = hard.value.find("conn-type");
  return it != hard.value.end() && it->second == "incoming";
}

bool keyboard_mode_supported(const std::string& mode, std::int64_t version, const std::string& platform) {
  if (mode == "legacy") return true;
  std::string lower = platform;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (mode == "map" && lower == "android") return false;
  return version >= vexo_common::version_to_number("1.2.0");
}

}  // namespace client
