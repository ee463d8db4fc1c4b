// The login of a host connection: the login request, password verification
// with recent sessions and the temporary-password rotation, the failure
// limits and allow-lists, the logon response with the peer information, and
// the start of the session kind.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <cctype>
#include <charconv>
#include <utility>

#include "platform/linux.h"
#include "base/protos/log_text.h"
#include "common/image_url.h"
#include "scrap/camera/camera.h"
#include "server/services/display_service.h"
#include "scrap/common/codec.h"
#include "auth_2fa/auth_2fa.h"
#include "auth_2fa/telegram_bot.h"
#include "server/connection/connection.h"
#include "server/connection/connection_host.h"
#include "server/connection/connection_tunnel.h"
#include "server/services/cursor_service.h"
#include "server/services/privacy_mode.h"
#include "server/services/input_service.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "server/connection/video_service_connection.h"
#include "server/connection/switch_sides.h"
#include "server/features/port_forward_tunnel.h"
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
using vexo_common::SendResult;
using vexo_common::Task;

namespace {

bool is_safe_session_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Whether the active seat's session is locked.
bool is_screen_locked() {
  // A system account's session is a login screen: nobody is logged in.
  if (platform::linux::active_user_has_nologin_shell()) return true;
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

bool logon_screen_fallback() {
  return cfg::get_buildin_option("allow-logon-screen-password") == "Y" && is_screen_locked();
}

bool approval_by_click_only(bool logon_screen_fallback) {
  const auto mode = ps::approve_mode();
  return (mode == ps::ApproveMode::Click && !logon_screen_fallback) ||
         (mode == ps::ApproveMode::Both && !ps::has_valid_password());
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

// The refusal of a port forward whose target cannot be reached.
std::string unreachable_target(const std::string& address, bool is_rdp) {
  return "Failed to access remote " + (is_rdp ? std::string("RDP") : address) +
         ". Please make sure it is reachable/open.";
}

void apply_bool_option(jqb::OptionMessage::BoolOption v, bool& field) {
  if (v == jqb::OptionMessage::Yes) field = true;
  if (v == jqb::OptionMessage::No) field = false;
}

// Which passwords a login may use ("verification-method").
enum class VerificationMethod { Both, TemporaryOnly, PermanentOnly };

VerificationMethod verification_method() {
  const std::string v = cfg::Config::get_option("verification-method");
  if (v == "use-temporary-password") return VerificationMethod::TemporaryOnly;
  if (v == "use-permanent-password") return VerificationMethod::PermanentOnly;
  return VerificationMethod::Both;
}

// The permission a session kind other than the desktop needs, and the
// refusal the peer gets without it.
struct KindPermission {
  jqb::LoginRequest::UnionCase kind;
  const char* key;
  const char* refusal;
};
constexpr KindPermission kKindPermissions[] = {
    {jqb::LoginRequest::kPortForward, "enable-tunnel", "No permission of IP tunneling"},
    {jqb::LoginRequest::kViewCamera, "enable-camera", "No permission of viewing camera"},
    {jqb::LoginRequest::kTerminal, "enable-terminal", "No permission of terminal"},
    {jqb::LoginRequest::kFileTransfer, "enable-file-transfer", "No permission of file transfer"},
};

// A login for the remote desktop: none of the other session kinds.
bool is_desktop_login(const jqb::LoginRequest& req) {
  return std::none_of(std::begin(kKindPermissions), std::end(kKindPermissions),
                      [&](const KindPermission& k) { return k.kind == req.union_case(); });
}

// Changes the recent-session record of `key` under the map's lock; a new
// record starts active at `now`.
template <class F>
void update_recent_session(const SessionKey& key, Instant now, F change) {
  auto& recent = RECENT_SESSIONS();
  std::lock_guard lk(recent.lock);
  auto [it, inserted] = recent.value.try_emplace(key);
  if (inserted) {
    it->second.last_activity = std::make_shared<SharedInstant>();
    it->second.last_activity->value = now;
  }
  change(it->second);
}

}  // namespace

// ---- login request snapshot ------------------------------------------------------------

void Connection::store_login_request(const jqb::LoginRequest& req) {
  login_request_ = req;
  peer_color_ = connection::peer_color(req.my_id(), req.my_platform());
  if (req.has_option()) options_in_login_ = req.option();
  video_ack_required_ = req.video_ack_required();
}

void Connection::reset_session_kind() {
  file_transfer_.reset();
  view_camera_ = false;
  terminal_ = false;
  port_forward_address_.clear();
  terminal_feature_->persistent = false;
}

std::optional<std::string> Connection::take_session_kind(const jqb::LoginRequest& req) {
  for (const auto& k : kKindPermissions) {
    if (k.kind == req.union_case() && !permission_enabled(k.key, control_permissions_)) return k.refusal;
  }
  switch (req.union_case()) {
    case jqb::LoginRequest::kPortForward: {
      jqb::PortForward pf = req.port_forward();
      port_forward_address_ = normalize_port_forward_target(pf).first;
      break;
    }
    case jqb::LoginRequest::kViewCamera:
      view_camera_ = true;
      break;
    case jqb::LoginRequest::kTerminal:
      terminal_ = true;
      if (options_in_login_) terminal_feature_->persistent = options_in_login_->terminal_persistent() == jqb::OptionMessage::Yes;
      terminal_feature_->service_id = req.terminal().service_id();
      break;
    case jqb::LoginRequest::kFileTransfer:
      file_transfer_ = std::make_pair(req.file_transfer().dir(), req.file_transfer().show_hidden());
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::uint64_t login_send_timeout_ms(const jqb::LoginRequest& req) {
  switch (req.union_case()) {
    case jqb::LoginRequest::kFileTransfer:
    case jqb::LoginRequest::kTerminal:
    case jqb::LoginRequest::kPortForward:
      return LONG_SEND_TIMEOUT_MS;
    default:
      return SEND_TIMEOUT_MS;
  }
}

SessionKey Connection::session_key() const {
  return SessionKey{login_request_.my_id(), login_request_.my_name(), login_request_.session_id()};
}

// ---- connection manager queue ----------------------------------------------------------

void Connection::try_start_cm(const std::string& peer_id, const std::string& name, bool is_authorized) {
  cm_decision_pending_ = !is_authorized;
  ipc::data::Login login{.id = id_,
                         .is_file_transfer = file_transfer_.has_value(),
                         .is_view_camera = view_camera_,
                         .is_terminal = terminal_,
                         .peer_id = peer_id,
                         .name = name,
                         .avatar = common::image_data_url(login_request_.avatar()),
                         .authorized = is_authorized,
                         .port_forward = port_forward_address_,
                         .file_transfer_enabled = may(Permission::File),
                         .from_switch = from_switch_};
  ipc::data::set_permissions(login, permissions_);
  send_to_cm(std::move(login));
}

void Connection::send_to_cm(ipc::Data data) {
  if (cm_link_error_) return;
  (void)tx_to_cm_->send(std::move(data));
}

void Connection::send_fs(ipc::FS request) { send_to_cm(ipc::data::FS{std::move(request)}); }

void send_read_dir_to_cm(vexo_common::Channel<ipc::Data>& tx_to_cm, const std::string& dir, bool include_hidden) {
  (void)tx_to_cm.send(ipc::data::FS{ipc::fs_request::ReadDir{dir, include_hidden}});
}

void send_read_empty_dirs_to_cm(vexo_common::Channel<ipc::Data>& tx_to_cm, const std::string& dir,
                                bool include_hidden) {
  (void)tx_to_cm.send(ipc::data::FS{ipc::fs_request::ReadEmptyDirs{dir, include_hidden}});
}

void Connection::start_cm_link() {
  // One link per connection: items queued before it connects wait in
  // `tx_to_cm` and go out in order.
  if (cm_link_started_ || !executor_) return;
  cm_link_started_ = true;
  CmSink sink = [inbox = inbox_](ipc::Data data) {
    return inbox->send(event::FromCm{std::move(data)}) != SendResult::Closed;
  };
  // The connection hears how the link ended: a peer waiting for the owner's
  // answer would otherwise wait for a window that never opened.
  auto link = [](std::shared_ptr<vexo_common::Channel<ipc::Data>> rx, CmSink to_conn, CmLinkDeps deps,
                 std::shared_ptr<Inbox> inbox) -> vexo_common::Task<void> {
    std::string ended = co_await cm_link_task(std::move(rx), std::move(to_conn), std::move(deps));
    (void)inbox->send(event::CmLinkEnded{std::move(ended)});
  };
  asio::co_spawn(cm_link_executor(), link(tx_to_cm_, std::move(sink), deps_.cm_link, inbox_), asio::detached);
}

Task<bool> Connection::on_event(event::CmLinkEnded e) {
  if (e.error == CM_LINK_EXPECTED_END) co_return true;
  cm_link_error_ = e.error;
  if (!authorized_) {
    if (auto done = co_await answer_login_without_cm()) co_return *done;
    co_return true;
  }
  co_return co_await tell_session_without_cm();
}

Task<bool> Connection::tell_session_without_cm() {
  const std::string text = std::string(CM_UNAVAILABLE_PREFIX) + *cm_link_error_;
  if (file_transfer_) {
    // Every file action of the session is carried out by the connection manager.
    co_await send_close_reason_no_retry(text);
    co_await on_close("connection manager error: " + *cm_link_error_, false);
    co_return false;
  }
  // The picture and input go on without the window (chat and the desktop's
  // sound go through its process: the audio service says so in the log).
  NV_WARN(LOG_TARGET, "#{} The session goes on without the connection manager: {}", id_, *cm_link_error_);
  // A chat or a call asked before the link failed gets its answer now.
  co_await answer_peer_without_cm();
  co_return true;
}

Task<void> Connection::answer_peer_without_cm() {
  if (!cm_link_error_ || !authorized_) co_return;
  const bool asked = chat_->unanswered || voice_call_->request_pending();
  chat_->unanswered = false;
  if (voice_call_->request_pending()) co_await voice_call_->answer(false);
  if (!asked || std::exchange(told_chat_without_cm_, true)) co_return;
  // A box the peer closes: the picture and input go on behind it.
  jqb::Message msg;
  auto* box = msg.mutable_message_box();
  box->set_msgtype("custom-nocancel-nook-hasclose");
  box->set_title("Connection manager");
  box->set_text(std::string(CM_UNAVAILABLE_PREFIX) + *cm_link_error_ + std::string(CM_UNAVAILABLE_CHAT_NOTE));
  co_await send(msg);
}

Task<std::optional<bool>> Connection::answer_login_without_cm() {
  if (!cm_link_error_) co_return std::nullopt;
  if (approval_by_click_only(logon_screen_fallback())) {
    // Only the owner's click could accept this login, and nobody can click.
    co_await send_close_reason_no_retry(std::string(CM_UNAVAILABLE_PREFIX) + *cm_link_error_);
    co_await on_close("connection manager error: " + *cm_link_error_, false);
    co_return false;
  }
  // The password still opens the session; a peer that sent none has put up
  // its own password prompt.
  co_return std::nullopt;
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
  const VerificationMethod method = verification_method();
  const std::string& proof = login_request_.password();
  if (method != VerificationMethod::PermanentOnly) {
    const std::string temporary = ps::temporary_password();
    if (password_proof::check_password(proof, temporary, hash_.salt(), hash_.challenge())) {
      primary_auth_ = PrimaryAuth::Temporary;
      update_recent_session(session_key(), deps_.clock->now(), [&](RecentSession& r) {
        r.password = temporary;
        r.second_factor_passed = false;
      });
      update_temporary_password_failures(true);
      return true;
    }
  }
  if (method == VerificationMethod::TemporaryOnly && !permanent_at_logon_screen) return false;

  bool ok = false;
  const auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  if (!storage.empty()) {
    if (!cfg::permanent_password::is_valid_permanent_password_storage(storage, !salt.empty())) return false;
    if (auto h = cfg::permanent_password::permanent_password_hash(storage)) {
      ok = password_proof::check_proof(proof, *h, hash_.challenge());
    } else {
      ok = password_proof::check_password(proof, storage, hash_.salt(), hash_.challenge());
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
    ok = password_proof::check_proof(proof, h, hash_.challenge());
  }
  if (!ok) return false;
  primary_auth_ = PrimaryAuth::Permanent;
  if (permanent_at_logon_screen && method == VerificationMethod::TemporaryOnly) {
    NV_INFO(LOG_TARGET, "Permanent password accepted via logon-screen fallback");
  }
  return true;
}

void Connection::update_temporary_password_failures(bool success) {
  if (verification_method() == VerificationMethod::PermanentOnly) return;
  auto& failures = TEMPORARY_PASSWORD_FAILURES();
  std::lock_guard lk(failures.lock);
  auto& f = failures.value;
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
            f.count, ip_);
    f.tracked = ps::temporary_password();
    f.count = 0;
  }
}

bool Connection::is_recent_session(bool second_factor) {
  const Instant now = deps_.clock->now();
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
  if (login_request_.password().empty()) return false;
  if (second_factor) {
    if (!passed) return false;
    two_factor_ = TwoFactor::Code;
  } else {
    if (!password_proof::check_password(login_request_.password(), password, hash_.salt(), hash_.challenge())) return false;
    primary_auth_ = PrimaryAuth::Temporary;
  }
  NV_INFO(LOG_TARGET, "is recent session");
  return true;
}

// ---- failure limits ----------------------------------------------------------------------

Task<lfc::FailureCheck> Connection::check_login_failure(std::size_t index) {
  auto check = lfc::check_and_reserve(index, ip_, lfc::minute_of(deps_.clock->unix_ms()));
  if (auto* blocked = std::get_if<lfc::Blocked>(&check)) {
    co_await send_login_error(blocked->text);
    post_alarm_audit(static_cast<AlarmType>(blocked->alarm),
                     nlohmann::json{{"ip", ip_}, {"id", login_request_.my_id()}, {"name", login_request_.my_name()}});
  }
  co_return check;
}

void Connection::update_failure(const lfc::Allowed& allowed, bool success, std::size_t index) {
  lfc::settle(index, ip_, allowed, success);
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
  lfc::expire(lfc::ID_ALLOW_LIST_TABLE, ip_, lfc::minute_of(deps_.clock->unix_ms()), 10);
  auto check = co_await check_login_failure(lfc::ID_ALLOW_LIST_TABLE);
  auto* allowed = std::get_if<lfc::Allowed>(&check);
  if (!allowed) co_return false;
  const std::string& peer = login_request_.my_id();
  const std::string base = peer.substr(0, peer.find('@'));
  for (const auto& p : patterns) {
    if (wildcard_match(p, peer) || wildcard_match(p, base)) {
      lfc::release(lfc::ID_ALLOW_LIST_TABLE, ip_, *allowed);
      co_return true;
    }
  }
  // The reservation stays as the counted failure.
  co_await send_login_error("Your ID is blocked by the peer");
  post_alarm_audit(AlarmType::IdNotAllowed,
                   nlohmann::json{{"id", login_request_.my_id()}, {"ip", ip_}, {"name", login_request_.my_name()}});
  co_return false;
}

Task<std::optional<bool>> Connection::check_terminal_user() {
  // A running terminal service that belongs to another user is refused once
  // the terminal service registry exists; none runs yet, so the login goes
  // on.
  if (!terminal_ || terminal_user_checked_) co_return std::nullopt;
  terminal_user_checked_ = true;
  co_return std::nullopt;
}

// ---- the login request ------------------------------------------------------------------

Task<bool> Connection::handle_login_request(jqb::LoginRequest req) {
  login_requested_ = true;
  const Hash32 digest = connection::login_scope_digest(req);
  if (login_scope_digest_ && *login_scope_digest_ != digest) {
    NV_WARN(LOG_TARGET, "Rejected login scope change: conn_id={}, initial={}, requested={}", id_,
            login_kind_name(login_request_), login_kind_name(req));
    co_await send_login_error("Connection not allowed");
    co_return false;
  }
  if (!login_scope_digest_) login_scope_digest_ = digest;

  tfa_pending_ = false;
  forget_trusted_device();
  if (auto secret = cfg::Config::get_option("2fa"); !secret.empty()) {
    require_2fa_ = std::move(secret);
  } else {
    require_2fa_.reset();
  }
  store_login_request(req);
  reset_session_kind();
  if (!co_await check_id_whitelist()) co_return false;

  if (auto refusal = take_session_kind(req)) {
    co_await send_login_error(*refusal);
    co_await vexo_common::sleep(deps_.clock, 1000ms);
    co_return false;
  }
  // A session kind with nothing behind it in this build is refused now,
  // before any password, rather than authorized and left unserved.
  if (auto need = unserved_session_kind(THIS_BUILD, req)) {
    co_await send_login_error(std::string(not_served_refusal(*need)));
    co_return false;
  }
  // While privacy mode is on the host takes no further desktop viewer.
  if (is_desktop_login(req) && privacy_mode::is_in_privacy_mode()) {
    co_await send_login_error("Someone turns on privacy mode, exit");
    co_return false;
  }

  stream_.set_send_timeout(login_send_timeout_ms(req));
  if (!is_ip_or_domain_port(req.username()) && req.username() != cfg::Config::get_id()) {
    co_await send_login_error("Offline");
    co_return false;
  }
  start_cm_link();
  if (auto done = co_await answer_login_without_cm()) co_return *done;
  const bool logon_screen_fallback = connection::logon_screen_fallback();
  if (approval_by_click_only(logon_screen_fallback)) {
    // Without a connection-manager window nobody can accept the session:
    // refuse it rather than hold it until the login time limit.
    if (!serves(THIS_BUILD, LoginNeed::ApprovalByClick)) {
      co_await send_login_error(std::string(not_served_refusal(LoginNeed::ApprovalByClick)));
      co_return false;
    }
    try_start_cm(req.my_id(), req.my_name(), false);
    if (vexo_common::version_to_number(req.version()) >= vexo_common::version_to_number("1.2.0")) {
      co_await send_login_error("No Password Access");
    }
    co_return true;
  }
  if (is_recent_session(false)) {
    if (!co_await send_logon_response()) co_return false;
    try_start_cm(req.my_id(), req.my_name(), authorized_);
    co_return true;
  }
  if (req.password().empty()) {
    try_start_cm(req.my_id(), req.my_name(), false);
    co_return true;
  }
  co_return co_await check_password_login(req, logon_screen_fallback);
}

Task<bool> Connection::check_password_login(const jqb::LoginRequest& req, bool logon_screen_fallback) {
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
  // A known device skips the second factor; no token stays in the record.
  if (auto done = co_await check_trusted_device()) co_return *done;
  if (!co_await send_logon_response()) co_return false;
  try_start_cm(req.my_id(), req.my_name(), authorized_);
  co_return true;
}

// ---- session start ----------------------------------------------------------------------

ConnType Connection::decide_conn_type() const {
  if (file_transfer_) return ConnType::FileTransfer;
  if (port_forward_socket_) return ConnType::PortForward;
  if (port_forward_mux_->active()) return ConnType::PortForward;
  if (view_camera_) return ConnType::ViewCamera;
  if (terminal_) return ConnType::Terminal;
  return ConnType::Remote;
}

Task<bool> Connection::open_port_forward() {
  jqb::PortForward pf = login_request_.port_forward();
  auto [address, is_rdp] = normalize_port_forward_target(pf);
  port_forward_address_ = address;
  if (pf.multiplex() && !serves(THIS_BUILD, LoginNeed::PortForwardMux)) {
    // The login request refuses this already; a login accepted another way
    // (in the connection manager) ends here as well.
    NV_WARN(LOG_TARGET, "Multiplexed port forward requested for {} but not available", address);
    co_await send_login_error(std::string(not_served_refusal(LoginNeed::PortForwardMux)));
    co_return false;
  }
  if (pf.multiplex()) {
    port_forward_mux_->start(address, is_rdp);
    co_return true;
  }
  auto r = co_await vexo_common::async_util::run_with_timeout<asio::ip::tcp::socket>(
      3000, features::connect_target(pf.host(), std::to_string(pf.port())));
  if (!r) {
    if (vexo_common::async_util::is_deadline_elapsed(r)) {
      NV_WARN(LOG_TARGET, "Port forward connect timed out for {}: {}", address, r.error());
    } else {
      NV_WARN(LOG_TARGET, "Port forward connect failed for {}: {}", address, r.error());
    }
    co_await send_login_error(unreachable_target(address, is_rdp));
    co_return false;
  }
  port_forward_socket_ = std::make_unique<PortForwardSocket>(std::move(*r));
  co_return true;
}

// ---- second factor -----------------------------------------------------------------------

namespace {
// The refusal while "2fa" is set but unusable.
constexpr std::string_view kSecondFactorUnusable =
    "Two-factor authentication is not usable on this host; ask its owner to set it up again";
}  // namespace

Task<bool> Connection::on_auth_2fa(const jqb::Auth2FA& answer) {
  // Only the answer to a "2FA Required" of this login counts.
  if (!tfa_pending_) co_return true;
  auto check = co_await check_login_failure(lfc::SECOND_FACTOR_TABLE);
  auto* allowed = std::get_if<lfc::Allowed>(&check);
  if (!allowed) co_return true;
  if (!require_2fa_) {
    lfc::release(lfc::SECOND_FACTOR_TABLE, ip_, *allowed);
    co_return true;
  }
  auto checker = auth_2fa::totp_from_2fa_value(*require_2fa_);
  if (!checker) {
    lfc::release(lfc::SECOND_FACTOR_TABLE, ip_, *allowed);
    NV_ERROR(LOG_TARGET, "#{} The second factor is set but cannot be used: {}", id_, checker.error());
    co_await send_login_error(std::string(kSecondFactorUnusable));
    co_return false;
  }
  const std::int64_t now_s = deps_.clock->unix_ms() / 1000;
  auto ok = checker->accept_code(answer.code(), now_s);
  if (!ok) {
    lfc::release(lfc::SECOND_FACTOR_TABLE, ip_, *allowed);
    NV_WARN(LOG_TARGET, "#{} Second-factor code not checked: {}", id_, ok.error());
    co_return true;
  }
  if (!*ok) {
    update_failure(*allowed, false, lfc::SECOND_FACTOR_TABLE);
    co_await send_login_error("Wrong 2FA Code");
    co_return true;
  }
  update_failure(*allowed, true, lfc::SECOND_FACTOR_TABLE);
  require_2fa_.reset();
  two_factor_ = TwoFactor::Code;
  trusted_device_->code_accepted(answer.trust_this_device());
  // A re-login of this session within the recent-session window skips the
  // code again.
  update_recent_session(session_key(), deps_.clock->now(), [](RecentSession& r) { r.second_factor_passed = true; });
  if (!co_await send_logon_response()) co_return false;
  try_start_cm(login_request_.my_id(), login_request_.my_name(), authorized_);
  co_return true;
}

Task<bool> Connection::on_switch_sides_response(const jqb::SwitchSidesResponse& response) {
  if (!response.has_lr()) co_return true;
  const jqb::LoginRequest& lr = response.lr();
  // The record is used up by this answer, matching or not.
  const auto handed_out = take_switch_sides_request(lr.my_id(), *deps_.clock);
  const auto code = uuid_text(response.uuid());
  // Compared in constant time, like every proof of a login.
  const bool same = handed_out && code && handed_out->size() == code->size() &&
                    sodium_memcmp(handed_out->data(), code->data(), code->size()) == 0;
  if (!same) co_return true;
  if (lr.union_case() != jqb::LoginRequest::UNION_NOT_SET) {
    NV_WARN(LOG_TARGET, "Rejected switch sides response for non-remote-desktop session; closing connection");
    co_await send_login_error("Connection not allowed");
    co_return false;
  }
  reset_session_kind();
  store_login_request(lr);
  if (!co_await check_id_whitelist()) co_return false;
  from_switch_ = true;
  forget_trusted_device();
  primary_auth_ = PrimaryAuth::SwitchSides;
  if (!co_await send_logon_response()) co_return false;
  try_start_cm(lr.my_id(), lr.my_name(), authorized_);
  start_cm_link();
  co_return true;
}

Task<std::optional<bool>> Connection::check_trusted_device() {
  const jqb::LoginRequest& req = login_request_;
  const bool runs = primary_auth_ == PrimaryAuth::Permanent &&
                    (stream_.is_secured() || is_ip_or_domain_port(req.username())) && require_2fa_ && !from_switch_ &&
                    cfg::Config::get_option(trusted_devices::OPTION_ENABLE) != "N" &&
                    (req.trusted_device_v2_supported() || !req.hwid().empty());
  std::string token = std::move(*login_request_.mutable_trusted_device_v2_token());
  login_request_.clear_trusted_device_v2_token();
  auto step = co_await trusted_device_->after_password(runs, std::move(token), hash_);
  if (step.known_device) {
    require_2fa_.reset();
    two_factor_ = TwoFactor::TrustedDevice;
  }
  co_return step.done;
}

void Connection::forget_trusted_device() {
  trusted_device_->clear();
  login_request_.clear_trusted_device_v2_token();
}

Task<bool> Connection::send_logon_response() {
  if (authorized_) co_return true;
  if (require_2fa_ && !is_recent_session(true) && !from_switch_) {
    // A code cannot be checked in this build: refuse rather than ask for one
    // and drop the answer.
    if (!serves(THIS_BUILD, LoginNeed::SecondFactor)) {
      co_await send_login_error(std::string(not_served_refusal(LoginNeed::SecondFactor)));
      co_return false;
    }
    // A second factor that is set but cannot be used (damaged record, secret
    // that no longer unseals) must not quietly leave the password alone in
    // force: such logins are refused until the owner sets it up again.
    auto checker = auth_2fa::totp_from_2fa_value(*require_2fa_);
    if (!checker) {
      NV_ERROR(LOG_TARGET, "#{} The second factor is set but cannot be used: {}", id_, checker.error());
      co_await send_login_error(std::string(kSecondFactorUnusable));
      co_return false;
    }
    auth_2fa::send_2fa_code(*checker, ip_, deps_.clock->unix_ms() / 1000);
    tfa_pending_ = true;
    co_await trusted_device_->send_second_factor_request();
    co_return true;
  }
  tfa_pending_ = false;
  if (auto stop = co_await check_terminal_user()) co_return *stop;
  if (!co_await trusted_device_->confirm(two_factor_ == TwoFactor::Code)) co_return false;
  stream_.reset_message_limits();
  if (login_request_.has_port_forward() && !port_forward_socket_ && !port_forward_mux_->active()) {
    if (!co_await open_port_forward()) co_return false;
  }
  const ConnType conn_type = decide_conn_type();
  authorize(conn_type);
  if (conn_type == ConnType::Remote) {
    const std::string ds = get_display_server();
    if (display_server_kind(ds) == DisplayServer::Other) {
      co_await send_login_error("Unsupported display server type \"" + ds + "\", x11 or wayland expected");
      co_return true;
    }
    // Wayland input from the UI process goes through the RemoteDesktop portal.
    if (display_server_kind(ds) == DisplayServer::Wayland) input::injector().start_wayland_remote_session();
  }
  jqb::Message msg;
  jqb::LoginResponse* res = msg.mutable_login_response();
  jqb::PeerInfo pi;
  if (auto error = fill_peer_info(conn_type, pi)) {
    res->set_error(*error);
  } else {
    *res->mutable_peer_info() = std::move(pi);
  }
  if (!co_await trusted_device_->enroll(*res, two_factor_ == TwoFactor::Code)) co_return false;
  co_await send(msg);
  if (conn_type == ConnType::PortForward) {
    // A plain tunnel's relay moves once the loop has ended.
    move_wanted_ = port_forward_mux_->active();
    // A tunnel's channels are bulk data: its large frames are sealed and
    // opened beside the thread that moves them.
    if (port_forward_mux_->active()) stream_.use_crypto_helpers(true);
    co_return true;
  }
  const bool show_my_cursor_set = apply_login_options();
  if (show_my_cursor_set) co_await display_control_->apply_show_my_cursor();
  co_await start_session(authed_conn_.kind());
  // A link that failed before the login went through is told now.
  if (cm_link_error_) co_return co_await tell_session_without_cm();
  co_return true;
}

void Connection::authorize(ConnType conn_type) {
  login_request_.clear_trusted_device_v2_token();
  authorized_ = true;
  evict_notice_.reset();
  ps::update_temporary_password();
  lfc::forget(lfc::ID_ALLOW_LIST_TABLE, ip_);
  {
    AuthorizedConnection entry;
    entry.session_key = session_key();
    entry.tx = [inbox = inbox_](ipc::Data d) { return inbox->send(event::FromAuthed{std::move(d)}) != SendResult::Closed; };
    entry.conn_id = id_;
    entry.conn_type = conn_type;
    entry.windows_remote_peer =
        conn_type == ConnType::Remote && login_request_.my_platform() == "Windows" &&
        vexo_common::version_to_number(login_request_.version()) >= vexo_common::version_to_number("1.3.9");
    AUTHORIZED_CONNECTIONS().with([&](auto& authed) { authed.push_back(std::move(entry)); });
  }
  update_wake_lock_count();
  authed_conn_ = AuthorizedConnGuard(id_, conn_type, deps_.host);
  if (conn_type == ConnType::Remote || conn_type == ConnType::ViewCamera) {
    auto& qos = video_qos::VIDEO_QOS();
    std::lock_guard lk(qos.lock);
    qos.value.on_connection_open(id_);
  }
  {
    auto& recent = RECENT_SESSIONS();
    std::lock_guard lk(recent.lock);
    auto it = recent.value.find(session_key());
    recent_session_ = it == recent.value.end() ? nullptr : it->second.last_activity;
  }
  if (primary_auth_ == PrimaryAuth::Manager || primary_auth_ == PrimaryAuth::SwitchSides) {
    two_factor_ = TwoFactor::None;
  }
  post_authorized_audit(conn_type);
}

void Connection::post_authorized_audit(ConnType conn_type) {
  nlohmann::json rec{{"peer", nlohmann::json::array({login_request_.my_id(), login_request_.my_name()})},
                     {"type", conn_type_number(conn_type)}};
  if (primary_auth_ != PrimaryAuth::None) rec["primary_auth"] = static_cast<std::uint64_t>(primary_auth_);
  if (two_factor_ != TwoFactor::None) rec["two_factor"] = static_cast<std::uint64_t>(two_factor_);
  post_conn_audit(std::move(rec));
}

std::optional<std::string> Connection::fill_peer_info(ConnType conn_type, jqb::PeerInfo& pi) {
  pi.set_username(host::current_username());
  pi.set_hostname(lowered_hostname());
  pi.set_platform("Linux");
  pi.set_version(PEER_INFO_VERSION);
  {
    nlohmann::json additions = nlohmann::json::object();
    if (display_server_kind(get_display_server()) == DisplayServer::Wayland) additions["is_wayland"] = true;
    if (THIS_BUILD.file_clipboard) {
      additions["has_file_clipboard"] =
          vexo_common::version_to_number(login_request_.version()) >= vexo_common::version_to_number("1.3.8");
    }
    if (THIS_BUILD.view_camera_offer) additions["support_view_camera"] = true;
    if (!additions.empty()) pi.set_platform_additions(additions.dump());
  }
  if (conn_type == ConnType::PortForward) {
    pi.mutable_features()->set_port_forward_mux(port_forward_mux_->active());
    return std::nullopt;
  }
  const bool video = conn_type == ConnType::ViewCamera || conn_type == ConnType::Remote;
  pi.set_sas_enabled(false);
  pi.mutable_features()->set_privacy_mode(!privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty());
  pi.mutable_features()->set_terminal(THIS_BUILD.terminal);
  pi.mutable_features()->set_port_forward_mux(false);
  if (video) {
    const auto enc = offered_encoding(THIS_BUILD, scrap::codec::Encoder::supported_encoding());
    *pi.mutable_encoding() = enc;
    last_supported_encoding_ = enc;
    NV_INFO(LOG_TARGET, "peer info supported_encoding: {}", base::protos::dbg(enc));
  }
  // A camera session starts on the first camera. The camera is looked for
  // at each camera login, so one plugged in since is found.
  if (conn_type == ConnType::ViewCamera) {
    if (auto q = scrap::camera::query_camera_displays(); !q) NV_INFO(LOG_TARGET, "{}", q.error());
    for (auto& d : display_service::camera_displays()) *pi.add_displays() = d;
    pi.set_current_display(0);
    if (auto i = scrap::camera::camera_index_at(0)) {
      if (auto c = scrap::camera::create_camera(*i)) {
        *pi.mutable_resolutions()->add_resolutions() = (*c)->resolution();
        (*c)->stop_stream();
      }
    }
  }
  std::optional<std::string> display_error;
  if (conn_type == ConnType::Remote) {
    auto displays = deps_.desktop_displays();
    if (displays) {
      display_idx_ = displays->primary < displays->displays.size() ? displays->primary : 0;
      for (auto& d : displays->displays) *pi.add_displays() = d;
      pi.set_current_display(static_cast<std::int32_t>(display_idx_));
      for (auto& r : displays->resolutions) *pi.mutable_resolutions()->add_resolutions() = r;
      display_list_ok_ = true;
    } else {
      display_error = displays.error();
    }
  }
  if (video) {
    if (login_request_.option().has_supported_decoding()) {
      scrap::codec::Encoder::update(scrap::codec::EncodingUpdate::update(
          id_, negotiable_decoding(THIS_BUILD, login_request_.option().supported_decoding())));
    } else {
      scrap::codec::Encoder::update(scrap::codec::EncodingUpdate::new_only_vp9(id_));
    }
    // The codec is known from here: its encoder is set up, and the
    // display's capturer opened, while the login answer travels and the
    // desktop services start, not after them.
    if (conn_type == ConnType::Remote && display_list_ok_) {
      video_service::prepare_encoder_ahead(static_cast<std::size_t>(display_idx_));
      video_service::prepare_capturer_ahead(static_cast<std::size_t>(display_idx_));
    }
  }
  if (conn_type == ConnType::Remote) create_wallpaper_remover_if_wanted();
  return display_error;
}

bool Connection::apply_login_options() {
  auto options = std::exchange(options_in_login_, std::nullopt);
  if (!options) return false;
  std::optional<jqb::OptionMessage> kept;
  std::optional<std::string> filtered;
  const ConnType kind = authed_conn_.kind();
  if (kind == ConnType::Remote) {
    kept = *options;
  } else if (kind == ConnType::FileTransfer || kind == ConnType::PortForward) {
    if (options->ByteSizeLong() > 0) filtered = "login.option";
  } else if (auto scoped = scope_login_option(kind, *options)) {
    kept = scoped->option;
    filtered = scoped->dropped;
  } else {
    NV_WARN(LOG_TARGET, "Dropping scoped login options because authorized connection type is unknown");
  }
  if (filtered && !filtered->empty()) {
    NV_DEBUG(LOG_TARGET, "Filtering {} session login options outside scope: {}", session_kind_name(kind), *filtered);
  }
  if (!kept) return false;
  apply_video_options(*this, *kept);
  // The peer's display options; the services they steer apply them as they
  // subscribe.
  apply_bool_option(kept->lock_after_session_end(), options_.lock_after_session_end);
  apply_bool_option(kept->show_remote_cursor(), options_.show_remote_cursor);
  apply_bool_option(kept->disable_keyboard(), options_.disable_keyboard);
  apply_bool_option(kept->show_my_cursor(), options_.show_my_cursor);
  apply_bool_option(kept->disable_clipboard(), options_.disable_clipboard);
  apply_bool_option(kept->disable_audio(), options_.disable_audio);
  apply_bool_option(kept->enable_file_transfer(), options_.enable_file_transfer);
  apply_bool_option(kept->follow_remote_cursor(), options_.follow_remote_cursor);
  apply_bool_option(kept->follow_remote_window(), options_.follow_remote_window);
  if (kept->terminal_persistent() != jqb::OptionMessage::NotSet) {
    terminal_feature_->persistent = kept->terminal_persistent() == jqb::OptionMessage::Yes;
  }
  const int show = kept->show_my_cursor();
  return show == jqb::OptionMessage::Yes || show == jqb::OptionMessage::No;
}

Task<void> Connection::start_session(ConnType conn_type) {
  switch (conn_type) {
    case ConnType::FileTransfer: {
      permissions_.set(Permission::Keyboard, false);
      ipc::data::FS fs;
      fs.value = ipc::fs_request::ReadDir{file_transfer_->first, file_transfer_->second};
      send_to_cm(std::move(fs));
      break;
    }
    case ConnType::Terminal:
      permissions_.set(Permission::Keyboard, false);
      // The session is the terminal user's from here on.
      terminal_user_token_ = true;
      start_terminal();
      break;
    case ConnType::ViewCamera:
      if (auto srv = deps_.server.lock()) {
        std::unique_lock lk(srv->lock);
        srv->value.add_connection(handle());
      }
      permissions_.set(Permission::Keyboard, false);
      co_await send_permission(Permission::Keyboard, false);
      break;
    case ConnType::Remote:
      if (display_list_ok_) start_desktop_services();
      break;
    default:
      break;
  }
}

void Connection::start_terminal() {
  if (!terminal_user_token_) {
    NV_ERROR(LOG_TARGET, "Terminal user token is not set.");
    return;
  }
  if (terminal_feature_->service_id.empty()) terminal_feature_->service_id = "ts_" + uuid_v4();
  terminal_feature_->start();
}

void Connection::start_desktop_services() {
  if (file_transfer_ || port_forward_socket_ || view_camera_ || terminal_ || desktop_services_started_) return;
  desktop_services_started_ = true;
  auto srv = deps_.server.lock();
  if (!srv) return;
  std::vector<std::string> excluded;
  if ((!may(Permission::Keyboard) || options_.disable_keyboard) && !options_.show_remote_cursor) excluded.emplace_back("mouse_cursor");
  if (!options_.show_remote_cursor) excluded.emplace_back("mouse_pos");
  if (!options_.follow_remote_window) excluded.emplace_back("window_focus");
  if (!(may(Permission::Keyboard) && may(Permission::Clipboard) && !options_.disable_clipboard && !options_.disable_keyboard &&
        cfg::get_buildin_option("one-way-clipboard-redirection") != "Y")) {
    excluded.emplace_back("clipboard");
  }
  if (!may(Permission::Clipboard) || options_.disable_clipboard ||
      !(may(Permission::File) && options_.enable_file_transfer && cfg::get_buildin_option("one-way-file-transfer") != "Y")) {
    excluded.emplace_back("file-clipboard");
  }
  if (!may(Permission::Audio) || options_.disable_audio) excluded.emplace_back("audio");
  if (cfg::Config::get_option("allow-auto-disconnect") == "Y") {
    std::uint64_t minutes = 0;
    const std::string v = cfg::Config::get_option("auto-disconnect-timeout");
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), minutes);
    if (ec != std::errc() || p != v.data() + v.size() || minutes == 0) minutes = 10;
    auto_disconnect_timer_ = std::make_pair(deps_.clock->now(), minutes);
  } else {
    auto_disconnect_timer_.reset();
  }
  std::unique_lock lk(srv->lock);
  // The current display's video service exists from here on; the peer
  // subscribes to video with its capture_displays request, not here.
  video_service::ensure_video_service(srv->value, false, static_cast<std::size_t>(display_idx_));
  video_service::prepare_encoder_ahead(static_cast<std::size_t>(display_idx_));
  for (auto& [name, service] : srv->value.services) {
    if (is_video_service_name(name) || name.starts_with(VIDEO_SERVICE_PREFIX) ||
        name.starts_with(CAMERA_SERVICE_PREFIX)) {
      continue;
    }
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    service->on_subscribe(handle());
  }
  srv->value.add_connection(handle());
  cursor_service::start_pointer_poll(deps_.host->pointer);
}

}  // namespace server::connection
