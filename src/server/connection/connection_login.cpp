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
#include "clipboard/clipboard_data.h"
#include "server/backends/drm_capturer/availability.h"
#include "server/connection/connection.h"
#include "server/connection/connection_host.h"
#include "server/connection/connection_tunnel.h"
#include "server/services/cursor_service.h"
#include "server/services/privacy_mode.h"
#include "server/services/terminal_service.h"
#include "server/services/input_service.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "server/connection/video_service_connection.h"
#include "server/connection/switch_sides.h"
#include "server/backends/wayland/capture_glue.h"
#include "server/features/port_forward_tunnel.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/compress.h"
#include "vexo_common/config.h"
#include "vexo_common/one_shot.h"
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

// What the kernel may keep unsent of a video session's stream behind the
// bytes in flight: a little more than a typical frame's tail.
constexpr std::size_t kPeerUnsentBytes = 16 * 1024;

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

static_assert(MAX_LOGGED_IN_FRAME > clipboard::MAX_CLIPBOARD_MESSAGE_BYTES &&
                  MAX_LOGGED_IN_FRAME > vexo_common::compress::DECOMPRESS_LIMIT,
              "a logged-in peer's largest frame holds the largest clipboard the host takes in");
static_assert(MAX_MULTIPLEXED_TUNNEL_FRAME > port_forward_mux::READ_CHUNK + 64,
              "a tunnel's largest frame holds a channel's largest chunk and its fields");
static_assert(LOGGED_IN_FRAMES_BUDGET >= MAX_LOGGED_IN_FRAME,
              "one session's largest frame fits in the budget of all sessions' unfinished frames");

// The target text of a port-forward request, and whether the built-in RDP
// default was applied.
std::pair<std::string, bool> normalize_port_forward_target(jqb::PortForward& pf) {
  const bool is_rdp = pf.host() == "RDP" && pf.port() == 0;
  const std::string target = features::normalized_target(pf.host(), pf.port());
  if (is_rdp) {
    pf.set_host("localhost");
    pf.set_port(3389);
  } else if (pf.host().empty()) {
    pf.set_host("localhost");
  }
  return {target, is_rdp};
}

// Runs a blocking step of the DRM verdict off the connection's thread and
// waits for it; false when the job ended abnormally. (The job is passed as a
// named std::function: under GCC 12 a temporary lambda argument of a
// coroutine was destroyed twice.)
Task<bool> await_drm_job(std::string_view name, std::function<void()> job) {
  std::function<bool()> run = [job = std::move(job)] {
    job();
    return true;
  };
  auto done = vexo_common::in_background(name, std::move(run));
  co_return (co_await done.get()).has_value();
}

// A first desktop login on Wayland waits for the DRM verdict that the checks
// after it read: without it the login screen check would refuse a login that
// DRM capture can serve.
Task<void> settle_drm_verdict(std::shared_ptr<drm_capturer::Availability> drm) {
  if (!drm || !std::holds_alternative<drm_capturer::state::Unknown>(drm->state())) co_return;
  std::function<void()> settle = [drm] { (void)drm->check_availability(); };
  if (!co_await await_drm_job("drm-login-settle", std::move(settle)))
    NV_WARN(drm_capturer::kLogTarget, "drm: login availability settlement task failed: the job ended abnormally");
}

// The display list a desktop login sends is the producer's current one, not
// the list cached at the last probe (a monitor plugged in since).
Task<void> refresh_drm_displays(std::shared_ptr<drm_capturer::Availability> drm) {
  if (!drm || !drm->drm_capture_available()) co_return;
  std::function<void()> refresh = [drm] { drm->login_refresh(); };
  (void)co_await await_drm_job("drm-login-refresh", std::move(refresh));
}

// The refusal of a port forward whose target cannot be reached.
std::string unreachable_target(const std::string& address, bool is_rdp) {
  return "Failed to access remote " + (is_rdp ? std::string("RDP") : address) +
         ". Please make sure it is reachable/open.";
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

// What a login builds ahead of its display's first run is kept in the host's
// context, where that run (started by this connection or another) finds it.
video_service::VideoServiceOptions built_ahead_options(std::shared_ptr<HostContext> host) {
  video_service::VideoServiceOptions options;
  options.host = std::move(host);
  return options;
}

}  // namespace

// ---- login request snapshot ------------------------------------------------------------

void Connection::store_login_request(const jqb::LoginRequest& req) {
  login_.store(req);
  media_.set_ack_required(req.video_ack_required());
}

void Connection::reset_session_kind() {
  kind_.reset();
  terminal_feature_->persistent = false;
}

std::optional<std::string> Connection::take_session_kind(const jqb::LoginRequest& req) {
  for (const auto& k : kKindPermissions) {
    if (k.kind == req.union_case() && !policy_.allows(k.key)) return k.refusal;
  }
  std::string tunnel_target;
  if (req.has_port_forward()) {
    jqb::PortForward pf = req.port_forward();
    tunnel_target = normalize_port_forward_target(pf).first;
    // A port that no TCP connection can have: the resolver would take it
    // modulo 65536 and dial another port than the one named everywhere else.
    if (pf.port() < 1 || pf.port() > 65535) {
      NV_WARN(LOG_TARGET, "#{} Port forward to {} refused: not a TCP port", id_, tunnel_target);
      return std::string(INVALID_PORT);
    }
  }
  kind_.take(req, std::move(tunnel_target));
  if (req.has_terminal()) {
    if (const auto& options = login_.options())
      terminal_feature_->persistent = options->terminal_persistent() == jqb::OptionMessage::Yes;
    terminal_feature_->service_id = req.terminal().service_id();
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

// ---- connection manager queue ----------------------------------------------------------

void Connection::try_start_cm(const std::string& peer_id, const std::string& name, bool is_authorized) {
  cm_.await_decision(!is_authorized);
  ipc::data::Login login{.id = id_,
                         .is_file_transfer = kind_.file_transfer().has_value(),
                         .is_view_camera = kind_.view_camera(),
                         .is_terminal = kind_.terminal(),
                         .peer_id = peer_id,
                         .name = name,
                         .avatar = common::image_data_url(login_.request().avatar()),
                         .authorized = is_authorized,
                         .port_forward = kind_.port_forward_address(),
                         .file_transfer_enabled = may(Permission::File),
                         .from_switch = login_.from_switch()};
  ipc::data::set_permissions(login, policy_.permissions());
  send_to_cm(std::move(login));
}

void Connection::start_cm_link() {
  // One link per connection: items queued before it connects wait in the
  // queue and go out in order. It runs on the host's loop of links, beside
  // the connection; its calls that wait for programs run off that loop.
  if (!loop_->running()) return;
  CmSink sink = [inbox = inbox_](ipc::Data data) {
    return inbox->send(event::FromCm{std::move(data)}) != SendResult::Closed;
  };
  // The connection hears how the link ended: a peer waiting for the owner's
  // answer would otherwise wait for a window that never opened.
  auto ended = [inbox = inbox_](std::string error) { (void)inbox->send(event::CmLinkEnded{std::move(error)}); };
  cm_.start(deps_.host->cm_links(), std::move(sink), std::move(ended), deps_.cm_link);
}

Task<bool> Connection::on_event(event::CmLinkEnded e) {
  if (e.error == CM_LINK_EXPECTED_END) co_return true;
  cm_.failed(e.error);
  if (!login_.authorized()) {
    if (auto done = co_await answer_login_without_cm()) co_return *done;
    co_return true;
  }
  co_return co_await tell_session_without_cm();
}

Task<bool> Connection::tell_session_without_cm() {
  const std::string text = std::string(CM_UNAVAILABLE_PREFIX) + *cm_.error();
  if (kind_.file_transfer()) {
    // Every file action of the session is carried out by the connection manager.
    co_await send_close_reason_no_retry(text);
    co_await on_close("connection manager error: " + *cm_.error(), false);
    co_return false;
  }
  // The picture and input go on without the window (chat and the desktop's
  // sound go through its process: the audio service says so in the log).
  NV_WARN(LOG_TARGET, "#{} The session goes on without the connection manager: {}", id_, *cm_.error());
  // A chat or a call asked before the link failed gets its answer now.
  co_await answer_peer_without_cm();
  co_return true;
}

Task<void> Connection::answer_peer_without_cm() {
  if (!cm_.error() || !login_.authorized()) co_return;
  const bool asked = chat_->unanswered || voice_call_->request_pending();
  chat_->unanswered = false;
  if (voice_call_->request_pending()) co_await voice_call_->answer(false);
  if (!asked || !cm_.first_unreachable_notice()) co_return;
  // A box the peer closes: the picture and input go on behind it.
  jqb::Message msg;
  auto* box = msg.mutable_message_box();
  box->set_msgtype("custom-nocancel-nook-hasclose");
  box->set_title("Connection manager");
  box->set_text(std::string(CM_UNAVAILABLE_PREFIX) + *cm_.error() + std::string(CM_UNAVAILABLE_CHAT_NOTE));
  co_await send(msg);
}

Task<std::optional<bool>> Connection::answer_login_without_cm() {
  if (!cm_.error()) co_return std::nullopt;
  if (approval_by_click_only(logon_screen_fallback())) {
    // Only the owner's click could accept this login, and nobody can click.
    co_await send_close_reason_no_retry(std::string(CM_UNAVAILABLE_PREFIX) + *cm_.error());
    co_await on_close("connection manager error: " + *cm_.error(), false);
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
  // Any refusal while a trusted-device step is under way (a blocked code
  // among them) keeps telling the client that it may ask to be remembered.
  res->set_trusted_device_v2_supported(trusted_device_ && trusted_device_->pending() &&
                                       login_.request().trusted_device_v2_supported());
  co_await send(msg);
}

// ---- passwords ---------------------------------------------------------------------------

// ---- failure limits ----------------------------------------------------------------------

Task<lfc::FailureCheck> Connection::check_login_failure(std::size_t index) {
  auto check = lfc::check_and_reserve(index, ip_, lfc::minute_of(deps_.clock->unix_ms()));
  if (auto* blocked = std::get_if<lfc::Blocked>(&check)) {
    co_await send_login_error(blocked->text);
    audit_.post_alarm(static_cast<AlarmType>(blocked->alarm),
                     nlohmann::json{{"ip", ip_}, {"id", login_.request().my_id()}, {"name", login_.request().my_name()}});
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
  const std::string& peer = login_.request().my_id();
  const std::string base = peer.substr(0, peer.find('@'));
  for (const auto& p : patterns) {
    if (wildcard_match(p, peer) || wildcard_match(p, base)) {
      lfc::release(lfc::ID_ALLOW_LIST_TABLE, ip_, *allowed);
      co_return true;
    }
  }
  // The reservation stays as the counted failure.
  co_await send_login_error("Your ID is blocked by the peer");
  audit_.post_alarm(AlarmType::IdNotAllowed,
                   nlohmann::json{{"id", login_.request().my_id()}, {"ip", ip_}, {"name", login_.request().my_name()}});
  co_return false;
}

Task<std::optional<bool>> Connection::check_terminal_user() {
  if (!kind_.check_terminal_user_once()) co_return std::nullopt;
  // A terminal login may name a service that runs already: only the user
  // whose shells it holds joins it again.
  auto service = terminal_service::get_terminal_service(terminal_feature_->service_id);
  if (!service) co_return std::nullopt;
  bool service_is_user;
  {
    std::lock_guard lk((*service)->mu);
    service_is_user = (*service)->owner_peer_id != login_.request().my_id();
  }
  if (!service_is_user) co_return std::nullopt;
  NV_ERROR(LOG_TARGET, "Terminal service user mismatch: ip={} conn_id={} service_is_user=true has_service_token=false",
           ip_, id_);
  co_await send_login_error("Terminal service user mismatch detected.");
  co_await vexo_common::sleep(deps_.clock, 1000ms);
  co_return false;
}

// ---- the login request ------------------------------------------------------------------

Task<bool> Connection::handle_login_request(jqb::LoginRequest req) {
  login_.note_request();
  if (!login_.keeps_scope(req)) {
    NV_WARN(LOG_TARGET, "Rejected login scope change: conn_id={}, initial={}, requested={}", id_,
            login_kind_name(login_.request()), login_kind_name(req));
    co_await send_login_error("Connection not allowed");
    co_return false;
  }

  login_.set_code_asked(false);
  forget_trusted_device();
  login_.read_second_factor();
  store_login_request(req);
  reset_session_kind();
  if (!co_await check_id_whitelist()) co_return false;

  if (auto refusal = take_session_kind(req)) {
    co_await send_login_error(*refusal);
    co_await vexo_common::sleep(deps_.clock, 1000ms);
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
    try_start_cm(req.my_id(), req.my_name(), false);
    if (vexo_common::version_to_number(req.version()) >= vexo_common::version_to_number("1.2.0")) {
      co_await send_login_error("No Password Access");
    }
    co_return true;
  }
  if (login_.is_recent_session(false)) {
    if (!co_await send_logon_response()) co_return false;
    try_start_cm(req.my_id(), req.my_name(), login_.authorized());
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
  if (!login_.validate_password(logon_screen_fallback, ip_)) {
    update_failure(*allowed, false, lfc::PASSWORD_TABLE);
    login_.update_temporary_password_failures(false, ip_);
    co_await send_login_error("Wrong Password");
    try_start_cm(req.my_id(), req.my_name(), false);
    co_return true;
  }
  update_failure(*allowed, true, lfc::PASSWORD_TABLE);
  // A known device skips the second factor; no token stays in the record.
  if (auto done = co_await check_trusted_device()) co_return *done;
  if (!co_await send_logon_response()) co_return false;
  try_start_cm(req.my_id(), req.my_name(), login_.authorized());
  co_return true;
}

// ---- session start ----------------------------------------------------------------------

ConnType Connection::decide_conn_type() const {
  return kind_.conn_type(port_forward_socket_ || port_forward_mux_->active());
}

std::optional<PeerTunnels::Slot> Connection::take_tunnel_slot() {
  return deps_.host->tunnels.take(peer_addr_.ip_bytes());
}

Task<bool> Connection::open_port_forward() {
  jqb::PortForward pf = login_.request().port_forward();
  auto [address, is_rdp] = normalize_port_forward_target(pf);
  kind_.set_port_forward_address(address);
  if (pf.multiplex()) {
    stream_.set_max_frame_size(std::min(stream_.max_frame_size(), MAX_MULTIPLEXED_TUNNEL_FRAME));
    port_forward_mux_->start(address, is_rdp);
    co_return true;
  }
  tunnel_slot_ = take_tunnel_slot();
  if (!tunnel_slot_) {
    NV_WARN(LOG_TARGET, "#{} Port forward to {} refused: the peer holds {} tunnels", id_, address, MAX_TUNNELS_PER_PEER);
    co_await send_login_error(features::TOO_MANY_TUNNELS);
    co_return false;
  }
  auto r = co_await vexo_common::async_util::run_with_timeout<asio::ip::tcp::socket>(
      3000, features::connect_target(pf.host(), std::to_string(pf.port()), &*tunnel_slot_));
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
  if (!login_.code_asked()) co_return true;
  auto check = co_await check_login_failure(lfc::SECOND_FACTOR_TABLE);
  auto* allowed = std::get_if<lfc::Allowed>(&check);
  if (!allowed) co_return true;
  if (!login_.second_factor()) {
    lfc::release(lfc::SECOND_FACTOR_TABLE, ip_, *allowed);
    co_return true;
  }
  auto checker = auth_2fa::totp_from_2fa_value(*login_.second_factor());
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
    co_await trusted_device_->send_second_factor_request("Wrong 2FA Code");
    co_return true;
  }
  update_failure(*allowed, true, lfc::SECOND_FACTOR_TABLE);
  login_.second_factor_passed(TwoFactor::Code);
  trusted_device_->code_accepted(answer.trust_this_device());
  // A re-login of this session within the recent-session window skips the
  // code again.
  login_.remember_code_passed();
  if (!co_await send_logon_response()) co_return false;
  try_start_cm(login_.request().my_id(), login_.request().my_name(), login_.authorized());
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
  login_.set_from_switch();
  forget_trusted_device();
  login_.set_primary_auth(PrimaryAuth::SwitchSides);
  if (!co_await send_logon_response()) co_return false;
  try_start_cm(lr.my_id(), lr.my_name(), login_.authorized());
  start_cm_link();
  co_return true;
}

Task<std::optional<bool>> Connection::check_trusted_device() {
  const jqb::LoginRequest& req = login_.request();
  const bool runs = login_.primary_auth() == PrimaryAuth::Permanent &&
                    (stream_.is_secured() || is_ip_or_domain_port(req.username())) && login_.second_factor() &&
                    !login_.from_switch() &&
                    cfg::Config::get_option(trusted_devices::OPTION_ENABLE) != "N" &&
                    (req.trusted_device_v2_supported() || !req.hwid().empty());
  std::string token = std::move(*login_.request().mutable_trusted_device_v2_token());
  login_.request().clear_trusted_device_v2_token();
  auto step = co_await trusted_device_->after_password(runs, std::move(token), login_.hash());
  if (step.known_device) login_.second_factor_passed(TwoFactor::TrustedDevice);
  co_return step.done;
}

void Connection::forget_trusted_device() {
  trusted_device_->clear();
  login_.request().clear_trusted_device_v2_token();
}

Task<bool> Connection::send_logon_response() {
  if (login_.authorized()) co_return true;
  if (login_.second_factor() && !login_.is_recent_session(true) && !login_.from_switch()) {
    // A second factor that is set but cannot be used (damaged record, secret
    // that no longer unseals) must not quietly leave the password alone in
    // force: such logins are refused until the owner sets it up again.
    auto checker = auth_2fa::totp_from_2fa_value(*login_.second_factor());
    if (!checker) {
      NV_ERROR(LOG_TARGET, "#{} The second factor is set but cannot be used: {}", id_, checker.error());
      co_await send_login_error(std::string(kSecondFactorUnusable));
      co_return false;
    }
    auth_2fa::send_2fa_code(*checker, ip_, deps_.clock->unix_ms() / 1000);
    login_.set_code_asked(true);
    co_await trusted_device_->send_second_factor_request();
    co_return true;
  }
  login_.set_code_asked(false);
  if (auto stop = co_await check_terminal_user()) co_return *stop;
  if (!co_await trusted_device_->confirm(login_.two_factor() == TwoFactor::Code)) co_return false;
  stream_.reset_message_limits();
  // The transport's own limit for a session when it is lower (WebSocket's).
  stream_.set_max_frame_size(std::min(stream_.max_frame_size(), MAX_LOGGED_IN_FRAME));
  stream_.set_frame_budget(deps_.host->logged_in_frames);
  if (login_.request().has_port_forward() && !port_forward_socket_ && !port_forward_mux_->active()) {
    if (!co_await open_port_forward()) co_return false;
  }
  const ConnType conn_type = decide_conn_type();
  authorize(conn_type);
  if (conn_type == ConnType::Remote) {
    if (display_server_kind(deps_.display_server()) == DisplayServer::Wayland)
      co_await settle_drm_verdict(deps_.host->DRM_AVAILABILITY);
    // A Wayland greeter lets no other program see or drive its screen: only
    // DRM scan-out capture, where it works here, serves it.
    if (platform::linux::is_login_screen_wayland() && !deps_.host->DRM_AVAILABILITY->peek_availability()) {
      co_await send_login_error("Wayland login screen is not supported");
      co_return true;
    }
    const std::string ds = deps_.display_server();
    if (display_server_kind(ds) == DisplayServer::Other) {
      co_await send_login_error("Unsupported display server type \"" + ds + "\", x11 or wayland expected");
      co_return true;
    }
    if (display_server_kind(ds) == DisplayServer::Wayland) {
      // Wayland input from the UI process goes through the RemoteDesktop portal.
      input::injector().start_wayland_remote_session(deps_.host->portal_input);
      // Until the host's user has picked a screen in the portal's dialog the
      // peer sees nothing: it is told who has to act.
      if (!deps_.host->DRM_AVAILABILITY->peek_availability() && wayland::capturer_display_info_is_empty()) {
        jqb::Message box_msg;
        auto* box = box_msg.mutable_message_box();
        box->set_msgtype("nook-nocancel-hasclose");
        box->set_title("Wayland");
        box->set_text("Please Select the screen to be shared(Operate on the peer side).");
        co_await send(box_msg);
      }
    }
  }
  if (conn_type == ConnType::Remote && display_server_kind(deps_.display_server()) == DisplayServer::Wayland)
    co_await refresh_drm_displays(deps_.host->DRM_AVAILABILITY);
  jqb::Message msg;
  jqb::LoginResponse* res = msg.mutable_login_response();
  jqb::PeerInfo pi;
  if (auto error = fill_peer_info(conn_type, pi)) {
    res->set_error(*error);
  } else {
    *res->mutable_peer_info() = std::move(pi);
  }
  if (!co_await trusted_device_->enroll(*res, login_.two_factor() == TwoFactor::Code)) co_return false;
  co_await send(msg);
  if (conn_type == ConnType::PortForward) {
    // A plain tunnel's relay moves once the loop has ended.
    if (port_forward_mux_->active()) loop_->want_move();
    // A tunnel's channels are bulk data: its large frames are sealed and
    // opened beside the thread that moves them.
    if (port_forward_mux_->active()) stream_.use_crypto_helpers(true);
    co_return true;
  }
  const bool show_my_cursor_set = apply_login_options();
  if (show_my_cursor_set) co_await display_control_->apply_show_my_cursor();
  co_await start_session(records_.kind());
  // A link that failed before the login went through is told now.
  if (cm_.error()) co_return co_await tell_session_without_cm();
  co_return true;
}

void Connection::authorize(ConnType conn_type) {
  login_.authorize();
  evict_notice_.reset();
  ps::update_temporary_password();
  lfc::forget(lfc::ID_ALLOW_LIST_TABLE, ip_);
  {
    const auto& req = login_.request();
    AuthorizedConnection entry;
    entry.session_key = session_key();
    entry.tx = [inbox = inbox_](ipc::Data d) { return inbox->send(event::FromAuthed{std::move(d)}) != SendResult::Closed; };
    entry.conn_id = id_;
    entry.conn_type = conn_type;
    entry.windows_remote_peer = conn_type == ConnType::Remote && req.my_platform() == "Windows" &&
                                vexo_common::version_to_number(req.version()) >= vexo_common::version_to_number("1.3.9");
    records_.authorize(std::move(entry), deps_.host);
  }
  if (conn_type == ConnType::Remote || conn_type == ConnType::ViewCamera) {
    // Behind a full link an unbounded send buffer holds 256 KiB of old frames
    // (400 ms at 5 Mbit/s) out of the host's sight. Bounded, each send waits
    // for the link itself: the quality control sees a full link in the sends
    // (SessionMedia::wrote), and what goes out after the wait is fresh. The
    // bytes in flight are not limited, so a fast link loses nothing. Only a
    // video session asks it: a tunnel's or a transfer's peer may send a lot
    // before it reads, and the host's writes to it must not wait on that.
    stream_.bound_unsent(kPeerUnsentBytes);
    auto& qos = video_qos::VIDEO_QOS();
    std::lock_guard lk(qos.lock);
    qos.value.on_connection_open(id_);
  }
  audit_.post_conn(login_.authorized_record(conn_type), login_.request().session_id());
}

std::optional<std::string> Connection::fill_peer_info(ConnType conn_type, jqb::PeerInfo& pi) {
  // A file transfer while a login screen's system account is the active
  // user names no user: that account's home is not the peer's business.
  const bool unnamed = conn_type == ConnType::FileTransfer && platform::linux::active_user_has_nologin_shell();
  pi.set_username(unnamed ? std::string() : host::active_username());
  pi.set_hostname(lowered_hostname());
  pi.set_platform("Linux");
  pi.set_version(PEER_INFO_VERSION);
  {
    nlohmann::json additions = nlohmann::json::object();
    if (display_server_kind(deps_.display_server()) == DisplayServer::Wayland) additions["is_wayland"] = true;
    additions["has_file_clipboard"] =
        vexo_common::version_to_number(login_.request().version()) >= vexo_common::version_to_number("1.3.8");
    additions["support_view_camera"] = true;
    if (!additions.empty()) pi.set_platform_additions(additions.dump());
  }
  if (conn_type == ConnType::PortForward) {
    pi.mutable_features()->set_port_forward_mux(port_forward_mux_->active());
    return std::nullopt;
  }
  const bool video = conn_type == ConnType::ViewCamera || conn_type == ConnType::Remote;
  pi.set_sas_enabled(false);
  pi.mutable_features()->set_privacy_mode(!privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty());
  pi.mutable_features()->set_terminal(true);
  pi.mutable_features()->set_port_forward_mux(false);
  if (video) {
    const auto enc = scrap::codec::Encoder::supported_encoding();
    *pi.mutable_encoding() = enc;
    media_.offered(enc);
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
      media_.set_display(displays->primary < displays->displays.size() ? displays->primary : 0);
      for (auto& d : displays->displays) *pi.add_displays() = d;
      pi.set_current_display(static_cast<std::int32_t>(media_.display()));
      for (auto& r : displays->resolutions) *pi.mutable_resolutions()->add_resolutions() = r;
      media_.set_displays_listed();
    } else {
      display_error = displays.error();
    }
  }
  if (video) {
    if (login_.request().option().has_supported_decoding()) {
      scrap::codec::Encoder::update(scrap::codec::EncodingUpdate::update(
          id_, login_.request().option().supported_decoding()));
    } else {
      scrap::codec::Encoder::update(scrap::codec::EncodingUpdate::new_only_vp9(id_));
    }
    // The codec is known from here: its encoder is set up, and the
    // display's capturer opened, while the login answer travels and the
    // desktop services start, not after them.
    if (conn_type == ConnType::Remote && media_.displays_listed()) {
      video_service::prepare_encoder_ahead(media_.display(), built_ahead_options(deps_.host));
      video_service::prepare_capturer_ahead(media_.display(), built_ahead_options(deps_.host));
    }
  }
  if (conn_type == ConnType::Remote) create_wallpaper_remover_if_wanted();
  return display_error;
}

bool Connection::apply_login_options() {
  auto options = login_.take_options();
  if (!options) return false;
  std::optional<jqb::OptionMessage> kept;
  std::optional<std::string> filtered;
  const ConnType kind = records_.kind();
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
  media_.apply_options(*kept);
  // The peer's display options; the services they steer apply them as they
  // subscribe.
  policy_.apply(*kept);
  if (kept->terminal_persistent() != jqb::OptionMessage::NotSet) {
    terminal_feature_->persistent = kept->terminal_persistent() == jqb::OptionMessage::Yes;
  }
  const int show = kept->show_my_cursor();
  return show == jqb::OptionMessage::Yes || show == jqb::OptionMessage::No;
}

Task<void> Connection::start_session(ConnType conn_type) {
  switch (conn_type) {
    case ConnType::FileTransfer: {
      policy_.set(Permission::Keyboard, false);
      ipc::data::FS fs;
      fs.value = ipc::fs_request::ReadDir{kind_.file_transfer()->first, kind_.file_transfer()->second};
      send_to_cm(std::move(fs));
      break;
    }
    case ConnType::Terminal:
      policy_.set(Permission::Keyboard, false);
      // The session is the terminal user's from here on.
      kind_.grant_terminal_user();
      start_terminal();
      break;
    case ConnType::ViewCamera:
      register_camera_view();
      policy_.set(Permission::Keyboard, false);
      co_await send_permission(Permission::Keyboard, false);
      break;
    case ConnType::Remote:
      if (media_.displays_listed()) start_desktop_services();
      break;
    default:
      break;
  }
}

void Connection::start_terminal() {
  if (!kind_.terminal_user()) {
    NV_ERROR(LOG_TARGET, "Terminal user token is not set.");
    return;
  }
  if (terminal_feature_->service_id.empty()) terminal_feature_->service_id = "ts_" + uuid_v4();
  terminal_feature_->start();
}

void Connection::register_camera_view() {
  auto srv = deps_.server.lock();
  if (!srv) return;
  std::unique_lock lk(srv->lock);
  // The viewer sees the first camera from its login on, as the display list
  // it was given starts with it; a second viewer finds its service running.
  if (!display_service::camera_displays().empty()) {
    video_service::ensure_video_service(srv->value, true, 0);
    srv->value.subscribe(video_service::service_name(video_service::VideoSource::Camera, 0), handle(), true);
  }
  srv->value.add_connection(handle());
}

void Connection::start_desktop_services() {
  if (!kind_.desktop() || port_forward_socket_ || !media_.start_desktop_services_once()) return;
  auto srv = deps_.server.lock();
  if (!srv) return;
  const std::vector<std::string> excluded = policy_.excluded_desktop_services();
  media_.start_inactivity_count();
  std::unique_lock lk(srv->lock);
  // The current display's video service exists from here on; the peer
  // subscribes to video with its capture_displays request, not here.
  video_service::ensure_video_service(srv->value, false, media_.display());
  video_service::prepare_encoder_ahead(media_.display(), built_ahead_options(deps_.host));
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
