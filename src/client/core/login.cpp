#include "client/core/login.h"

#include <glib.h>
#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/protos/log_text.h"
#include "base/stream_messages.h"
#include "client/core/address.h"
#include "client/core/client_context.h"
#include "ipc/client_requests.h"
#include "client/core/login_trusted.h"
#include "common/server_address.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/account_caches.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"

namespace client {

namespace cfg = vexo_common::config;
namespace pp = vexo_common::password_proof;
namespace ps = vexo_common::password_security;
namespace td = trusted_devices;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string_view as_view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string current_username() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  return {};
}

// The local option "user_info" as a JSON object (null when it is none).
nlohmann::json user_info() {
  auto j = nlohmann::json::parse(cfg::LocalConfig::get_option("user_info"), nullptr, false);
  return j.is_object() ? j : nlohmann::json();
}

std::string text_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A failed send inside the login steps: logged at debug level with the site.
void log_send_failure(const Status& st, int line) {
  if (!st) NV_DEBUG(LOG_TARGET, "{}, libnorvalis::client:{}:{}:1", st.error(), __FILE__, line);
}

jqb::OptionMessage session_options(const LoginContext& lc) {
  using BO = jqb::OptionMessage;
  jqb::OptionMessage o;
  const auto& c = lc.config;
  if (c.image_quality == "low") {
    o.set_image_quality(jqb::Low);
  } else if (c.image_quality == "best") {
    o.set_image_quality(jqb::Best);
  } else if (c.image_quality == "custom") {
    cfg::PeerConfig fresh = cfg::PeerConfig::load(lc.id);
    const bool allow_more =
        !cfg::or_builtin_rendezvous_server(cfg::Config::get_option("custom-rendezvous-server")).empty() ||
        lc.direct == Direct::Yes;
    std::int32_t q = 50;
    if (!fresh.custom_image_quality.empty()) {
      std::int32_t first = fresh.custom_image_quality.front();
      if (allow_more || first < 101) q = first;
    }
    o.set_custom_image_quality(static_cast<std::int32_t>(static_cast<std::uint32_t>(q) << 8));
    auto it = c.options.find("custom-fps");
    if (it != c.options.end()) {
      std::int32_t fps = 30;
      try {
        std::size_t used = 0;
        long v = std::stol(it->second, &used, 10);
        fps = (used == it->second.size() && v >= INT32_MIN && v <= INT32_MAX) ? static_cast<std::int32_t>(v) : 30;
      } catch (...) {
        fps = 30;
      }
      if (!allow_more && fps >= 31) fps = 30;
      o.set_custom_fps(fps);
      lc.custom_fps->set(static_cast<std::uint32_t>(fps));
    }
  }
  const bool view_only = lc.get_toggle_option("view-only");
  if (view_only) {
    o.set_disable_keyboard(BO::Yes);
    o.set_show_remote_cursor(BO::Yes);
    if (lc.get_toggle_option("show-my-cursor")) o.set_show_my_cursor(BO::Yes);
    o.set_disable_clipboard(BO::Yes);
  } else if (lc.get_toggle_option("show-remote-cursor")) {
    o.set_show_remote_cursor(BO::Yes);
  }
  if (lc.get_toggle_option("follow-remote-cursor")) o.set_follow_remote_cursor(BO::Yes);
  if (lc.get_toggle_option("follow-remote-window")) o.set_follow_remote_window(BO::Yes);
  if (!view_only && lc.get_toggle_option("lock-after-session-end")) o.set_lock_after_session_end(BO::Yes);
  if (lc.get_toggle_option("disable-audio")) o.set_disable_audio(BO::Yes);
  if (!view_only) {
    if (lc.get_toggle_option("enable-file-copy-paste")) o.set_enable_file_transfer(BO::Yes);
    if (lc.get_toggle_option("disable-clipboard")) o.set_disable_clipboard(BO::Yes);
  }
  *o.mutable_supported_decoding() = lc.supported_decodings_message().misc().option().supported_decoding();
  return o;
}

}  // namespace

Bytes stored_hash(std::string_view password, std::string_view salt) {
  const auto h = pp::salted_hash(password, salt);
  return Bytes(h.begin(), h.end());
}

Bytes challenge_answer(const Bytes& stored, std::string_view challenge) {
  const auto h = pp::proof(as_view(stored), challenge);
  return Bytes(h.begin(), h.end());
}


// ---- display name --------------------------------------------------------------------

std::string capitalize_words(std::string_view text) {
  std::string out;
  const gchar* p = text.data();
  const gchar* end = text.data() + text.size();
  bool at_word_start = true;
  bool pending_space = false;
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    const gchar* next = (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) ? p + 1 : g_utf8_next_char(p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) c = 0xFFFD;
    if (g_unichar_isspace(c)) {
      at_word_start = true;
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      if (at_word_start) c = g_unichar_toupper(c);
      at_word_start = false;
      char buf[8];
      int n = g_unichar_to_utf8(c, buf);
      out.append(buf, static_cast<std::size_t>(n));
    }
    p = next;
  }
  return out;
}

std::string login_display_name() {
  std::string name = cfg::get_buildin_option("display-name");
  if (name.empty()) {
    auto info = user_info();
    name = text_member(info, "display_name");
    if (name.empty()) name = text_member(info, "name");
  }
  if (name.empty()) name = current_username();
  return capitalize_words(name);
}

// ---- login request -------------------------------------------------------------------

jqb::Message LoginContext::build_login_request(const std::string& os_username, const std::string& os_password,
                                               const Bytes& password_answer) const {
  jqb::Message msg;
  auto* lr = msg.mutable_login_request();
  lr->set_username(target_id());
  if (!request_approval) lr->set_password(as_text(password_answer));
  std::string my_id = cfg::Config::get_id();
  if (other_server) my_id += "@" + cfg::Config::get_rendezvous_server();
  lr->set_my_id(my_id);
  lr->set_my_name(login_display_name());
  lr->set_my_platform("Linux");
  std::string avatar = cfg::get_buildin_option("avatar");
  if (avatar.empty()) avatar = text_member(user_info(), "avatar");
  // A path on the account server goes out as a full URL: the host cannot
  // know which server the reference is relative to.
  lr->set_avatar(common::resolve_avatar_url(avatar, cfg::Config::get_option("api-server"),
                                            cfg::Config::get_option("custom-rendezvous-server")));
  if (get_option("trust-this-device") == "Y") {
    Bytes uid = ps::get_machine_uid();
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), uid.data(), uid.size());
    lr->set_hwid(as_text(digest));
  }
  switch (conn_type) {
    case ConnType::FILE_TRANSFER: {
      auto* ft = lr->mutable_file_transfer();
      ft->set_dir(get_remote_dir());
      ft->set_show_hidden(!get_option("remote_show_hidden").empty());
      break;
    }
    case ConnType::PORT_FORWARD:
    case ConnType::RDP: {
      auto* pf = lr->mutable_port_forward();
      pf->set_host(port_forward_host);
      pf->set_port(port_forward_port);
      pf->set_multiplex(port_forward_multiplex);
      break;
    }
    case ConnType::VIEW_CAMERA:
      lr->mutable_view_camera();
      break;
    case ConnType::TERMINAL:
      lr->mutable_terminal()->set_service_id(
          get_option(is_terminal_admin ? "terminal-admin-service-id" : "terminal-service-id"));
      break;
    default:
      break;
  }
  if (conn_type == ConnType::DEFAULT_CONN || conn_type == ConnType::VIEW_CAMERA) {
    *lr->mutable_option() = session_options(*this);
  } else if (conn_type == ConnType::TERMINAL && get_toggle_option("terminal-persistent")) {
    lr->mutable_option()->set_terminal_persistent(jqb::OptionMessage::Yes);
  }
  lr->set_video_ack_required(false);
  lr->set_session_id(session_id);
  lr->set_version(LOGIN_VERSION);
  if (conn_type == ConnType::TERMINAL) {
    lr->mutable_os_login()->set_username(os_username);
    lr->mutable_os_login()->set_password(os_password);
  }
  return msg;
}

// ---- peer information ----------------------------------------------------------------

void LoginContext::handle_peer_info(const jqb::PeerInfo& info, LoginServices* services) {
  if (!info.version().empty()) version = vexo_common::version_to_number(info.version());
  if (info.has_features())
    features = info.features();
  else
    features.reset();
  cfg::PeerConfig fresh = cfg::PeerConfig::load(id);
  fresh.info = {info.username(), info.hostname(), info.platform()};

  const std::string salt = hash.salt();
  const Bytes& p = password;
  Bytes& saved = fresh.password;
  const bool from_personal_ab =
      password_source.kind == PasswordSource::Kind::PersonalAb && password_source.personal_hash == p;
  if (remember && !request_approval) {
    if (!p.empty() && p != saved && !password_source.hashes_to(p, salt)) {
      saved = p;
      NV_DEBUG(LOG_TARGET, "remember password of {}", id);
    }
  } else if (!remember && !request_approval) {
    if (!p.empty() && from_personal_ab) {
      saved = p;
      NV_DEBUG(LOG_TARGET, "save ab password of {} to recent", id);
    } else if (!saved.empty()) {
      saved.clear();
      NV_DEBUG(LOG_TARGET, "remove password of {}", id);
    }
  }
  if (other_server && other_server->server != "public") fresh.options["other-server-key"] = other_server->key;
  if (force_relay) fresh.options["force-always-relay"] = "Y";

  if (!request_approval && !saved.empty() && !password_source.hashes_to(p, salt) && !from_personal_ab) {
    nlohmann::json j = {{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", id}, {"hash", ps::base64_encode(saved)}};
    if (services) services->push_global_event("main", j.dump());
  }

  if (!fresh.keyboard_mode.empty()) {
    // Any text that names no mode reads as legacy, which every peer takes.
    std::string mode = fresh.keyboard_mode;
    if (mode != "map" && mode != "translate" && mode != "auto") mode = "legacy";
    if (!keyboard_mode_supported(mode, version, info.platform())) fresh.keyboard_mode = "legacy";
  } else {
    fresh.keyboard_mode = keyboard_mode_supported("map", version, info.platform()) ? "map" : "legacy";
  }
  fresh.store(id);
  config = std::move(fresh);

  supported_encoding = info.has_encoding() ? info.encoding() : jqb::SupportedEncoding();
  NV_INFO(LOG_TARGET, "peer info supported_encoding:{}", base::protos::dbg(supported_encoding));
}

// ---- challenge -------------------------------------------------------------------------

Result<std::optional<td::TrustedHostIdentity>> trusted_host_identity(const LoginContext& lc, bool secure,
                                                                     const std::optional<Bytes>& peer_key) {
  std::optional<std::string> own_server;
  if (lc.other_server && !lc.other_server->server.empty()) own_server = lc.other_server->server;
  const bool direct = is_ip_or_domain_port(lc.id);
  return td::host_identity(lc.id, direct, own_server, direct ? std::vector<std::string>{} : cfg::Config::get_rendezvous_servers(),
                           secure, peer_key);
}

void mark_trust_answer(TrustedDeviceAttempt& attempt, jqb::Auth2FA& answer) {
  attempt.trust_requested = attempt.host_identity && attempt.host_allows_trust && answer.trust_this_device();
  attempt.hwid_sent = false;
  answer.set_trust_this_device(attempt.trust_requested);
}

Task<Status> load_trusted_device_credential(SharedLoginContext lc, std::string os_username, std::string os_password,
                                            Bytes answer, TrustedDeviceAttempt* attempt, Stream& stream,
                                            cfg::LogThrottle& unavailable_log) {
  jqb::Message msg;
  {
    std::shared_lock lk(lc->lock);
    msg = lc->value.build_login_request(os_username, os_password, answer);
  }
  auto* lr = msg.mutable_login_request();
  if (attempt) {
    attempt->host_allows_trust = attempt->trust_requested = attempt->hwid_sent = false;
    if (attempt->host_identity) {
      lr->set_trusted_device_v2_supported(true);
      attempt->hwid_sent = !lr->hwid().empty();
      if (!lr->password().empty()) {
        lr->clear_trusted_device_v2_token();
        // The record is read under the peer records' lock, which a store on
        // another thread may hold: off the io loop's thread.
        std::function<Result<std::optional<Bytes>>()> load = [identity = *attempt->host_identity] {
          return load_saved_trusted_credential(identity);
        };
        auto job = vexo_common::in_background("trusted-load", std::move(load));
        auto loaded = co_await job.get();
        Result<std::optional<Bytes>> cred =
            loaded ? std::move(*loaded) : Result<std::optional<Bytes>>(Err("the credential lookup ended abnormally"));
        if (cred) {
          if (*cred) lr->set_trusted_device_v2_token(as_text(**cred));
        } else {
          attempt->host_identity.reset();
          attempt->hwid_sent = false;
          lr->set_trusted_device_v2_supported(false);
          auto [emit, n] = unavailable_log.tick();
          if (emit)
            NV_WARN(td::CLIENT_LOG_TARGET, "{}",
                    cfg::with_repeat_count(
                        "Trusted-device credential unavailable; using normal authentication for this connection: " +
                            cred.error(),
                        n));
        }
      }
    }
  }
  co_return co_await vexo_common::stream::send(stream, msg);
}

namespace {

// A pending switch of sides that this machine's host server confirms is
// answered without a password; true when it was.
Task<bool> answer_switch_sides(const SharedLoginContext& lc, const std::string& peer_id,
                               const std::string& switch_uuid, Stream& stream) {
  auto uuid = parse_uuid(switch_uuid);
  if (!uuid) co_return false;
  if (!co_await ipc::verify_switch_sides_uuid(peer_id, uuid_text(*uuid), ipc::SwitchUuidAction::Consume)) {
    NV_WARN(LOG_TARGET, "Ignored untrusted switch_uuid");
    co_return false;
  }
  jqb::Message msg;
  lc->write([&](LoginContext& c) {
    c.switch_sides_verified = true;
    *msg.mutable_switch_sides_response()->mutable_lr() = c.build_login_request("", "", {}).login_request();
    c.password_source = PasswordSource::undefined();
  });
  msg.mutable_switch_sides_response()->set_uuid(std::string(uuid->begin(), uuid->end()));
  log_send_failure(co_await vexo_common::stream::send(stream, msg), __LINE__);
  co_return true;
}

// The stored hash to answer with, first hit wins: the context's, the launch
// password, a shared password, the peer's record, the build-wide password.
// Notes its source in the context; empty when nothing is known.
Bytes choose_password(const SharedLoginContext& lc, const std::string& launch_password, const std::string& salt) {
  Bytes password = lc->write([&](LoginContext& c) {
    Bytes chosen = c.password;
    if (chosen.empty() && !launch_password.empty()) {
      chosen = stored_hash(launch_password, salt);
      c.password_source = PasswordSource::undefined();
    }
    std::optional<std::string> shared = std::move(c.shared_password);
    c.shared_password.reset();
    if (shared && !shared->empty()) {
      chosen = stored_hash(*shared, salt);
      c.password_source = PasswordSource::shared_ab(*shared);
    }
    if (chosen.empty()) {
      chosen = c.config.password;
      if (!chosen.empty()) c.password_source = PasswordSource::undefined();
    }
    return chosen;
  });
  // Next the hash saved for this peer in the personal address book, from the
  // cache written under the account that is signed in now.
  if (password.empty()) {
    const std::string id = lc->read([](const LoginContext& c) { return c.id; });
    password = cfg::personal_ab_hash(cfg::LocalConfig::get_option("access_token"), id);
    if (!password.empty())
      lc->write([&](LoginContext& c) { c.password_source = PasswordSource::personal_ab(password); });
  }
  if (password.empty()) {
    // A build-wide password tried against every peer: only when the build
    // sets one (it is unset by default), and never logged.
    const std::string builtin = cfg::get_buildin_option("default-connect-password");
    if (!builtin.empty()) {
      password = stored_hash(builtin, salt);
      lc->write([&](LoginContext& c) { c.password_source = PasswordSource::shared_ab(builtin); });
    }
  }
  return password;
}

}  // namespace

Task<void> handle_login_challenge(SharedLoginContext lc, std::string launch_password, jqb::Hash hash, Session session,
                                  TrustedDeviceAttempt* attempt, Stream& stream) {
  // 1, 2. Keep the challenge; a switch of sides needs no password.
  std::optional<std::string> switch_uuid;
  std::string peer_id;
  lc->write([&](LoginContext& c) {
    c.hash = hash;
    switch_uuid = std::move(c.switch_uuid);
    c.switch_uuid.reset();
    peer_id = c.id;
  });
  if (switch_uuid && co_await answer_switch_sides(lc, peer_id, *switch_uuid, stream)) co_return;
  // 3. A machine restricted to incoming connections does not log in anywhere.
  if (is_incoming_only()) {
    session.msgbox("error", "Connection Error", "Incoming only mode", "");
    jqb::Message msg;
    msg.mutable_misc()->set_close_reason("Connection not allowed in incoming-only mode");
    log_send_failure(co_await vexo_common::stream::send(stream, msg), __LINE__);
    co_return;
  }
  // 4-8. Where the password comes from.
  const Bytes password = choose_password(lc, launch_password, hash.salt());
  bool request_approval = false;
  bool terminal_admin = false;
  lc->write([&](LoginContext& c) {
    c.password = password;
    request_approval = c.request_approval;
    terminal_admin = c.is_terminal_admin && c.conn_type == ConnType::TERMINAL;
  });
  // 10. A terminal administrator login waits for the OS credentials.
  if (terminal_admin) {
    const char* type = request_approval       ? "terminal-admin-login-request-approval"
                       : password.empty()     ? "terminal-admin-login-password"
                                              : "terminal-admin-login";
    session.msgbox(type, "", "", "");
    lc->write([&](LoginContext& c) { c.hash = hash; });
    co_return;
  }
  // 11. The answer, or a prompt; the login goes out in both cases.
  Bytes answer;
  if (!password.empty()) answer = challenge_answer(password, hash.challenge());
  if (request_approval)
    session.msgbox("wait-remote-accept-nook", "Prompt",
                   "Please wait for the remote side to accept your session request...", "");
  else if (password.empty())
    session.msgbox("input-password", "Password Required", "", "");
  // 12.
  auto st = co_await load_trusted_device_credential(lc, "", "", std::move(answer), attempt, stream,
                                                    session.client().trusted_credential_unavailable_log);
  if (!st) session.msgbox("error", "Error", st.error(), "");
}

Task<void> login_with_password(Session session, std::string os_username, std::string os_password,
                               std::string password, bool remember, TrustedDeviceAttempt* attempt, Stream& stream) {
  const auto& lc = session.login_context();
  Bytes use;
  jqb::Hash hash;
  {
    std::unique_lock lk(lc->lock);
    auto& c = lc->value;
    hash = c.hash;
    if (!password.empty()) {
      c.password_source = PasswordSource::undefined();
      use = stored_hash(password, hash.salt());
      c.remember = remember;
    } else if (!c.password.empty()) {
      use = c.password;
    } else if (!c.config.password.empty()) {
      use = c.config.password;
      c.password_source = PasswordSource::undefined();
    }
    c.password = use;
  }
  Bytes answer = challenge_answer(use, hash.challenge());
  auto st = co_await load_trusted_device_credential(lc, std::move(os_username), std::move(os_password),
                                                    std::move(answer), attempt, stream,
                                                    session.client().trusted_credential_unavailable_log);
  if (!st) session.msgbox("error", "Error", st.error(), "");
}

Task<void> handle_test_delay(Session session, jqb::TestDelay td, Stream& stream) {
  if (td.from_client()) co_return;
  session.ui_handler().update_quality_status(std::nullopt, {}, static_cast<std::int32_t>(td.last_delay()),
                                             static_cast<std::int32_t>(td.target_bitrate()), std::nullopt,
                                             std::nullopt);
  jqb::Message msg;
  *msg.mutable_test_delay() = td;
  auto st = co_await vexo_common::stream::send(stream, msg);
  if (!st) NV_DEBUG(LOG_TARGET, "{}, libnorvalis::client:{}:{}:1", st.error(), __FILE__, __LINE__);
}

}  // namespace client
