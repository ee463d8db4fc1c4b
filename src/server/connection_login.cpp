// The login of a host connection: the login request, password verification
// with recent sessions and the temporary-password rotation, the failure
// limits and allow-lists, the logon response with the peer information, and
// the start of the session kind.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <cctype>
#include <charconv>

#include "scrap/common/codec.h"
#include "server/connection.h"
#include "server/connection_host.h"
#include "server/connection_tunnel.h"
#include "server/privacy_mode.h"
#include "server/video_qos.h"
#include "server/video_service.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"

namespace server::connection {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace lfc = login_failure_check;
namespace password_proof = vexo_common::password_proof;
namespace ps = vexo_common::password_security;
using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;

namespace {

bool is_safe_session_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Whether the active seat's session is locked.
bool is_screen_locked() {
  auto session = cfg::run_shell_cmd("loginctl show-seat seat0 --property=ActiveSession --value");
  if (!session || session->empty()) {
    NV_DEBUG(LOG_TARGET, "Failed to check is locked, values vector is empty.");
    return false;
  }
  std::string id = *session;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (!is_safe_session_id(id)) {
    NV_DEBUG(LOG_TARGET, "Failed to check is locked, session is empty.");
    return false;
  }
  auto out = cfg::run_shell_cmd("loginctl show-session " + id + " --property=LockedHint");
  return out && out->find("LockedHint=yes") != std::string::npos;
}

std::string lowered_hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  std::string h(buf);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// The target text of a port-forward request, and whether the built-in RDP
// default was applied.
std::pair<std::string, bool> normalize_port_forward_target(jqb::PortForward& pf) {
  bool is_rdp = false;
  if (pf.host() == "RDP" && pf.port() == 0) {
    pf.set_host("localhost");
    pf.set_port(3389);
    is_rdp = true;
  } else if (pf.host().empty()) {
    pf.set_host("localhost");
  }
  return {pf.host() + ":" + std::to_string(pf.port()), is_rdp};
}

void apply_bool_option(jqb::OptionMessage::BoolOption v, bool& field) {
  if (v == jqb::OptionMessage::Yes) field = true;
  if (v == jqb::OptionMessage::No) field = false;
}

}  // namespace

// ---- login request snapshot ------------------------------------------------------------

void Connection::store_login_request(const jqb::LoginRequest& req) {
  login_request = req;
  peer_color = connection::peer_color(req.my_id(), req.my_platform());
  if (req.has_option()) options_in_login = req.option();
  video_ack_required = req.video_ack_required();
}

void Connection::reset_session_kind() {
  file_transfer.reset();
  view_camera = false;
  terminal = false;
  port_forward_address.clear();
  terminal_persistent = false;
}

SessionKey Connection::session_key() const {
  return SessionKey{login_request.my_id(), login_request.my_name(), login_request.session_id()};
}

// ---- connection manager queue ----------------------------------------------------------

void Connection::try_start_cm(const std::string& peer_id, const std::string& name, bool is_authorized) {
  ipc::data::Login login;
  login.id = id;
  login.is_file_transfer = file_transfer.has_value();
  login.is_view_camera = view_camera;
  login.is_terminal = terminal;
  login.peer_id = peer_id;
  login.name = name;
  login.avatar = login_request.avatar();
  login.authorized = is_authorized;
  login.port_forward = port_forward_address;
  login.keyboard = keyboard;
  login.clipboard = clipboard;
  login.audio = audio;
  login.file = file;
  login.file_transfer_enabled = file;
  login.restart = restart;
  login.recording = recording;
  login.block_input = block_input;
  login.privacy_mode = privacy_mode;
  login.from_switch = from_switch;
  send_to_cm(std::move(login));
}

void Connection::send_to_cm(ipc::Data data) { (void)tx_to_cm->push(std::move(data)); }

void Connection::start_cm_link() {
  // The link to the connection-manager window takes the queue over once it
  // runs in this build; until then items wait in `tx_to_cm`.
  cm_link_started = true;
}

// ---- refusals ----------------------------------------------------------------------------

Task<void> Connection::send_login_error(std::string error) {
  jqb::Message msg;
  auto* res = msg.mutable_login_response();
  res->set_error(std::move(error));
  res->set_enable_trusted_devices(false);
  res->set_trusted_device_v2_supported(false);
  co_await send(msg);
}

// ---- passwords ---------------------------------------------------------------------------

bool Connection::validate_password(bool permanent_at_logon_screen) {
  const std::string method = cfg::Config::get_option("verification-method");
  const std::string& proof = login_request.password();
  if (method != "use-permanent-password") {
    const std::string temporary = ps::temporary_password();
    if (password_proof::check_password(proof, temporary, hash.salt(), hash.challenge())) {
      primary_auth = 2;
      {
        auto& recent = RECENT_SESSIONS();
        std::lock_guard lk(recent.lock);
        auto [it, inserted] = recent.value.try_emplace(session_key());
        if (inserted) {
          it->second.last_activity = std::make_shared<SharedInstant>();
          it->second.last_activity->value = clock->now();
        }
        it->second.password = temporary;
        it->second.second_factor_passed = false;
      }
      update_temporary_password_failures(true);
      return true;
    }
  }
  if (method == "use-temporary-password" && !permanent_at_logon_screen) return false;

  bool ok = false;
  const auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  if (!storage.empty()) {
    if (!cfg::permanent_password::is_valid_permanent_password_storage(storage, !salt.empty())) return false;
    if (auto h = cfg::permanent_password::permanent_password_hash(storage)) {
      ok = password_proof::check_proof(proof, *h, hash.challenge());
    } else {
      ok = password_proof::check_password(proof, storage, hash.salt(), hash.challenge());
    }
  } else {
    const auto [preset, preset_salt] = cfg::permanent_password::hard_password_and_salt();
    if (preset.empty()) return false;
    // Only a preset kept as a salted hash is a password; a preset without a
    // salt would be a clear password built into the deployment.
    if (preset_salt.empty()) {
      NV_WARN(LOG_TARGET, "Preset permanent password ignored: only the salted hash form is accepted");
      return false;
    }
    if (!cfg::permanent_password::is_hash_text(preset)) return false;
    auto bytes = ps::base64_decode(std::string_view(preset).substr(2));
    if (!bytes || bytes->size() != 32) return false;
    Hash32 h{};
    std::copy(bytes->begin(), bytes->end(), h.begin());
    ok = password_proof::check_proof(proof, h, hash.challenge());
  }
  if (!ok) return false;
  primary_auth = 3;
  if (permanent_at_logon_screen && method == "use-temporary-password") {
    NV_INFO(LOG_TARGET, "Permanent password accepted via logon-screen fallback");
  }
  return true;
}

void Connection::update_temporary_password_failures(bool success) {
  if (cfg::Config::get_option("verification-method") == "use-permanent-password") return;
  auto& f = TEMPORARY_PASSWORD_FAILURES();
  std::lock_guard lk(f.lock);
  const std::string current = ps::temporary_password();
  if (current.empty()) return;
  if (current != f.tracked) {
    f.tracked = current;
    f.count = 0;
  }
  if (success) {
    f.count = 0;
    return;
  }
  f.count += 1;
  if (f.count >= TEMPORARY_PASSWORD_MAX_FAILURES) {
    ps::update_temporary_password();
    NV_WARN(LOG_TARGET, "Temporary password rotated after too many consecutive wrong attempts: failures={}, ip={}",
            f.count, ip);
    f.tracked = ps::temporary_password();
    f.count = 0;
  }
}

bool Connection::is_recent_session(bool second_factor) {
  const Instant now = clock->now();
  auto& recent = RECENT_SESSIONS();
  {
    std::lock_guard lk(recent.lock);
    std::erase_if(recent.value, [&](const auto& kv) {
      const auto& last = kv.second.last_activity;
      if (!last) return true;
      std::lock_guard lk2(last->lock);
      return last->value <= now && now - last->value >= RECENT_SESSION_TTL;
    });
  }
  std::string password;
  bool passed = false;
  {
    std::lock_guard lk(recent.lock);
    auto it = recent.value.find(session_key());
    if (it == recent.value.end()) return false;
    password = it->second.password;
    passed = it->second.second_factor_passed;
  }
  if (login_request.password().empty()) return false;
  if (second_factor) {
    if (!passed) return false;
    two_factor = 1;
  } else {
    if (!password_proof::check_password(login_request.password(), password, hash.salt(), hash.challenge())) return false;
    primary_auth = 2;
  }
  NV_INFO(LOG_TARGET, "is recent session");
  return true;
}

// ---- failure limits ----------------------------------------------------------------------

Task<lfc::FailureCheck> Connection::check_login_failure(std::size_t index) {
  auto check = lfc::check_and_reserve(index, ip, lfc::minute_of(clock->unix_ms()));
  if (auto* blocked = std::get_if<lfc::Blocked>(&check)) {
    co_await send_login_error(blocked->text);
    post_alarm_audit(blocked->alarm,
                     nlohmann::json{{"ip", ip}, {"id", login_request.my_id()}, {"name", login_request.my_name()}});
  }
  co_return check;
}

void Connection::update_failure(const lfc::Allowed& allowed, bool success, std::size_t index) {
  lfc::settle(index, ip, allowed, success);
}

// ---- allow-lists -------------------------------------------------------------------------

Task<bool> Connection::check_id_whitelist() {
  std::vector<std::string> patterns;
  {
    const std::string option = cfg::Config::get_option("id-whitelist");
    std::string_view rest = option;
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
      if (!item.empty()) patterns.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (patterns.empty()) co_return true;
  lfc::expire(lfc::ID_ALLOW_LIST_TABLE, ip, lfc::minute_of(clock->unix_ms()), 10);
  auto check = co_await check_login_failure(lfc::ID_ALLOW_LIST_TABLE);
  auto* allowed = std::get_if<lfc::Allowed>(&check);
  if (!allowed) co_return false;
  const std::string& peer = login_request.my_id();
  const std::string base = peer.substr(0, peer.find('@'));
  for (const auto& p : patterns) {
    if (wildcard_match(p, peer) || wildcard_match(p, base)) {
      lfc::release(lfc::ID_ALLOW_LIST_TABLE, ip, *allowed);
      co_return true;
    }
  }
  // The reservation stays as the counted failure.
  co_await send_login_error("Your ID is blocked by the peer");
  post_alarm_audit(10, nlohmann::json{{"id", login_request.my_id()}, {"ip", ip}, {"name", login_request.my_name()}});
  co_return false;
}

Task<std::optional<bool>> Connection::check_terminal_user() {
  // A running terminal service that belongs to another user is refused once
  // the terminal service registry exists; none runs yet, so the login goes
  // on.
  if (!terminal || terminal_user_checked) co_return std::nullopt;
  terminal_user_checked = true;
  co_return std::nullopt;
}

// ---- the login request ------------------------------------------------------------------

Task<bool> Connection::handle_login_request(jqb::LoginRequest req) {
  const Hash32 digest = connection::login_scope_digest(req);
  if (login_scope_digest && *login_scope_digest != digest) {
    NV_WARN(LOG_TARGET, "Rejected login scope change: conn_id={}, initial={}, requested={}", id,
            login_kind_name(login_request), login_kind_name(req));
    co_await send_login_error("Connection not allowed");
    co_return false;
  }
  if (!login_scope_digest) login_scope_digest = digest;

  tfa_pending = false;
  if (auto secret = cfg::Config::get_option("2fa"); !secret.empty()) {
    require_2fa = std::move(secret);
  } else {
    require_2fa.reset();
  }
  store_login_request(req);
  reset_session_kind();
  if (!co_await check_id_whitelist()) co_return false;

  std::optional<std::string> denial;
  switch (req.union_case()) {
    case jqb::LoginRequest::kPortForward:
      if (permission_enabled("enable-tunnel", control_permissions)) {
        jqb::PortForward pf = req.port_forward();
        port_forward_address = normalize_port_forward_target(pf).first;
      } else {
        denial = "No permission of IP tunneling";
      }
      break;
    case jqb::LoginRequest::kViewCamera:
      if (permission_enabled("enable-camera", control_permissions)) {
        view_camera = true;
      } else {
        denial = "No permission of viewing camera";
      }
      break;
    case jqb::LoginRequest::kTerminal:
      if (permission_enabled("enable-terminal", control_permissions)) {
        terminal = true;
        if (options_in_login) terminal_persistent = options_in_login->terminal_persistent() == jqb::OptionMessage::Yes;
        terminal_service_id = req.terminal().service_id();
      } else {
        denial = "No permission of terminal";
      }
      break;
    case jqb::LoginRequest::kFileTransfer:
      if (permission_enabled("enable-file-transfer", control_permissions)) {
        file_transfer = std::make_pair(req.file_transfer().dir(), req.file_transfer().show_hidden());
      } else {
        denial = "No permission of file transfer";
      }
      break;
    default:
      // While privacy mode is on the host takes no further desktop viewer.
      if (privacy_mode::is_in_privacy_mode()) {
        co_await send_login_error("Someone turns on privacy mode, exit");
        co_return false;
      }
      break;
  }
  if (denial) {
    co_await send_login_error(*denial);
    co_await clock_sleep(clock, 1000ms);
    co_return false;
  }

  stream.set_send_timeout(!file_transfer && !terminal && !login_request.has_port_forward() ? SEND_TIMEOUT_MS
                                                                                           : LONG_SEND_TIMEOUT_MS);
  if (!is_ip_or_domain_port(req.username()) && req.username() != cfg::Config::get_id()) {
    co_await send_login_error("Offline");
    co_return false;
  }
  start_cm_link();
  const bool logon_screen_fallback =
      cfg::get_buildin_option("allow-logon-screen-password") == "Y" && is_screen_locked();
  const auto mode = ps::approve_mode();
  const bool click_only = (mode == ps::ApproveMode::Click && !logon_screen_fallback) ||
                          (mode == ps::ApproveMode::Both && !ps::has_valid_password());
  if (click_only) {
    try_start_cm(req.my_id(), req.my_name(), false);
    if (vexo_common::version_to_number(req.version()) >= vexo_common::version_to_number("1.2.0")) {
      co_await send_login_error("No Password Access");
    }
    co_return true;
  }
  if (is_recent_session(false)) {
    if (!co_await send_logon_response()) co_return false;
    try_start_cm(req.my_id(), req.my_name(), authorized);
    co_return true;
  }
  if (req.password().empty()) {
    try_start_cm(req.my_id(), req.my_name(), false);
    co_return true;
  }
  auto check = co_await check_login_failure(lfc::PASSWORD_TABLE);
  auto* allowed = std::get_if<lfc::Allowed>(&check);
  if (!allowed) co_return true;
  if (!validate_password(logon_screen_fallback)) {
    update_failure(*allowed, false, lfc::PASSWORD_TABLE);
    update_temporary_password_failures(false);
    co_await send_login_error("Wrong Password");
    try_start_cm(req.my_id(), req.my_name(), false);
    co_return true;
  }
  update_failure(*allowed, true, lfc::PASSWORD_TABLE);
  // Trusted devices let a known client skip the second factor; that path
  // joins with the second factor. Until then no token stays in the record.
  login_request.clear_trusted_device_v2_token();
  if (!co_await send_logon_response()) co_return false;
  try_start_cm(req.my_id(), req.my_name(), authorized);
  co_return true;
}

// ---- session start ----------------------------------------------------------------------

std::uint8_t Connection::decide_conn_type() const {
  if (file_transfer) return CONN_FILE_TRANSFER;
  if (port_forward_socket) return CONN_PORT_FORWARD;
  if (view_camera) return CONN_VIEW_CAMERA;
  if (terminal) return CONN_TERMINAL;
  return CONN_REMOTE;
}

Task<bool> Connection::open_port_forward() {
  jqb::PortForward pf = login_request.port_forward();
  auto [address, is_rdp] = normalize_port_forward_target(pf);
  port_forward_address = address;
  if (pf.multiplex()) {
    // Many channels over one session need the channel multiplexer, which
    // this build does not have: refuse rather than pretend.
    NV_WARN(LOG_TARGET, "Multiplexed port forward requested for {} but not available", address);
    co_await send_login_error("Failed to access remote " + (is_rdp ? std::string("RDP") : address) +
                              ". Please make sure it is reachable/open.");
    co_return false;
  }
  auto ex = co_await asio::this_coro::executor;
  auto connect = [](asio::any_io_executor ex, std::string host,
                    std::string port) -> Task<Result<asio::ip::tcp::socket>> {
    asio::ip::tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(ec.message());
    asio::ip::tcp::socket socket(ex);
    auto [ec2, ep] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (ec2) co_return Err(ec2.message());
    co_return std::move(socket);
  };
  auto r = co_await vexo_common::async_util::run_with_timeout<asio::ip::tcp::socket>(
      3000, connect(ex, pf.host(), std::to_string(pf.port())));
  if (!r) {
    if (vexo_common::async_util::is_deadline_elapsed(r)) {
      NV_WARN(LOG_TARGET, "Port forward connect timed out for {}: {}", address, r.error());
    } else {
      NV_WARN(LOG_TARGET, "Port forward connect failed for {}: {}", address, r.error());
    }
    co_await send_login_error("Failed to access remote " + (is_rdp ? std::string("RDP") : address) +
                              ". Please make sure it is reachable/open.");
    co_return false;
  }
  port_forward_socket = std::make_unique<PortForwardSocket>(std::move(*r));
  co_return true;
}

Task<bool> Connection::send_logon_response() {
  if (authorized) co_return true;
  if (require_2fa && !is_recent_session(true) && !from_switch) {
    tfa_pending = true;
    co_await send_login_error("2FA Required");
    co_return true;
  }
  tfa_pending = false;
  if (auto stop = co_await check_terminal_user()) co_return *stop;
  stream.reset_message_limits();
  if (login_request.has_port_forward() && !port_forward_socket) {
    if (!co_await open_port_forward()) co_return false;
  }

  // Authorize.
  login_request.clear_trusted_device_v2_token();
  authorized = true;
  evict_notice.reset();
  ps::update_temporary_password();
  lfc::forget(lfc::ID_ALLOW_LIST_TABLE, ip);
  const std::uint8_t conn_type = decide_conn_type();
  {
    AuthorizedConnection entry;
    entry.session_key = session_key();
    entry.tx = [q = tx_from_authed](ipc::Data d) { return q->push(std::move(d)); };
    entry.conn_id = id;
    entry.conn_type = conn_type;
    entry.windows_remote_peer =
        conn_type == CONN_REMOTE && login_request.my_platform() == "Windows" &&
        vexo_common::version_to_number(login_request.version()) >= vexo_common::version_to_number("1.3.9");
    auto& authed = AUTHORIZED_CONNECTIONS();
    std::lock_guard lk(authed.lock);
    authed.value.push_back(std::move(entry));
  }
  update_wake_lock_count();
  authed_conn = AuthorizedConnGuard(id, conn_type);
  if (conn_type == CONN_REMOTE || conn_type == CONN_VIEW_CAMERA) {
    auto& qos = video_qos::VIDEO_QOS();
    std::lock_guard lk(qos.lock);
    qos.value.on_connection_open(id);
  }
  {
    auto& recent = RECENT_SESSIONS();
    std::lock_guard lk(recent.lock);
    auto it = recent.value.find(session_key());
    recent_session = it == recent.value.end() ? nullptr : it->second.last_activity;
  }
  if (primary_auth == 1 || primary_auth == 4) two_factor = 0;
  {
    nlohmann::json rec{{"peer", nlohmann::json::array({login_request.my_id(), login_request.my_name()})},
                       {"type", conn_type}};
    if (primary_auth != 0) rec["primary_auth"] = primary_auth;
    if (two_factor != 0) rec["two_factor"] = two_factor;
    post_conn_audit(std::move(rec));
  }

  // The response.
  jqb::Message msg;
  jqb::LoginResponse* res = msg.mutable_login_response();
  jqb::PeerInfo pi;
  pi.set_username(host::current_username());
  pi.set_hostname(lowered_hostname());
  pi.set_platform("Linux");
  pi.set_version(PEER_INFO_VERSION);
  {
    nlohmann::json additions = nlohmann::json::object();
    if (get_display_server() == "wayland") additions["is_wayland"] = true;
    additions["has_file_clipboard"] =
        vexo_common::version_to_number(login_request.version()) >= vexo_common::version_to_number("1.3.8");
    additions["support_view_camera"] = true;
    pi.set_platform_additions(additions.dump());
  }
  const bool port_forward = conn_type == CONN_PORT_FORWARD;
  if (port_forward) {
    pi.mutable_features()->set_port_forward_mux(false);
  } else {
    if (conn_type == CONN_REMOTE) {
      const std::string ds = get_display_server();
      if (ds != "wayland" && ds != "x11") {
        co_await send_login_error("Unsupported display server type \"" + ds + "\", x11 or wayland expected");
        co_return true;
      }
    }
    pi.set_sas_enabled(false);
    pi.mutable_features()->set_privacy_mode(!privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty());
    pi.mutable_features()->set_terminal(true);
    pi.mutable_features()->set_port_forward_mux(false);
    if (conn_type == CONN_VIEW_CAMERA || conn_type == CONN_REMOTE) {
      const auto enc = scrap::codec::Encoder::supported_encoding();
      *pi.mutable_encoding() = enc;
      last_supported_encoding = enc;
      NV_INFO(LOG_TARGET, "peer info supported_encoding: {}", enc.ShortDebugString());
    }
    // Cameras are listed by the camera capture, which joins later: none yet.
    if (conn_type == CONN_VIEW_CAMERA) pi.set_current_display(0);
    std::optional<std::string> display_error;
    if (conn_type == CONN_REMOTE) {
      auto displays = desktop_displays();
      if (displays) {
        display_idx = displays->primary < displays->displays.size() ? displays->primary : 0;
        for (auto& d : displays->displays) *pi.add_displays() = d;
        pi.set_current_display(static_cast<std::int32_t>(display_idx));
        for (auto& r : displays->resolutions) *pi.mutable_resolutions()->add_resolutions() = r;
        display_list_ok = true;
      } else {
        display_error = displays.error();
      }
    }
    if (conn_type == CONN_VIEW_CAMERA || conn_type == CONN_REMOTE) {
      if (login_request.option().has_supported_decoding()) {
        scrap::codec::Encoder::update(
            scrap::codec::EncodingUpdate::update(id, login_request.option().supported_decoding()));
      } else {
        scrap::codec::Encoder::update(scrap::codec::EncodingUpdate::new_only_vp9(id));
      }
    }
    if (display_error) res->set_error(*display_error);
  }
  if (!res->has_error()) *res->mutable_peer_info() = std::move(pi);
  co_await send(msg);
  if (port_forward) co_return true;

  if (auto options = std::exchange(options_in_login, std::nullopt)) {
    std::optional<jqb::OptionMessage> kept;
    std::optional<std::string> filtered;
    const std::uint8_t kind = authed_conn.kind();
    if (kind == CONN_REMOTE) {
      kept = *options;
    } else if (kind == CONN_FILE_TRANSFER || kind == CONN_PORT_FORWARD) {
      if (options->ByteSizeLong() > 0) filtered = "login.option";
    } else if (auto scoped = scope_login_option(kind, *options)) {
      kept = scoped->option;
      filtered = scoped->dropped;
    } else {
      NV_WARN(LOG_TARGET, "Dropping scoped login options because authorized connection type is unknown");
    }
    if (filtered && !filtered->empty()) {
      NV_DEBUG(LOG_TARGET, "Filtering {} session login options outside scope: {}", session_kind_name(kind),
               *filtered);
    }
    if (kept) {
      // The peer's display options; the services they steer apply them as
      // they subscribe.
      apply_bool_option(kept->lock_after_session_end(), lock_after_session_end);
      apply_bool_option(kept->show_remote_cursor(), show_remote_cursor);
      apply_bool_option(kept->disable_keyboard(), disable_keyboard);
      apply_bool_option(kept->show_my_cursor(), show_my_cursor);
      apply_bool_option(kept->disable_clipboard(), disable_clipboard);
      apply_bool_option(kept->disable_audio(), disable_audio);
      apply_bool_option(kept->enable_file_transfer(), enable_file_transfer);
      apply_bool_option(kept->follow_remote_cursor(), follow_remote_cursor);
      apply_bool_option(kept->follow_remote_window(), follow_remote_window);
      if (kept->terminal_persistent() != jqb::OptionMessage::NotSet) {
        terminal_persistent = kept->terminal_persistent() == jqb::OptionMessage::Yes;
      }
    }
  }

  switch (authed_conn.kind()) {
    case CONN_FILE_TRANSFER: {
      keyboard = false;
      ipc::data::FS fs;
      fs.value = ipc::fs_request::ReadDir{file_transfer->first, file_transfer->second};
      send_to_cm(std::move(fs));
      break;
    }
    case CONN_TERMINAL:
      keyboard = false;
      // The session is the terminal user's from here on.
      terminal_user_token = true;
      start_terminal();
      break;
    case CONN_VIEW_CAMERA:
      if (auto srv = server.lock()) {
        std::unique_lock lk(srv->lock);
        srv->value.add_connection(handle());
      }
      keyboard = false;
      co_await send_permission(jqb::PermissionInfo::Keyboard, false);
      break;
    case CONN_REMOTE:
      if (display_list_ok) start_desktop_services();
      break;
    default:
      break;
  }
  co_return true;
}

void Connection::start_terminal() {
  if (!terminal_user_token) {
    NV_ERROR(LOG_TARGET, "Terminal user token is not set.");
    return;
  }
  if (terminal_service_id.empty()) terminal_service_id = "ts_" + uuid_v4();
  // The pseudo-terminal service joins here: it is looked up or created under
  // this id and the connection subscribes to it.
}

void Connection::start_desktop_services() {
  if (file_transfer || port_forward_socket || view_camera || terminal || desktop_services_started) return;
  desktop_services_started = true;
  auto srv = server.lock();
  if (!srv) return;
  std::vector<std::string> excluded;
  if ((!keyboard || disable_keyboard) && !show_remote_cursor) excluded.emplace_back("mouse_cursor");
  if (!show_remote_cursor) excluded.emplace_back("mouse_pos");
  if (!follow_remote_window) excluded.emplace_back("window_focus");
  if (!(keyboard && clipboard && !disable_clipboard && !disable_keyboard &&
        cfg::get_buildin_option("one-way-clipboard-redirection") != "Y")) {
    excluded.emplace_back("clipboard");
  }
  if (!clipboard || disable_clipboard ||
      !(file && enable_file_transfer && cfg::get_buildin_option("one-way-file-transfer") != "Y")) {
    excluded.emplace_back("file-clipboard");
  }
  if (!audio || disable_audio) excluded.emplace_back("audio");
  if (cfg::Config::get_option("allow-auto-disconnect") == "Y") {
    std::uint64_t minutes = 0;
    const std::string v = cfg::Config::get_option("auto-disconnect-timeout");
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), minutes);
    if (ec != std::errc() || p != v.data() + v.size() || minutes == 0) minutes = 10;
    auto_disconnect_timer = std::make_pair(clock->now(), minutes);
  } else {
    auto_disconnect_timer.reset();
  }
  std::unique_lock lk(srv->lock);
  // The current display's video service exists from here on; the peer
  // subscribes to video with its capture_displays request, not here.
  video_service::ensure_video_service(srv->value, false, static_cast<std::size_t>(display_idx));
  for (auto& [name, service] : srv->value.services) {
    if (is_video_service_name(name) || name.starts_with(VIDEO_SERVICE_PREFIX) ||
        name.starts_with(CAMERA_SERVICE_PREFIX)) {
      continue;
    }
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    service->on_subscribe(handle());
  }
  srv->value.add_connection(handle());
}

}  // namespace server::connection
