#include "client/features/port_forward.h"

#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/core/address.h"
#include "client/legs/connect.h"
#include "client/core/connection_error.h"
#include "client/core/login.h"
#include "client/core/login_trusted.h"
#include "vexo_common/child_process.h"
#include "vexo_common/async_util.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/forward_pump.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"
#include "vexo_common/thread.h"

extern char** environ;

namespace client::port_forward {

namespace asio = boost::asio;
namespace pfm = port_forward_tunnel;
using tcp = asio::ip::tcp;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;

// ---- the login lock ----------------------------------------------------------------------

Task<LoginLock::Guard> LoginLock::acquire() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = notify_.register_waiter(ex);
    {
      std::lock_guard lk(mu_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
    }
    co_await waiter.wait();
  }
}

void LoginLock::release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  notify_.notify_waiters();
}

// ---- the RDP client ----------------------------------------------------------------------

namespace {

// Starts `argv` found on the search path; waits for it when `wait`.
Status spawn_program(const std::vector<std::string>& argv, bool wait) {
  namespace cp = vexo_common::child_process;
  auto started = cp::spawn({argv[0], argv, true, cp::Stdio::Inherit, cp::Stdio::Inherit, cp::Stdio::Inherit,
                            std::nullopt, false});
  if (!started.child) return Err(std::strerror(started.start_error));
  const pid_t pid = started.child->pid;
  if (wait) {
    (void)cp::wait_status(pid);
  } else {
    // Polled rather than waited for: the process's end stops this job, and
    // an RDP client still open then is left to outlive it.
    vexo_common::run_in_background("rdp-reap", [pid](const vexo_common::StopToken& stop) {
      for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r != 0 && !(r < 0 && errno == EINTR)) return;
        if (stop.wait_for(*vexo_common::system_clock(), std::chrono::milliseconds(500))) return;
      }
    });
  }
  return vexo_common::Ok();
}

}  // namespace

void run_rdp(std::uint16_t port, const std::string& username, const std::string& password) {
  (void)spawn_program({"cmdkey", "/delete:localhost"}, true);
  if (!username.empty() || !password.empty()) {
    std::vector<std::string> argv{"cmdkey", "/generic:localhost"};
    if (!username.empty()) argv.push_back("/user:" + username);
    if (!password.empty()) argv.push_back("/pass:" + password);
    (void)spawn_program(argv, true);
  }
  if (auto st = spawn_program({"mstsc", "/v:localhost:" + std::to_string(port)}, false); !st)
    NV_WARN(LOG_TARGET, "Failed to launch mstsc: {}", st.error());
}

namespace {

std::uint32_t random_bit() {
  thread_local std::minstd_rand gen(randombytes_random() | 1u);
  return static_cast<std::uint32_t>(gen() & 1u);
}

std::string addr_text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void port_forward_log_send_failure(const Status& st, int line) {
  if (!st) NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:1", st.error(), LOG_TARGET, __FILE__, line);
}

// The stream's next frame as a value a spawned task can hand out.
Task<std::optional<Result<std::optional<Bytes>>>> port_forward_next_frame(Stream& stream) { co_return co_await stream.next(); }

// Waits until the local connection has bytes (or its end) to read; never
// completes while `active` is false (until cancelled).
Task<bool> local_readable(tcp::socket& local, bool active) {
  if (!active) {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return false;
  }
  auto [ec] = co_await local.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Task<bool> command_ready(client::CommandChannel& rx, bool active) {
  if (!active) {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return false;
  }
  co_return co_await rx.ready();
}

// One non-blocking read of what the local connection has: the bytes, or
// nullopt at its end or on an error; an empty string when nothing is there.
std::optional<std::string> read_local(tcp::socket& local, std::size_t max) {
  std::string buf(max, '\0');
  boost::system::error_code ec;
  local.non_blocking(true, ec);
  const std::size_t n = local.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::string();
  if (ec || n == 0) return std::nullopt;
  buf.resize(n);
  return buf;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- the byte pump of a plain forwarded connection ----------------------------------------

// The session key stays on the stream: every local chunk crosses as one
// sealed frame, and every frame from the peer is opened before it is written
// locally, as the host's side of the relay does. The first direction to end
// (an end of file or a read error on either side) ends the other; a failed
// send or local write is logged and the next block goes on.
Task<void> port_forward_connection(tcp::socket& local, Stream& stream) {
  NV_INFO(LOG_TARGET, "new port forwarding connection started");
  boost::system::error_code ec;
  local.non_blocking(false, ec);
  namespace pump = vexo_common::forward_pump;
  pump::Options options;
  options.read_start = LOCAL_BUFFER_SIZE;
  options.read_max = LOCAL_READ_MAX;
  options.on_failure = [](const std::string& error) {
    NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:1", error, LOG_TARGET, __FILE__, __LINE__);
    return true;
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (pump::local_to_stream(local, stream, options) || pump::stream_to_local(local, stream, options));
}

Task<void> forward_task(tcp::socket local, std::string peer, Stream stream, std::string early) {
  if (!early.empty()) port_forward_log_send_failure(co_await stream.send_bytes(to_bytes(early)), __LINE__);
  co_await port_forward_connection(local, stream);
  NV_INFO(LOG_TARGET, "connection from {} closed", peer);
  boost::system::error_code ec;
  local.close(ec);
  stream.close();
}

// ---- the login exchange ------------------------------------------------------------------

struct Credentials {
  std::string os_username, os_password, password;
  bool remember = false;
};

struct LoginOutcome {
  std::optional<Stream> stream;
  bool logged_in = false;
  std::optional<std::string> error;
  bool closed = false;
  bool can_multiplex = false;
  bool over_kcp = false;
  bool local_gone = false;
  std::string early;
};

class LoginExchange {
 public:
  LoginExchange(const ListenArgs& a, bool is_rdp, bool tunnel, tcp::socket& local)
      : a_(a), is_rdp_(is_rdp), tunnel_(tunnel), local_(local), lc_(a.session.login_context()) {}

  Task<LoginOutcome> run() {
    LoginOutcome out;
    const client::ConnType kind = is_rdp_ ? client::ConnType::RDP : client::ConnType::PORT_FORWARD;
    // Plain locals for every argument: g++ 12 mishandles default-argument
    // temporaries inside a co_await expression.
    const client::ConnectTimings timings;
    auto connected = co_await client::connect_peer(a_.id, a_.key, a_.token, a_.session.clone(), kind, timings);
    if (!connected) {
      out.error = connected.error();
      co_return out;
    }
    client::ConnectOutcome& c = *connected;
    Stream& stream = c.stream;
    const bool secure = stream.is_secured();
    auto identity = lc_->read(
        [&](const client::LoginContext& l) { return client::trusted_host_identity(l, secure, c.secure.verified_peer_key); });
    if (!identity) {
      out.error = identity.error();
      co_return out;
    }
    attempt_.host_identity = *identity;
    client::set_direct(lc_, c.direct ? client::Direct::Yes : client::Direct::No);
    if (!co_await accept_host_key(c.secure)) {
      out.closed = true;
      co_return out;
    }
    if (!secure) {
      if (!client::is_ip_or_domain_port(a_.id)) {
        out.error = "Secure connection could not be established";
        co_return out;
      }
      if (!co_await client::confirm_insecure_connection(a_.session, *a_.ui_receiver)) {
        out.closed = true;
        co_return out;
      }
    }
    lc_->write([](client::LoginContext& l) { l.enable_trusted_devices = false; });
    auto keepalive =
        co_await client::spawn_client_task(c.keepalive_target, a_.token, c.keepalive_enabled, timings.rendezvous);
    const std::string_view kind_text = c.stream_kind;
    out.over_kcp = kind_text == "KCP" || kind_text == "UDP";
    co_await loop(stream, out);
    if (out.logged_in) {
      // The peer may send frames of any size now.
      out.stream.emplace(std::move(stream));
      out.stream->reset_message_limits();
    }
    out.early = std::move(early_);
    out.local_gone = local_gone_;
    co_return out;
  }

 private:
  // A host reached by address proves its signing key; the first one seen is
  // pinned, and another one later needs the user's word.
  Task<bool> accept_host_key(const client::SecureResult& host) {
    if (host.host_key != client::HostKeyState::FirstUse && host.host_key != client::HostKeyState::Changed)
      co_return true;
    const std::optional<Bytes>& presented = host.verified_peer_key;
    if (host.host_key == client::HostKeyState::Changed) {
      const Bytes old = lc_->read([](const client::LoginContext& l) {
        return vexo_common::password_security::base64_decode(l.get_option(client::HOST_KEY_OPTION)).value_or(Bytes{});
      });
      const std::string old_fp = client::pk_fingerprint(old);
      std::string new_fp = "none";
      if (presented) new_fp = client::pk_fingerprint(*presented);
      if (!co_await client::confirm_changed_host_key(a_.session, *a_.ui_receiver, a_.id, old_fp, new_fp))
        co_return false;
    }
    if (presented)
      lc_->write([&](client::LoginContext& l) {
        l.set_option(client::HOST_KEY_OPTION, vexo_common::password_security::base64_encode(*presented));
      });
    co_return true;
  }

  // Ends with out.logged_in, out.error or out.closed set, or none of them
  // for "no stream".
  Task<void> loop(Stream& stream, LoginOutcome& out) {
    auto ex = co_await asio::this_coro::executor;
    bool commands_open = true;
    for (;;) {
      const bool local_active = !local_gone_ && early_.size() < EARLY_BYTES_LIMIT;
      if (!local_gone_ && !local_active && !paused_logged_) {
        paused_logged_ = true;
        NV_DEBUG(LOG_TARGET, "port forward login holds {} early bytes; local reads wait for the login", early_.size());
      }
      asio::steady_timer timer(ex);
      timer.expires_after(std::chrono::milliseconds(a_.shared->login_read_timeout_ms));
      auto [order, e0, frame, e1, readable, e2, has_command, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, port_forward_next_frame(stream), asio::deferred),
              asio::co_spawn(ex, local_readable(local_, local_active), asio::deferred),
              asio::co_spawn(ex, command_ready(*a_.ui_receiver, commands_open), asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)timer_ec;
      bool progressed = false;
      const bool got_frame = !e0 && frame && *frame && **frame;
      if (order[0] == 0 || got_frame) {
        progressed = true;
        if (e0 || !frame) {
          out.error = "Connection closed: stream read failed";
          co_return;
        }
        if (!*frame) {
          out.error = "Connection closed: " + frame->error();
          co_return;
        }
        if (!**frame) {
          out.error = "Reset by the peer";
          co_return;
        }
        if (co_await on_peer(stream, ***frame, out)) co_return;
      }
      if (order[0] == 2 || (!e2 && has_command)) {
        progressed = true;
        if (order[0] == 2 && !has_command && a_.ui_receiver->closed()) commands_open = false;
        while (auto cmd = a_.ui_receiver->try_receive()) {
          if (co_await on_command(stream, std::move(*cmd), out)) co_return;
        }
      }
      if (order[0] == 1 || (!e1 && readable)) {
        progressed = true;
        auto chunk = read_local(local_, 65536);  // at most one such read past EARLY_BYTES_LIMIT
        if (!chunk) {
          if (!tunnel_) co_return;  // the local client left: no stream
          local_gone_ = true;
        } else {
          early_ += *chunk;
        }
      }
      if (!progressed && order[0] == 3) {
        out.error = "Timeout";
        co_return;
      }
    }
  }

  // True when the exchange ends.
  Task<bool> on_peer(Stream& stream, const Bytes& bytes, LoginOutcome& out) {
    if (!received_) {
      received_ = true;
      client::set_received(lc_, true);
    }
    auto msg = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!msg) {
      out.error = msg.error();
      co_return true;
    }
    switch (msg->union_case()) {
      case jqb::Message::kTestDelay:
        co_await client::handle_test_delay(a_.session, msg->test_delay(), stream);
        co_return false;
      case jqb::Message::kLoginResponse: {
        const auto& res = msg->login_response();
        // As in a normal session: keep a credential the host issued and learn
        // whether it can remember this device, before the answer is handled.
        co_await client::store_trusted_device_credential(res, a_.session, attempt_);
        if (res.union_case() == jqb::LoginResponse::kError) co_return !a_.session.handle_login_error(res.error());
        if (res.union_case() != jqb::LoginResponse::kPeerInfo) co_return false;
        jqb::PeerInfo info = res.peer_info();
        out.can_multiplex = info.has_features() && info.features().port_forward_mux();
        a_.session.handle_peer_info(std::move(info));
        out.logged_in = true;
        co_return true;
      }
      case jqb::Message::kHash:
        saved_ = msg->hash();
        co_return !co_await answer_challenge(stream);
      default:
        co_return false;
    }
  }

  Task<bool> on_command(Stream& stream, client::SessionCommand cmd, LoginOutcome& out) {
    if (std::holds_alternative<client::cmd::Close>(cmd)) {
      out.closed = true;
      co_return true;
    }
    if (auto* login = std::get_if<client::cmd::Login>(&cmd)) {
      Credentials creds{std::move(login->os_username), std::move(login->os_password), std::move(login->password),
                        login->remember};
      if (saved_) {
        co_await login_with_credentials(stream, std::move(creds));
      } else {
        pending_ = std::move(creds);
      }
      co_return false;
    }
    if (auto* send = std::get_if<client::cmd::SendMessage>(&cmd)) {
      if (send->message.has_auth_2fa()) client::mark_trust_answer(attempt_, *send->message.mutable_auth_2fa());
      port_forward_log_send_failure(co_await vexo_common::stream::send(stream, send->message), __LINE__);
    }
    co_return false;
  }

  void write_target() {
    lc_->write([&](client::LoginContext& l) {
      l.port_forward_host = a_.remote_host;
      l.port_forward_port = a_.remote_port;
      l.port_forward_multiplex = tunnel_;
    });
  }

  // The peer's challenge: answered with credentials the user gave before it
  // came, or from what the session knows (or by asking the user).
  Task<bool> answer_challenge(Stream& stream) {
    if (pending_) {
      Credentials creds = std::move(*pending_);
      pending_.reset();
      co_await login_with_credentials(stream, std::move(creds));
      co_return true;
    }
    auto guard = co_await a_.shared->login_lock.acquire();
    write_target();
    co_await client::handle_login_challenge(lc_, a_.password, *saved_, a_.session, &attempt_, stream);
    co_return true;
  }

  Task<void> login_with_credentials(Stream& stream, Credentials creds) {
    auto guard = co_await a_.shared->login_lock.acquire();
    write_target();
    lc_->write([&](client::LoginContext& l) { l.hash = *saved_; });
    co_await client::login_with_password(a_.session, std::move(creds.os_username), std::move(creds.os_password),
                                         std::move(creds.password), creds.remember, &attempt_, stream);
  }

  const ListenArgs& a_;
  bool is_rdp_;
  bool tunnel_;
  tcp::socket& local_;
  client::SharedLoginContext lc_;
  client::TrustedDeviceAttempt attempt_;
  std::string early_;
  std::optional<jqb::Hash> saved_;
  std::optional<Credentials> pending_;
  bool received_ = false;
  bool local_gone_ = false;
  bool paused_logged_ = false;
};

// The plain login: a logged-in stream for exactly this local connection, its
// early bytes already sent.
Task<LoginOutcome> connect_and_login(const ListenArgs& a, bool is_rdp, tcp::socket& local) {
  LoginExchange ex(a, is_rdp, false, local);
  LoginOutcome out = co_await ex.run();
  if (out.stream && !out.early.empty()) {
    port_forward_log_send_failure(co_await out.stream->send_bytes(to_bytes(out.early)), __LINE__);
    out.early.clear();
  }
  co_return out;
}

// The tunnel set-up for the first connection of a multiplexed listener; true
// when the listener must end.
Task<bool> connect_tunnel(const ListenArgs& a, bool is_rdp, tcp::socket local, std::string peer,
                          const std::shared_ptr<pfm::SlotCell>& slot, const std::shared_ptr<pfm::CloseSignal>& close) {
  LoginExchange ex(a, is_rdp, true, local);
  LoginOutcome out = co_await ex.run();
  if (!out.stream) {
    slot->set({pfm::TunnelSlotKind::Failed, nullptr});
    if (out.closed) co_return true;
    if (out.error) client::handle_connection_error(a.session, *out.error);
    co_return false;
  }
  auto executor = local.get_executor();
  if (out.can_multiplex) {
    pfm::TunnelOptions options = a.shared->tunnel;
    options.over_kcp = out.over_kcp;
    auto tunnel = pfm::start_tunnel(executor, std::move(*out.stream), a.session.clone(), slot, close, options);
    if (out.local_gone) co_return false;
    if (auto st = pfm::open_channel(tunnel, a.remote_host, a.remote_port, std::move(local), std::move(out.early)); !st)
      NV_DEBUG(LOG_TARGET, "cannot open channel for {}: {}", peer, st.error());
    co_return false;
  }
  slot->set({pfm::TunnelSlotKind::Legacy, nullptr});
  if (out.local_gone) {
    NV_DEBUG(LOG_TARGET, "legacy peer and local {} already gone", peer);
    co_return false;
  }
  asio::co_spawn(executor, forward_task(std::move(local), peer, std::move(*out.stream), std::move(out.early)),
                 asio::detached);
  co_return false;
}

}  // namespace

// ---- the listener ------------------------------------------------------------------------

namespace {

// Completes when a connection waits to be accepted; after a failed accept,
// after a pause instead.
Task<void> acceptable(tcp::acceptor& acceptor, bool failed) {
  if (failed) {
    co_await vexo_common::async_util::sleep_ms(100);
    co_return;
  }
  auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

Task<Status> listen(ListenArgs a, std::function<void(std::uint16_t)> on_bound) {
  auto ex = co_await asio::this_coro::executor;
  const bool is_rdp = a.local_port == 0;
  auto bound = co_await vexo_common::tcp::new_listener("127.0.0.1:" + std::to_string(a.local_port), true);
  if (!bound) co_return Err(bound.error());
  tcp::acceptor acceptor = std::move(*bound);
  boost::system::error_code ec;
  const tcp::endpoint local_ep = acceptor.local_endpoint(ec);
  if (ec) co_return Err(ec.message());
  acceptor.non_blocking(true, ec);
  NV_INFO(LOG_TARGET, "listening on port {}", addr_text(local_ep));
  if (on_bound) on_bound(local_ep.port());
  if (is_rdp) run_rdp(local_ep.port(), a.shared->rdp_username, a.shared->rdp_password);

  auto slot = std::make_shared<pfm::SlotCell>();
  pfm::CloseSender close_sender;
  auto& rx = *a.ui_receiver;

  // One pass: a command or a connection, looked at in a random order so
  // that neither starves the other; waits when neither is there.
  for (;;) {
    std::optional<client::SessionCommand> command;
    std::optional<tcp::socket> accepted;
    tcp::endpoint peer_ep;
    const bool accept_first = random_bit() == 0;
    bool accept_failed = false;
    for (int i = 0; i < 2 && !command && !accepted; ++i) {
      if ((i == 0) == accept_first) {
        tcp::socket s = vexo_common::cloexec::accept_now(acceptor, ec);
        if (!ec) {
          // A peer that is gone already goes with its socket.
          boost::system::error_code peer_ec;
          peer_ep = s.remote_endpoint(peer_ec);
          if (!peer_ec) accepted.emplace(std::move(s));
        } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
          accept_failed = true;
        }
      } else {
        command = rx.try_receive();
      }
    }
    if (!command && !accepted && rx.closed()) {
      // Every sender is gone: nobody can end this listener any more.
      command = rx.try_receive();
      if (!command) co_return vexo_common::Ok();
    }
    if (!command && !accepted) {
      // A failed accept (out of descriptors, say) would fail again at once:
      // that pass waits for a command only, for a moment.
      auto [order, accept_ex, e1, ready] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, acceptable(acceptor, accept_failed), asio::deferred),
              asio::co_spawn(ex, rx.ready(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)accept_ex;
      (void)e1;
      (void)ready;
      continue;
    }
    if (command) {
      if (std::holds_alternative<client::cmd::Close>(*command)) co_return vexo_common::Ok();
      if (std::holds_alternative<client::cmd::NewRdp>(*command)) {
        std::cout << "receive run_rdp from ui_receiver" << std::endl;
        run_rdp(local_ep.port(), a.shared->rdp_username, a.shared->rdp_password);
      }
      continue;
    }
    tcp::socket local = std::move(*accepted);
    local.non_blocking(true, ec);
    const std::string peer = addr_text(peer_ep);
    NV_INFO(LOG_TARGET, "new connection from {}", peer);
    if (a.shared->multiplex) {
      const pfm::TunnelSlot current = slot->get();
      if (current.kind == pfm::TunnelSlotKind::Ready) {
        if (auto st = pfm::open_channel(current.tunnel, a.remote_host, a.remote_port, std::move(local), {}); !st)
          NV_DEBUG(LOG_TARGET, "cannot open channel for {}: {}", peer, st.error());
        continue;
      }
      if (current.kind != pfm::TunnelSlotKind::Legacy) {
        if (co_await connect_tunnel(a, is_rdp, std::move(local), peer, slot, close_sender.signal()))
          co_return vexo_common::Ok();
        continue;
      }
    }
    LoginOutcome out = co_await connect_and_login(a, is_rdp, local);
    if (!out.stream && out.closed) co_return vexo_common::Ok();
    if (out.error) {
      client::handle_connection_error(a.session, *out.error);
      continue;
    }
    if (!out.stream) continue;
    asio::co_spawn(ex, forward_task(std::move(local), peer, std::move(*out.stream), {}), asio::detached);
  }
}

}  // namespace client::port_forward
