// One connection round of a controlling session and the thread that runs
// it: the connect, the checks of the new link (the host key, the host's
// identity, an insecure link the user must accept), the select loop, and the
// record of the round's end. The loop's parts live beside it: the select loop
// (select_loop.cpp), the peer's messages (peer_messages.cpp, peer_notes.cpp),
// video (video_frames.cpp, frame_rate_control.cpp) and the UI's commands
// (ui_commands.cpp).
#include "client/io_loop/io_loop.h"
#include "client/core/login_trusted.h"
#include "client/features/file_jobs.h"

#include <boost/asio/io_context.hpp>

#include "base/stream_messages.h"
#include "client/core/address.h"
#include "client/core/connection_error.h"
#include "client/features/port_forward_session.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/webrtc/signalling.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace client::io_loop {

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
using vexo_common::Task;
using vexo_common::stream::Stream;

IoLoop::IoLoop(Session session, std::shared_ptr<CommandChannel> channel, Timings timings)
    : session_(std::move(session)),
      channel_(std::move(channel)),
      timings_(std::move(timings)),
      chroma_(make_shared_locked<std::optional<jqb::Chroma>>()) {}

// Destroying an entry closes its channel and joins its decoder thread. Clearing here ends those
// threads while the loop's other members still exist, whatever their order of declaration.
IoLoop::~IoLoop() {
  video_entries_.clear();
  prepared_video_.clear();
}

const VideoEntry* IoLoop::video_entry(std::size_t display) const {
  auto it = video_entries_.find(display);
  return it == video_entries_.end() ? nullptr : it->second.get();
}

// A failed send is only logged, with the place given in at, and the caller is not told. Code that
// awaits this must not take its return as delivery.
Task<void> IoLoop::send(Stream& stream, const jqb::Message& msg, vexo_common::CallSite at) {
  auto st = co_await vexo_common::stream::send(stream, msg);
  if (!st) NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:1", st.error(), LOG_TARGET, at.file, at.line);
}

// closed_ lets one reason through per loop; a later call returns without sending.
Task<void> IoLoop::send_close_reason(Stream& stream, std::string reason) {
  if (closed_) co_return;
  jqb::Message msg;
  msg.mutable_misc()->set_close_reason(std::move(reason));
  co_await send(stream, msg);
  closed_ = true;
}

// Ends a round in the session's record, unless a newer round has begun there. With the record at
// 5, a late end of round 4 changes nothing and on_exit_clipboard is told it is not current.
// UINT32_MAX against 0 counts as older, because the counter has wrapped. Comparison and change
// happen in one locked step, so no reconnect can slip between them.
void IoLoop::on_exit(std::uint32_t round) {
  const bool current = session_.connection_round().with([round](RoundRecord& r) {
    const bool older = round < r.round || (round == UINT32_MAX && r.round == 0);
    if (!older) r.state = RoundState::Disconnected;
    return !older;
  });
  on_exit_clipboard(current);
}

// ---- the round ------------------------------------------------------------------------

Task<void> IoLoop::run(std::string key, std::string token, std::uint32_t round) {
  const ConnType conn_type = connection_kind();
  const std::string peer_id = get_id(session_.login_context());

  ConnectTimings connect_timings;
  connect_timings.handshake_step_ms = timings_.handshake_step_ms;
  connect_timings.rendezvous.clock = timings_.clock;
  // Every normal way out of run passes through on_exit, a failed connect included. Otherwise the
  // record would keep its state and the clipboard would not be released.
  auto connected = co_await connect_peer(peer_id, key, token, session_.clone(), conn_type, connect_timings);
  if (!connected) {
    handle_connection_error(session_, connected.error());
    on_exit(round);
    co_return;
  }
  ConnectOutcome& out = *connected;
  // The health check to the rendezvous server lives as long as this round.
  std::optional<StopSender> health_check =
      co_await spawn_client_task(out.keepalive_target, token, out.keepalive_enabled, connect_timings.rendezvous);
  // The round counts as connected before accept_link has asked its questions. If the link is
  // refused, on_exit below sets it back to Disconnected.
  session_.connection_round().with([](RoundRecord& r) { r.state = RoundState::Connected; });
  if (co_await accept_link(out, peer_id, conn_type)) {
    co_await serve(out.stream, out.direct, std::move(out.kcp_last_heard));
    NV_DEBUG(LOG_TARGET, "Exit io_loop of id={}", peer_id);
    out.stream.close();
  }
  on_exit(round);
}

// Kinds outside the three listed connect as DEFAULT_CONN. PORT_FORWARD and RDP do not get this
// far, as session_io_loop hands them on earlier.
ConnType IoLoop::connection_kind() const {
  const ConnType kind = session_.conn_type();
  switch (kind) {
    case ConnType::FILE_TRANSFER:
    case ConnType::VIEW_CAMERA:
    case ConnType::TERMINAL: return kind;
    default: return ConnType::DEFAULT_CONN;
  }
}

// Decides whether the loop may serve this link; false ends the round. The host key comes first,
// since the identity is built from the key checked there. The UI hears of the link before the
// question about an insecure one is put to the user.
Task<bool> IoLoop::accept_link(ConnectOutcome& out, const std::string& peer_id, ConnType conn_type) {
  Stream& stream = out.stream;
  const bool secure = stream.is_secured();
  if (!co_await accept_host_key(out.secure, peer_id, stream)) co_return false;
  if (!take_host_identity(secure, out.secure)) co_return false;
  const SharedLoginContext lc = session_.login_context();
  // Reset for each new link, so that a value from an earlier one does not carry over.
  lc->write([](LoginContext& c) { c.enable_trusted_devices = false; });
  // A WebRTC link whose remote candidate is an IPv6 address says so.
  std::string label = out.stream_kind;
  if (auto pair = vexo_common::webrtc::selected_pair(stream);
      pair && vexo_common::webrtc::pair_text_remote_is_ipv6(*pair))
    label = "WebRTC/IPv6";
  session_.ui_handler().push_event("connection_ready", {{"secure", secure ? "true" : "false"},
                                                        {"direct", out.direct ? "true" : "false"},
                                                        {"stream_type", label}});
  // An unsecured link is possible only when the peer was addressed directly by IP or domain with
  // port, and then only if the user agrees. For a plain id it is an error with no choice.
  if (!secure) {
    if (!is_ip_or_domain_port(peer_id)) {
      session_.msgbox("error", "Error", "Secure connection could not be established", "");
      co_await send_close_reason(stream, "");
      co_return false;
    }
    if (!co_await confirm_insecure_connection(session_, *channel_)) {
      co_await send_close_reason(stream, "");
      co_return false;
    }
  }
  set_direct(lc, out.direct ? Direct::Yes : Direct::No);
  // Only display and camera sessions report the fingerprint. Without a verified key it is computed
  // from empty bytes.
  if (conn_type == ConnType::DEFAULT_CONN || conn_type == ConnType::VIEW_CAMERA)
    session_.ui_handler().push_event(
        "fingerprint", {{"fingerprint", pk_fingerprint(out.secure.verified_peer_key.value_or(Bytes{}))}});
  co_return true;
}

// Compares the host's key state with what is pinned and returns whether to go on. An unverifiable
// host passes with a warning and pins nothing, a first key is pinned without a question, and a
// changed one needs the user's consent.
Task<bool> IoLoop::accept_host_key(const SecureResult& host, const std::string& peer_id, Stream& stream) {
  if (host.host_key == HostKeyState::Unverifiable) {
    NV_WARN(LOG_TARGET, "The host at {} presented no signing key: the link is encrypted but its identity is not checked",
            peer_id);
    co_return true;
  }
  // For the remaining states there is nothing to ask or store.
  if (host.host_key != HostKeyState::FirstUse && host.host_key != HostKeyState::Changed) co_return true;
  const SharedLoginContext lc = session_.login_context();
  const std::optional<Bytes>& presented = host.verified_peer_key;
  if (host.host_key == HostKeyState::Changed) {
    // The pinned key is stored as base64. If it does not decode, the user sees the fingerprint of
    // empty bytes as the old one.
    const Bytes old = lc->read([](const LoginContext& c) {
      return ps::base64_decode(c.get_option(HOST_KEY_OPTION)).value_or(Bytes{});
    });
    // Plain locals: g++ 12 mishandles temporaries of a conditional inside
    // a co_await expression.
    const std::string old_fp = pk_fingerprint(old);
    std::string new_fp = "none";
    if (presented) new_fp = pk_fingerprint(*presented);
    // Suspends until the user answers through the command channel. Nothing has been written yet,
    // so a refusal leaves the old key pinned and the same question comes up at the next connect.
    bool go_on = co_await confirm_changed_host_key(session_, *channel_, peer_id, old_fp, new_fp);
    if (!go_on) {
      co_await send_close_reason(stream, "");
      co_return false;
    }
  }
  // A key is pinned only when the host proved it; going on with a host that
  // presented none keeps the pinned key.
  if (presented) {
    NV_INFO(LOG_TARGET, "Pinned the host key of {}: {}", peer_id, pk_fingerprint(*presented));
    lc->write([&](LoginContext& c) { c.set_option(HOST_KEY_OPTION, ps::base64_encode(*presented)); });
  }
  co_return true;
}

// Fixes the identity that this round's trusted-device login is tied to. If none can be derived,
// the user sees the error text and accept_link ends the round.
bool IoLoop::take_host_identity(bool secure, const SecureResult& host) {
  auto identity = session_.login_context()->read(
      [&](const LoginContext& c) { return trusted_host_identity(c, secure, host.verified_peer_key); });
  if (!identity) {
    session_.msgbox("error", "Error", identity.error(), "");
    return false;
  }
  // Starts from a fresh attempt, so nothing from an earlier host remains beside the new identity.
  trusted_host_ = TrustedDeviceAttempt{};
  trusted_host_.host_identity = *identity;
  return true;
}

// ---- the session thread -----------------------------------------------------------------------

Task<void> session_io_loop(Session session, std::uint32_t round, Timings timings) {
  auto channel = std::make_shared<CommandChannel>();
  // However the loop ends, later commands are dropped, and so are those it
  // left unread.
  struct CloseOnExit {
    std::shared_ptr<CommandChannel> ch;
    ~CloseOnExit() {
      // Closing comes first: a command sent between the two calls would otherwise stay in the
      // channel after the clear. The guard is declared outside the loop's scope, so it runs once
      // the IoLoop is gone.
      ch->close();
      ch->clear();
    }
  } close_on_exit{channel};
  // Set before the connect, because the questions in accept_link are answered through this same
  // channel. The round number goes with it.
  session.set_sender(channel, round);
  const std::string token = cfg::LocalConfig::get_option("access_token");
  const std::string key = cfg::Config::get_option("key");
  const ConnType kind = session.conn_type();
  // Forwarding sessions leave here: no IoLoop is built for them, so neither on_exit nor the saving
  // of file jobs below applies.
  if (kind == ConnType::PORT_FORWARD || kind == ConnType::RDP) {
    co_await port_forward_session::run(session, channel, key, token);
    co_return;
  }
  {
    IoLoop loop(session, channel, std::move(timings));
    co_await loop.run(key, token, round);
    // Has to run while loop still exists, since the jobs belong to it. A round that ended before
    // login saves nothing, so earlier saved jobs are not replaced by its empty list.
    if (loop.logged_in()) save_unfinished_jobs(session, loop.file_jobs());
  }
}

// Body of the session's thread: block_on drives session_io_loop on a private io_context until it
// finishes. Exceptions stop here, because one that escapes a thread's function ends the whole
// process.
void run_session_io_loop(Session session, std::uint32_t round) {
  try {
    asio::io_context io(1);
    // A forwarding session's thread moves bulk data: it looks for the next
    // completion a little while before it sleeps.
    const ConnType kind = session.conn_type();
    // Worked out before session is moved into the coroutine below. Other kinds get zero and do not
    // linger.
    const auto linger = kind == ConnType::PORT_FORWARD || kind == ConnType::RDP ? au::kBulkLinger
                                                                                 : std::chrono::microseconds{};
    au::block_on(io, session_io_loop(std::move(session), round), linger);
  } catch (const std::exception& e) {
    NV_ERROR(LOG_TARGET, "Session thread ended: {}", e.what());
  }
}

}  // namespace client::io_loop
