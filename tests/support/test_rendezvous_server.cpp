/*
 * Plays a rendezvous server with its relay, WebSocket listeners and a STUN responder on loopback,
 * as coroutines on one thread. Rendezvous messages from the various transports meet in one
 * handler, which logs them, takes a copy of the script, and answers or passes them on between a
 * client and the host it asked for. The client's address travels to the host inside the request
 * and comes back in the host's answer, which is how the waiting client is found. State under the
 * mutex is shared with the test thread; connection state belongs to the server thread, and public
 * methods that need it post work there.
 */
#include "test_rendezvous_server.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/stream_messages.h"
#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/password_security.h"
#include "vexo_common/proxy.h"
#include "vexo_common/tcp.h"
#include "vexo_common/tls.h"
#include "vexo_common/websocket.h"

namespace testsupport {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using vexo_common::SocketAddr;
using vexo_common::stream::Stream;
using Bytes = TestRendezvousServer::Bytes;

namespace {

std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes sign_with(const Bytes& content, const std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>& sk) {
  // crypto_sign writes the signature in front of the content, so a 32-byte key becomes 96 bytes:
  // 64 of signature, then the key.
  Bytes out(crypto_sign_BYTES + content.size());
  unsigned long long len = 0;
  crypto_sign(out.data(), &len, content.data(), content.size(), sk.data());
  out.resize(len);
  return out;
}

// Protobuf's variable-length integer: seven bits a byte, lowest first, with the top bit set while
// more follow. 300 is written as 0xAC (its low seven bits, 0x2C, plus 0x80) and then 300 >> 7 =
// 0x02.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The tag is the field number shifted left by three, plus wire type 2 for length-prefixed bytes:
// 0x0A is field 1 and 0x12 field 2. It is written as one byte, which is enough up to field 15.
void put_field(Bytes& out, std::uint8_t tag, const Bytes& v) {
  out.push_back(tag);
  put_varint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

// The signed identity record: field 1 the ID, field 2 the key.
Bytes id_pk_record(const std::string& id, const Bytes& pk) {
  Bytes out;
  // For the ID "42" and a 32-byte key this gives 0A 02 34 32, then 12 20 and the key.
  put_field(out, 0x0A, to_bytes(id));
  put_field(out, 0x12, pk);
  return out;
}

// The signed key-exchange parameters: a tag, then `pk` (1) and `version` (2).
Bytes params_record(const Bytes& pk, std::uint32_t version) {
  static constexpr std::string_view kTag = "zolt-params";
  // The leading tag has no field header of its own. It sets these signed bytes apart from the bare
  // key and the identity record, which are signed with the same secret key.
  Bytes out(kTag.begin(), kTag.end());
  put_field(out, 0x0A, pk);
  // Field 2 with wire type 0: the number follows directly, without a length.
  out.push_back(0x10);
  put_varint(out, version);
  return out;
}

std::uint16_t free_port_block() {
  // Five consecutive free TCP ports (P-1, P, P+1 and the WebSocket ports
  // P+2, P+3) with P free over UDP too.
  for (int attempt = 0; attempt < 200; ++attempt) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t p = probe.local_endpoint().port();
    // Closed before the loop below, which binds this same port again for offset 0.
    probe.close();
    // Keeps the block within valid ports: the lowest is P-1 = 1 for P = 2, the highest P+3 = 65534
    // for P = 65531.
    if (p < 2 || p > 65531) continue;
    bool ok = true;
    // Each probe closes at the end of its turn, so the ports are known free just for that moment;
    // the constructor binds them again and takes another block if one has gone.
    for (int d : {-1, 0, 1, 2, 3}) {
      boost::system::error_code ec;
      asio::ip::tcp::acceptor a(io);
      a.open(asio::ip::tcp::v4(), ec);
      if (!ec) a.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p + d)}, ec);
      if (ec) ok = false;
    }
    boost::system::error_code ec;
    // TCP and UDP ports are counted apart, so a free TCP port says nothing about UDP.
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4(), ec);
    if (!ec) u.bind({asio::ip::address_v4::loopback(), p}, ec);
    if (ec) ok = false;
    if (ok) return p;
  }
  throw std::runtime_error("no free port block on loopback");
}

}  // namespace

// ---- one TCP connection of P or P-1 ----------------------------------------------

struct Conn {
  explicit Conn(Stream s, SocketAddr p, TestRendezvousServer::Via v, asio::any_io_executor ex)
      : stream(std::move(s)), peer(p), via(v), wake(ex) {
    // The timer serves as a signal and is not meant to expire: cancelling it ends the writer's
    // wait.
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  Stream stream;
  SocketAddr peer;
  TestRendezvousServer::Via via;
  bool secured = false;
  bool closed = false;
  // Messages wait here for the writer coroutine, so callers need not suspend and two sends never
  // overlap on the stream.
  std::deque<jqb::RendezvousMessage> outbox;
  asio::steady_timer wake;

  // For the server thread only, as nothing here is locked. A message for a closed connection is
  // dropped. If the writer is in the middle of a send there is no wait to cancel, but it looks at
  // the outbox again afterwards.
  void send(jqb::RendezvousMessage msg) {
    if (closed) return;
    outbox.push_back(std::move(msg));
    wake.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    stream.close();
    // Wakes the writer, so that it sees the flag, ends and lets go of its share of the connection.
    wake.cancel();
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// A client waiting for the host's answer to its punch-hole or relay request.
struct Pending {
  // Weak, so that a waiting request does not keep a dropped connection alive; a null lock() means
  // the client has gone.
  std::weak_ptr<Conn> client;
  std::string host_id;
  std::string uuid;
};

struct TestRendezvousServer::Impl {
  TestRendezvousServer& self;
  Options options;
  // Declared before the acceptors and sockets, which are bound to it, so it is built first and
  // destroyed after them.
  asio::io_context io;
  // Keeps run() from returning while no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  asio::ip::tcp::acceptor main_acceptor{io};
  asio::ip::tcp::acceptor nat_acceptor{io};
  asio::ip::tcp::acceptor relay_acceptor{io};
  asio::ip::udp::socket udp{io};
  asio::ip::udp::socket stun{io};

  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sign_sk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> other_sk{};  // for bad signatures

  // Shared with the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::uint64_t generation = 0;  // counts the changes `changed` announces
  Script script;
  std::vector<Seen> seen;
  std::map<std::string, Registration> registrations;
  int relays_joined = 0;

  // Server thread only.
  std::map<std::string, std::weak_ptr<Conn>> host_streams;  // id -> TCP registration stream
  // A later request from the same address replaces the earlier one, so an answer goes to whoever
  // asked last from there.
  std::map<std::string, Pending> pending_by_addr;           // client address text
  std::map<std::string, Pending> pending_by_uuid;
  // Punch-hole answers kept back by the script, each with its client, until
  // release_punch_hole_responses().
  std::vector<std::pair<std::weak_ptr<Conn>, jqb::RendezvousMessage>> held;
  std::vector<std::weak_ptr<Conn>> conns;
  struct RelayWaiter {
    std::shared_ptr<asio::ip::tcp::socket> socket;
    // Bytes read from the socket past the first frame. They are no longer in the kernel's buffer,
    // so they must be handed on or the other side would miss them.
    Bytes rest;
    std::shared_ptr<Stream> ws;  // a WebSocket side (then no socket)
  };
  // Holds the first side of each uuid; the second side takes the entry out.
  std::map<std::string, RelayWaiter> relay_waiting;

  Impl(TestRendezvousServer& s, Options o) : self(s), options(o) {}

  // A handler works from one copy from start to end, so a change by the test cannot fall in the
  // middle of an answer.
  Script script_copy() const {
    std::lock_guard lk(mu);
    return script;
  }

  void record(Via via, const SocketAddr& from, bool secured, const jqb::RendezvousMessage& msg) {
    std::lock_guard lk(mu);
    // The generation is raised under the same lock as the entry is added, which lets wait_for()
    // notice a change that falls between its check and its wait.
    seen.push_back({std::chrono::steady_clock::now(), via, from, secured, msg});
    ++generation;
    changed.notify_all();
  }

  std::string relay_server(const Script& sc) const {
    return sc.relay_server.empty() ? self.relay_address() : sc.relay_server;
  }

  Bytes signed_identity(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = registrations.find(id);
    // An ID that never registered gives empty bytes, so the answer goes out with an empty key and
    // no signature.
    if (it == registrations.end()) return {};
    return sign_with(id_pk_record(id, it->second.pk), sign_sk);
  }

  // ---- sending to a host -------------------------------------------------------

  void send_udp(const jqb::RendezvousMessage& msg, const SocketAddr& to) {
    // The send finishes after this method returns, so the completion handler holds the buffer
    // until then.
    auto bytes = std::make_shared<std::string>(msg.SerializeAsString());
    udp.async_send_to(asio::buffer(*bytes), vexo_common::endpoint_of<asio::ip::udp::endpoint>(to),
                      [bytes](boost::system::error_code, std::size_t) {});
  }

  // Picks the way by the host's latest registration. Over UDP true means just that a datagram was
  // queued; over TCP the host's stream must still be open. It takes mu itself, so call it without
  // that lock, and on the server thread, since host_streams is not locked.
  bool send_to_host(const std::string& id, const jqb::RendezvousMessage& msg) {
    std::optional<Registration> reg;
    {
      std::lock_guard lk(mu);
      if (auto it = registrations.find(id); it != registrations.end()) reg = it->second;
    }
    if (!reg) return false;
    if (reg->udp) {
      send_udp(msg, reg->addr);
      return true;
    }
    auto it = host_streams.find(id);
    if (it == host_streams.end()) return false;
    auto c = it->second.lock();
    if (!c || c->closed) return false;
    c->send(msg);
    return true;
  }

  // ---- message handling (P, P-1 and UDP) --------------------------------------------

  // `conn` is null for datagrams; `from` is the sender.
  void handle(const jqb::RendezvousMessage& msg, const ConnPtr& conn, const SocketAddr& from, Via via) {
    record(via, from, conn && conn->secured, msg);
    const Script sc = script_copy();
    // Logged first, so a test can still see what a silent server was sent.
    if (sc.silent) return;
    auto reply = [&](const jqb::RendezvousMessage& r) {
      if (conn)
        conn->send(r);
      else
        send_udp(r, from);
    };
    using R = jqb::RendezvousMessage;
    switch (msg.union_case()) {
      case R::kRegisterPeer: {
        const auto& rp = msg.register_peer();
        bool known = false;
        {
          std::lock_guard lk(mu);
          auto it = registrations.find(rp.id());
          known = it != registrations.end() && !it->second.pk.empty();
          // A known host's address and transport are refreshed on each message, so one that
          // changes from UDP to TCP is reached the new way from then on. An unknown one is not
          // added here; the answer asks for its key instead.
          if (known) {
            it->second.udp = !conn;
            it->second.addr = from;
          }
        }
        if (known && conn) host_streams[rp.id()] = conn;
        R r;
        r.mutable_register_peer_response()->set_request_pk(sc.request_pk || !known);
        reply(r);
        break;
      }
      case R::kRegisterPk: {
        const auto& rp = msg.register_pk();
        int result = 0;
        {
          std::lock_guard lk(mu);
          // Taken from the shared script and not from the copy, because each result must be used
          // once; popped from the copy, the same one would come back for every registration.
          if (!script.register_pk_results.empty()) {
            result = script.register_pk_results.front();
            script.register_pk_results.pop_front();
          }
          if (result == jqb::RegisterPkResponse::OK) {
            // Replaces the whole record, so a host that registers again with another key is known
            // by the new one. A scripted failure leaves an earlier registration as it was.
            registrations[rp.id()] = Registration{rp.id(), to_bytes(rp.pk()), to_bytes(rp.uuid()), !conn, from};
            ++generation;
            changed.notify_all();
          }
        }
        if (result == jqb::RegisterPkResponse::OK && conn) host_streams[rp.id()] = conn;
        R r;
        r.mutable_register_pk_response()->set_result(static_cast<jqb::RegisterPkResponse::Result>(result));
        if (sc.keep_alive) r.mutable_register_pk_response()->set_keep_alive(sc.keep_alive);
        reply(r);
        break;
      }
      case R::kPunchHoleRequest: handle_punch_hole_request(msg.punch_hole_request(), conn, from, sc); break;
      case R::kPunchHoleSent: {
        const auto& ps = msg.punch_hole_sent();
        R r;
        auto* resp = r.mutable_punch_hole_response();
        // The address the server saw the host at goes to the client. The socket_addr inside the
        // message is the client's own, sent out with the punch request, and serves to find it
        // below.
        resp->set_socket_addr(to_string(vexo_common::encode_socket_addr(from)));
        resp->set_pk(to_string(signed_identity(ps.id())));
        resp->set_relay_server(ps.relay_server());
        resp->set_nat_type(ps.nat_type());
        resp->set_is_udp(!conn);
        resp->set_socket_addr_v6(ps.socket_addr_v6());
        resp->set_webrtc_sdp_answer(ps.webrtc_sdp_answer());
        answer_client(ps.socket_addr(), r, sc);
        break;
      }
      case R::kLocalAddr: {
        const auto& la = msg.local_addr();
        R r;
        auto* resp = r.mutable_punch_hole_response();
        // Here the client gets the address the host reports for itself, not the one it was seen
        // at.
        resp->set_socket_addr(la.local_addr());
        resp->set_pk(to_string(signed_identity(la.id())));
        resp->set_relay_server(la.relay_server());
        resp->set_is_local(true);
        resp->set_socket_addr_v6(la.socket_addr_v6());
        answer_client(la.socket_addr(), r, sc);
        break;
      }
      case R::kRequestRelay: handle_request_relay(msg.request_relay(), conn, from, sc); break;
      case R::kRelayResponse: {
        // From the host: goes to the client that waits for it.
        const auto& rr = msg.relay_response();
        Pending p;
        // The uuid is tried first, then the client's address. If neither is known, p stays empty,
        // its weak pointer locks to null and the answer is dropped.
        if (auto it = pending_by_uuid.find(rr.uuid()); it != pending_by_uuid.end()) {
          p = it->second;
        } else {
          const auto addr = vexo_common::decode_socket_addr(to_bytes(rr.socket_addr())).to_string();
          if (auto it2 = pending_by_addr.find(addr); it2 != pending_by_addr.end()) p = it2->second;
        }
        auto client = p.client.lock();
        if (!client) break;
        R r = msg;
        auto* out = r.mutable_relay_response();
        const std::string id = rr.has_id() ? rr.id() : p.host_id;
        // Whatever key the host put in is replaced by the identity signed by this server, under
        // the ID in the message or else the ID the client asked for.
        out->set_pk(to_string(signed_identity(id)));
        if (out->relay_server().empty()) out->set_relay_server(relay_server(sc));
        client->send(r);
        break;
      }
      case R::kTestNatRequest: {
        const auto& port = via == Via::NatPort ? sc.nat_port_test : sc.nat_port_main;
        // A scripted port stands in for the one the sender was seen at, separately for the two
        // ports, so a test can make them disagree. Zero means no answer at all.
        const std::int32_t value = port ? *port : from.port();
        if (value == 0) {
          if (conn) conn->close();  // no answer: the asker sees the end of the stream
          break;
        }
        R r;
        r.mutable_test_nat_response()->set_port(value);
        reply(r);
        break;
      }
      case R::kOnlineRequest: {
        const auto& req = msg.online_request();
        // One bit per peer, rounded up to whole bytes and filled from the top bit: ten peers take
        // (10 + 7) / 8 = 2 bytes, and peer 9 is 0x80 >> 1 = 0x40 in the second.
        std::string states((req.peers_size() + 7) / 8, '\0');
        for (int i = 0; i < req.peers_size(); ++i) {
          const std::string& id = req.peers(i);
          bool online;
          {
            std::lock_guard lk(mu);
            // The script can add IDs that never registered, and its offline list wins over both
            // other sources.
            online = (registrations.count(id) || sc.online.count(id)) && !sc.offline.count(id);
          }
          if (online) states[i / 8] = static_cast<char>(states[i / 8] | (0x80 >> (i % 8)));
        }
        R r;
        r.mutable_online_response()->set_states(states);
        reply(r);
        break;
      }
      case R::kIceCandidate: forward_ice_candidate(msg); break;
      default:
        break;
    }
  }

  // ---- WebRTC candidates -------------------------------------------------------

  // A client's candidate names the host it asked for (`id`) and goes over
  // the host's registration; a host's candidate names the client's address
  // as the host got it in its punch request (`socket_addr`) and goes to the
  // connection of the client that waits at that address.
  void forward_ice_candidate(const jqb::RendezvousMessage& msg) {
    const auto& ic = msg.ice_candidate();
    if (ic.socket_addr().empty()) {
      send_to_host(ic.id(), msg);
      return;
    }
    const auto addr = vexo_common::decode_socket_addr(to_bytes(ic.socket_addr())).to_string();
    auto it = pending_by_addr.find(addr);
    if (it == pending_by_addr.end()) return;
    if (auto client = it->second.client.lock()) client->send(msg);
  }

  void handle_punch_hole_request(const jqb::PunchHoleRequest& req, const ConnPtr& conn, const SocketAddr& from,
                                 const Script& sc) {
    using R = jqb::RendezvousMessage;
    // Failures go back over a connection only; an asker over UDP hears nothing.
    auto fail = [&](int failure, const std::string& text) {
      R r;
      r.mutable_punch_hole_response()->set_failure(static_cast<jqb::PunchHoleResponse::Failure>(failure));
      r.mutable_punch_hole_response()->set_other_failure(text);
      if (conn) conn->send(r);
    };
    // Comes before the registration check, so a scripted failure also works for an ID nobody
    // registered, and the host is not told of the request.
    if (sc.punch_failure) return fail(*sc.punch_failure, sc.other_failure);
    bool registered;
    {
      std::lock_guard lk(mu);
      registered = registrations.count(req.id()) != 0;
    }
    if (!registered) return fail(jqb::PunchHoleResponse::ID_NOT_EXIST, "");
    // The key is the text of the same address that goes to the host below, so the host's answer,
    // decoded again, leads back here. For a datagram the stored connection is null and later
    // answers find no client.
    pending_by_addr[from.to_string()] = Pending{conn, req.id(), {}};
    const std::string addr = to_string(vexo_common::encode_socket_addr(from));
    R r;
    // Asks the host for its local address in place of a punch; its reply comes in as a LocalAddr
    // message and is handled above.
    if (sc.intranet) {
      auto* f = r.mutable_fetch_local_addr();
      f->set_socket_addr(addr);
      f->set_relay_server(relay_server(sc));
      f->set_socket_addr_v6(req.socket_addr_v6());
    } else {
      auto* ph = r.mutable_punch_hole();
      ph->set_socket_addr(addr);
      ph->set_relay_server(relay_server(sc));
      ph->set_nat_type(req.nat_type());
      ph->set_udp_port(req.udp_port());
      ph->set_force_relay(req.force_relay() || sc.force_relay);
      ph->set_socket_addr_v6(req.socket_addr_v6());
      ph->set_webrtc_sdp_offer(req.webrtc_sdp_offer());
    }
    // Differs from an unknown ID: the host has registered, but its TCP stream is missing or
    // closed.
    if (!send_to_host(req.id(), r)) fail(jqb::PunchHoleResponse::OFFLINE, "");
  }

  void handle_request_relay(const jqb::RequestRelay& req, const ConnPtr& conn, const SocketAddr& from,
                            const Script& sc) {
    using R = jqb::RendezvousMessage;
    if (!conn) return;
    if (!sc.refuse_relay.empty()) {
      R r;
      r.mutable_relay_response()->set_refuse_reason(sc.refuse_relay);
      conn->send(r);
      return;
    }
    Pending p{conn, req.id(), req.uuid()};
    // Stored under both keys because the host's RelayResponse is matched by uuid or, failing that,
    // by the client's address.
    pending_by_uuid[req.uuid()] = p;
    pending_by_addr[from.to_string()] = p;
    R r;
    *r.mutable_request_relay() = req;
    auto* out = r.mutable_request_relay();
    // The client's request is passed on as it came, except that the address is always the one seen
    // here and an empty relay server is filled in.
    out->set_socket_addr(to_string(vexo_common::encode_socket_addr(from)));
    if (out->relay_server().empty()) out->set_relay_server(relay_server(sc));
    if (!send_to_host(req.id(), r)) {
      R f;
      f.mutable_relay_response()->set_refuse_reason("Remote desktop is offline");
      conn->send(f);
    }
  }

  void answer_client(const std::string& client_addr_bytes, const jqb::RendezvousMessage& r, const Script& sc) {
    const auto addr = vexo_common::decode_socket_addr(to_bytes(client_addr_bytes)).to_string();
    auto it = pending_by_addr.find(addr);
    if (it == pending_by_addr.end()) return;
    // The weak client is stored along with the answer, so a client that leaves before the release
    // is skipped then.
    if (sc.hold_punch_hole_responses) {
      held.emplace_back(it->second.client, r);
      return;
    }
    if (auto c = it->second.client.lock()) c->send(r);
  }

  // ---- TCP connections ----------------------------------------------------------------

  jqb::RendezvousMessage key_exchange(const Bytes& box_pk, bool bad_signature) {
    jqb::RendezvousMessage m;
    auto* kx = m.mutable_key_exchange();
    // The other key makes a well-formed signature that fails to verify under key(), so the client
    // gets as far as the check itself.
    const auto& sk = bad_signature ? other_sk : sign_sk;
    kx->add_keys(to_string(sign_with(box_pk, sk)));
    kx->set_version(options.kx_version);
    // The marker calls for signed parameters even when signed_params is off, while omit_params
    // wins over both. Their version may be scripted to differ from the one in the open message.
    if ((options.signed_params || options.params_required_marker) && !options.omit_params)
      kx->set_signed_params(
          to_string(sign_with(params_record(box_pk, options.params_version.value_or(options.kx_version)), sk)));
    return m;
  }

  awaitable<void> writer(ConnPtr c) {
    while (!c->closed) {
      // A send may suspend while handlers add more messages, so the outbox is looked at again
      // after each one.
      while (!c->outbox.empty() && !c->closed) {
        auto msg = std::move(c->outbox.front());
        c->outbox.pop_front();
        auto st = co_await vexo_common::stream::send_rendezvous(c->stream, msg);
        if (!st) {
          c->close();
          co_return;
        }
      }
      if (c->closed) break;
      // No other handler runs between finding the outbox empty and starting this wait, as both
      // happen on one thread without suspending, so a wake cannot be missed.
      c->wake.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await c->wake.async_wait(asio::as_tuple(use_awaitable));
      (void)ec;
    }
  }

  awaitable<void> serve(asio::ip::tcp::socket socket, Via via) {
    boost::system::error_code ec;
    // Read before the socket is moved away. The error code form gives an empty endpoint, not an
    // exception, if the peer has already gone.
    const SocketAddr peer = vexo_common::address_of(socket.remote_endpoint(ec));
    co_await serve_stream(vexo_common::tcp::wrap(std::move(socket)), peer, via);
  }

  // One connection of the rendezvous service, over TCP or WebSocket.
  awaitable<void> serve_stream(Stream stream, SocketAddr peer, Via via) {
    auto c = std::make_shared<Conn>(std::move(stream), peer, via, io.get_executor());
    // Weak entries: they let the server close live connections without keeping finished ones
    // alive.
    conns.push_back(c);

    // The server speaks first.
    Bytes box_pk(crypto_box_PUBLICKEYBYTES);
    // (Vectors, not arrays: g++ 12 cannot keep arrays in a coroutine frame.)
    Bytes box_sk(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(box_pk.data(), box_sk.data());
    // The top bit of the last byte is not used by X25519, so it can carry the marker while the key
    // pair still works.
    if (options.params_required_marker) box_pk[31] |= 0x80;
    // Sent straight to the stream, before the writer exists, so nothing from the outbox can come
    // ahead of it or overlap it.
    switch (options.first_frame) {
      case FirstFrame::KeyExchange:
      case FirstFrame::BadSignature:
        (void)co_await vexo_common::stream::send_rendezvous(
            c->stream, key_exchange(box_pk, options.first_frame == FirstFrame::BadSignature));
        break;
      case FirstFrame::Garbage: {
        Bytes garbage(5, 0xFF);
        (void)co_await c->stream.send_bytes(std::move(garbage));
        break;
      }
      case FirstFrame::Plain: {
        jqb::RendezvousMessage m;
        m.mutable_register_pk_response()->set_result(jqb::RegisterPkResponse::OK);
        (void)co_await vexo_common::stream::send_rendezvous(c->stream, m);
        break;
      }
      case FirstFrame::Nothing:
        break;
    }

    asio::co_spawn(io, writer(c), asio::detached);
    bool first = true;
    while (!c->closed) {
      auto frame = co_await c->stream.next();
      if (!frame || !*frame) break;
      const Bytes& bytes = **frame;
      if (bytes.empty()) continue;  // keep-alive
      auto msg = base::protos::decode_rendezvous_message(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!msg) break;
      // A key exchange counts only as the first message that is not empty. A client that starts
      // with anything else stays unsecured, and a later key exchange is just logged by handle().
      if (first && msg->union_case() == jqb::RendezvousMessage::kKeyExchange) {
        first = false;
        record(via, peer, false, *msg);
        const auto& kx = msg->key_exchange();
        // The client sends its public box key and a 32-byte session key sealed for this server, 16
        // + 32 = 48 bytes with the authenticator. The sizes are checked because the open call
        // below is told no length for the public key.
        if (kx.keys_size() != 2 || kx.keys(0).size() != crypto_box_PUBLICKEYBYTES ||
            kx.keys(1).size() != crypto_box_MACBYTES + 32)
          break;
        Bytes key(32);
        // Filled with zero bytes by the vector's constructor; the client must have sealed with the
        // same nonce or the open fails.
        const Bytes nonce(crypto_box_NONCEBYTES);
        // The real box key has the marker bit as sent; X25519 ignores it.
        if (crypto_box_open_easy(key.data(), reinterpret_cast<const std::uint8_t*>(kx.keys(1).data()),
                                 kx.keys(1).size(), nonce.data(),
                                 reinterpret_cast<const std::uint8_t*>(kx.keys(0).data()), box_sk.data()) != 0)
          break;
        // box_pk goes in as it was sent, marker bit included, along with the version each side
        // announced.
        vexo_common::secure::KeyExchangeTranscript t{to_bytes(kx.keys(0)), box_pk, options.kx_version, kx.version()};
        auto session_key = vexo_common::secure::SecretKey::from_bytes(key);
        // Wiped before the checks, so that the failing path leaves no key bytes in this buffer
        // either.
        sodium_memzero(key.data(), key.size());
        if (!session_key || !c->stream.set_key(std::move(*session_key), false, t)) break;
        c->secured = true;
        continue;
      }
      first = false;
      handle(*msg, c, peer, via);
    }
    // Each break above ends here, so a failed key exchange also wipes the secret key and closes
    // the connection.
    sodium_memzero(box_sk.data(), box_sk.size());
    c->close();
  }

  awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Via via) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        // A closed acceptor means shutdown and ends the loop; after any other error, such as a
        // peer that left early, accepting goes on.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      if (via == Via::Relay)
        asio::co_spawn(io, relay(std::make_shared<asio::ip::tcp::socket>(std::move(socket))), asio::detached);
      else
        asio::co_spawn(io, serve(std::move(socket), via), asio::detached);
    }
  }

  // ---- UDP on P ------------------------------------------------------------------

  awaitable<void> udp_loop() {
    // Larger than any UDP datagram, so none is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
      if (ec) {
        if (!udp.is_open()) co_return;
        continue;
      }
      auto msg = base::protos::decode_rendezvous_message(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
      if (!msg) continue;
      // The null connection tells handle() to answer by datagram and to register the host as
      // reached over UDP.
      handle(*msg, nullptr, vexo_common::address_of(from), Via::Udp);
    }
  }

  // ---- the relay on P+1 -----------------------------------------------------------

  static awaitable<void> pipe(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec || n == 0) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
      (void)w;
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Passes the end of the stream on to the receiver. Closing the source also ends the opposite
    // pipe, which reads from that socket's peer and writes to it.
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    from->close(ignored);
  }

  awaitable<void> relay(std::shared_ptr<asio::ip::tcp::socket> socket) {
    boost::system::error_code ec;
    const SocketAddr peer = vexo_common::address_of(socket->remote_endpoint(ec));
    vexo_common::bytes_codec::BytesCodec codec;
    // Limits the opening frame to 65,536 bytes; later bytes are piped without this codec.
    codec.set_max_frame_length(64 * 1024);
    vexo_common::bytes_codec::ByteBuffer in;
    std::optional<Bytes> first;
    while (!first) {
      // The result has two layers: an empty outer one is a broken frame and ends the connection,
      // an empty inner one means more bytes are needed.
      auto frame = codec.decode(in);
      if (!frame) co_return;
      if (*frame) {
        first = std::move(**frame);
        break;
      }
      auto room = in.prepare(8192);
      auto [rec, n] = co_await socket->async_read_some(asio::buffer(room.data(), room.size()),
                                                       asio::as_tuple(use_awaitable));
      if (rec || n == 0) co_return;
      in.commit(n);
    }
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>(first->data()), first->size()));
    if (!msg || msg->union_case() != jqb::RendezvousMessage::kRequestRelay) co_return;
    record(Via::Relay, peer, false, *msg);
    const std::string uuid = msg->request_relay().uuid();
    Bytes rest(in.readable().begin(), in.readable().end());
    auto it = relay_waiting.find(uuid);
    if (it == relay_waiting.end()) {
      relay_waiting[uuid] = RelayWaiter{socket, std::move(rest), nullptr};
      // The map's share keeps the socket open after this coroutine ends. Nobody reads it
      // meanwhile, so what the first side sends waits in the kernel.
      co_return;
    }
    RelayWaiter other = std::move(it->second);
    // Taken out before anything suspends, so a third connection with the same uuid starts a new
    // wait and cannot join this pair.
    relay_waiting.erase(it);
    {
      std::lock_guard lk(mu);
      ++relays_joined;
      ++generation;
      changed.notify_all();
    }
    // One side came over WebSocket, so whole messages are exchanged and the TCP side has to be
    // given a framed stream.
    if (other.ws) {
      join_messages(other.ws, framed_relay_side(*socket, rest));
      co_return;
    }
    // Bytes that came behind either side's first frame go across first.
    if (!other.rest.empty()) co_await asio::async_write(*socket, asio::buffer(other.rest), asio::as_tuple(use_awaitable));
    if (!rest.empty()) co_await asio::async_write(*other.socket, asio::buffer(rest), asio::as_tuple(use_awaitable));
    // The pipes start after both writes above are done, so early bytes stay ahead of later ones
    // and no two writes share a socket.
    asio::co_spawn(io, pipe(socket, other.socket), asio::detached);
    asio::co_spawn(io, pipe(other.socket, socket), asio::detached);
  }

  // ---- WebSocket listeners (P+2, P+3, wss) ------------------------------------------

  asio::ip::tcp::acceptor ws_acceptor{io};
  asio::ip::tcp::acceptor ws_relay_acceptor{io};
  asio::ip::tcp::acceptor wss_acceptor{io};
  // Atomic because the test thread reads it without taking mu.
  std::atomic<int> wss_upgrades{0};

  awaitable<void> ws_accept_loop(asio::ip::tcp::acceptor& acceptor, Via via, bool tls) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      // The TLS and WebSocket handshakes run in the connection's own coroutine, so a slow one does
      // not block accepting.
      asio::co_spawn(io, ws_serve(std::move(socket), via, tls), asio::detached);
    }
  }

  awaitable<void> ws_serve(asio::ip::tcp::socket socket, Via via, bool tls) {
    boost::system::error_code ec;
    // Both addresses are read here because the socket is moved into the byte stream next.
    const SocketAddr peer = vexo_common::address_of(socket.remote_endpoint(ec));
    const SocketAddr local = vexo_common::address_of(socket.local_endpoint(ec));
    std::unique_ptr<vexo_common::tcp::ByteStream> bytes =
        std::make_unique<vexo_common::tcp::TcpByteStream>(std::move(socket));
    if (tls) {
      auto session = co_await vexo_common::tls::server_handshake(std::move(bytes), options.wss_cert, options.wss_key);
      if (!session) co_return;
      bytes = std::move(*session);
    }
    std::string target;
    auto s = co_await vexo_common::websocket::accept(std::move(bytes), local, tls, &target);
    if (!s) co_return;
    // Counted once both the TLS handshake and the upgrade have succeeded.
    if (tls) ++wss_upgrades;
    // The requested path wins over the listener's default, which lets the single wss port serve
    // both the rendezvous service and the relay. Any other path keeps the default.
    if (target == "/ws/id") via = Via::WebSocket;
    if (target == "/ws/relay") via = Via::WebSocketRelay;
    if (via == Via::WebSocketRelay)
      co_await ws_relay(std::make_shared<Stream>(std::move(*s)), peer);
    else
      co_await serve_stream(std::move(*s), peer, via);
  }

  // The relay over WebSocket: the first message is the `RequestRelay`; the
  // two sides of one uuid are then joined message by message.
  awaitable<void> ws_relay(std::shared_ptr<Stream> s, SocketAddr peer) {
    auto first = co_await s->next();
    if (!first || !*first) co_return;
    const Bytes& bytes = **first;
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!msg || msg->union_case() != jqb::RendezvousMessage::kRequestRelay) co_return;
    record(Via::WebSocketRelay, peer, false, *msg);
    s->reset_message_limits();
    const std::string uuid = msg->request_relay().uuid();
    auto it = relay_waiting.find(uuid);
    if (it == relay_waiting.end()) {
      // No spare bytes to keep, since a WebSocket side is read in whole messages; the null socket
      // marks the kind of side.
      relay_waiting[uuid] = RelayWaiter{nullptr, {}, s};
      co_return;
    }
    RelayWaiter other = std::move(it->second);
    relay_waiting.erase(it);
    {
      std::lock_guard lk(mu);
      ++relays_joined;
      ++generation;
      changed.notify_all();
    }
    // A waiter has either a stream or a socket, so without ws the socket is set and gets wrapped
    // with its spare bytes.
    join_messages(s, other.ws ? other.ws : framed_relay_side(*other.socket, other.rest));
  }

  // A TCP side of a mixed pair as a framed stream; `rest` came behind its
  // first frame.
  static std::shared_ptr<Stream> framed_relay_side(asio::ip::tcp::socket& socket, const Bytes& rest) {
    boost::system::error_code ec;
    // Must come before the move below, which takes the connection out of the caller's socket; the
    // caller must not use that object afterwards.
    const SocketAddr local = vexo_common::address_of(socket.local_endpoint(ec));
    auto bytes = std::make_unique<vexo_common::proxy::PrefixedByteStream>(
        std::make_unique<vexo_common::tcp::TcpByteStream>(std::move(socket)), std::string(rest.begin(), rest.end()));
    auto s = std::make_shared<Stream>(std::make_unique<vexo_common::tcp::FramedStream>(std::move(bytes), local));
    s->reset_message_limits();
    return s;
  }

  void join_messages(const std::shared_ptr<Stream>& a, const std::shared_ptr<Stream>& b) {
    asio::co_spawn(io, pipe_messages(a, b), asio::detached);
    asio::co_spawn(io, pipe_messages(b, a), asio::detached);
  }

  // Each message as it came, unsealed: the relay holds no session key.
  static awaitable<void> pipe_messages(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
    for (;;) {
      auto m = co_await from->next();
      if (!m || !*m) break;
      if (!co_await to->send_raw(std::move(**m))) break;
    }
    // Closing both ends makes the opposite direction stop too, so the pair always ends together.
    from->close();
    to->close();
  }

  // ---- STUN on [::1] -----------------------------------------------------------------

  awaitable<void> stun_loop() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await stun.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
      if (ec) {
        if (!stun.is_open()) co_return;
        continue;
      }
      // A binding request: type 0x0001, the magic cookie, a transaction ID.
      static constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
      // A STUN header is 20 bytes: type, length, the cookie at offset 4 and the transaction ID at
      // 8. The length test comes first so that stale bytes in the buffer are not read as a header.
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01 || std::memcmp(&buf[4], kCookie, 4) != 0) continue;
      const Script sc = script_copy();
      if (sc.stun_silent) continue;
      const SocketAddr mapped = sc.stun_mapped ? *sc.stun_mapped : vexo_common::address_of(from);
      // XOR-MAPPED-ADDRESS: port and address XORed with the cookie (and, for
      // IPv6, the transaction ID).
      Bytes attr{0x00, static_cast<std::uint8_t>(mapped.is_ipv6() ? 0x02 : 0x01)};
      // The port is masked with the top half of the cookie: 5000 is 0x1388, and 0x1388 ^ 0x2112 =
      // 0x329A, sent as 32 9A.
      const std::uint16_t port = mapped.port() ^ 0x2112;
      attr.push_back(static_cast<std::uint8_t>(port >> 8));
      attr.push_back(static_cast<std::uint8_t>(port & 0xFF));
      const std::string ip = mapped.ip_bytes();
      for (std::size_t i = 0; i < ip.size(); ++i) {
        // The first four bytes use the cookie, which covers all of IPv4. For IPv6, bytes 4 to 15
        // use the transaction ID, buf[8] to buf[19].
        const std::uint8_t mask = i < 4 ? kCookie[i] : buf[8 + (i - 4)];
        attr.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(ip[i]) ^ mask));
      }
      // A success response. Its length counts the attribute's 4-byte header and its value, 4 + 8 =
      // 12 for IPv4 and 4 + 20 = 24 for IPv6; both are multiples of four, so no padding is needed.
      auto out = std::make_shared<Bytes>(Bytes{0x01, 0x01, 0x00, static_cast<std::uint8_t>(4 + attr.size())});
      // The cookie and transaction ID are copied from the request, as the client matches the
      // answer by them.
      out->insert(out->end(), buf.begin() + 4, buf.begin() + 20);
      out->insert(out->end(), {0x00, 0x20, 0x00, static_cast<std::uint8_t>(attr.size())});
      out->insert(out->end(), attr.begin(), attr.end());
      stun.async_send_to(asio::buffer(*out), from, [out](boost::system::error_code, std::size_t) {});
    }
  }
};

// ---- the public face ---------------------------------------------------------------------

TestRendezvousServer::TestRendezvousServer() : TestRendezvousServer(Options{}) {}

TestRendezvousServer::TestRendezvousServer(Options options) : impl_(std::make_unique<Impl>(*this, options)) {
  // Needed before the keys are made. It returns 1 when libsodium was already started, so just a
  // negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  sign_pk_.resize(crypto_sign_PUBLICKEYBYTES);
  // Half of all keys hold any one Base64 character: a few draws find one.
  do {
    crypto_sign_keypair(sign_pk_.data(), impl_->sign_sk.data());
  } while (options.key_holds && key().find(*options.key_holds) == std::string::npos);
  Bytes other_pk(crypto_sign_PUBLICKEYBYTES);
  // The public half is dropped; nothing signed with this key is meant to verify.
  crypto_sign_keypair(other_pk.data(), impl_->other_sk.data());

  auto& im = *impl_;
  const auto lo = asio::ip::address_v4::loopback();
  for (int attempt = 0;; ++attempt) {
    port_ = free_port_block();
    try {
      // These calls throw on failure, so whichever port is taken, control lands in the catch
      // below.
      auto open = [&](asio::ip::tcp::acceptor& a, std::uint16_t p) {
        a.open(asio::ip::tcp::v4());
        a.set_option(asio::socket_base::reuse_address(true));
        a.bind({lo, p});
        a.listen();
      };
      open(im.main_acceptor, port_);
      open(im.nat_acceptor, static_cast<std::uint16_t>(port_ - 1));
      open(im.relay_acceptor, static_cast<std::uint16_t>(port_ + 1));
      open(im.ws_acceptor, ws_port());
      open(im.ws_relay_acceptor, ws_relay_port());
      im.udp.open(asio::ip::udp::v4());
      im.udp.bind({lo, port_});
      break;
    } catch (const boost::system::system_error&) {
      // Another test took a port in between: try another block.
      boost::system::error_code ec;
      // Whatever was opened in this round is closed, since the next round opens the same objects
      // again and an open one would fail.
      im.main_acceptor.close(ec);
      im.nat_acceptor.close(ec);
      im.relay_acceptor.close(ec);
      im.ws_acceptor.close(ec);
      im.ws_relay_acceptor.close(ec);
      im.udp.close(ec);
      // Attempts count from 0, so the 22nd failure is passed on to the caller.
      if (attempt > 20) throw;
    }
  }
  im.stun.open(asio::ip::udp::v6());
  // Port 0 lets the system choose. The socket is IPv6, so the constructor throws on a machine
  // without an IPv6 loopback.
  im.stun.bind({asio::ip::address_v6::loopback(), 0});
  stun_port_ = im.stun.local_endpoint().port();
  if (!options.wss_cert.empty()) {
    im.wss_acceptor.open(asio::ip::tcp::v4());
    im.wss_acceptor.bind({lo, 0});
    im.wss_acceptor.listen();
    wss_port_ = im.wss_acceptor.local_endpoint().port();
    asio::co_spawn(im.io, im.ws_accept_loop(im.wss_acceptor, Via::WebSocket, true), asio::detached);
  }
  // These coroutines are only queued here. None runs before the thread starts below, so the setup
  // so far needs no lock.
  asio::co_spawn(im.io, im.ws_accept_loop(im.ws_acceptor, Via::WebSocket, false), asio::detached);
  asio::co_spawn(im.io, im.ws_accept_loop(im.ws_relay_acceptor, Via::WebSocketRelay, false), asio::detached);

  asio::co_spawn(im.io, im.accept_loop(im.main_acceptor, Via::Tcp), asio::detached);
  asio::co_spawn(im.io, im.accept_loop(im.nat_acceptor, Via::NatPort), asio::detached);
  asio::co_spawn(im.io, im.accept_loop(im.relay_acceptor, Via::Relay), asio::detached);
  asio::co_spawn(im.io, im.udp_loop(), asio::detached);
  asio::co_spawn(im.io, im.stun_loop(), asio::detached);
  im.work.emplace(im.io.get_executor());
  im.thread = std::thread([&im] { im.io.run(); });
}

TestRendezvousServer::~TestRendezvousServer() {
  auto& im = *impl_;
  asio::post(im.io, [&im] {
    boost::system::error_code ec;
    im.main_acceptor.close(ec);
    im.nat_acceptor.close(ec);
    im.relay_acceptor.close(ec);
    im.ws_acceptor.close(ec);
    im.ws_relay_acceptor.close(ec);
    im.wss_acceptor.close(ec);
    im.udp.close(ec);
    im.stun.close(ec);
    for (auto& w : im.conns)
      if (auto c = w.lock()) c->close();
    for (auto& [uuid, waiter] : im.relay_waiting) {
      if (waiter.socket) waiter.socket->close(ec);
      if (waiter.ws) waiter.ws->close();
    }
    im.relay_waiting.clear();
  });
  im.work.reset();
  im.io.stop();
  // The server thread signs with sign_sk, so the key is wiped after the join and not before.
  if (im.thread.joinable()) im.thread.join();
  sodium_memzero(im.sign_sk.data(), im.sign_sk.size());
}

std::string TestRendezvousServer::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TestRendezvousServer::relay_address() const { return "127.0.0.1:" + std::to_string(port_ + 1); }
std::string TestRendezvousServer::nat_test_address() const { return "127.0.0.1:" + std::to_string(port_ - 1); }
std::string TestRendezvousServer::stun_address() const { return "[::1]:" + std::to_string(stun_port_); }

std::string TestRendezvousServer::key() const {
  return vexo_common::password_security::base64_encode(sign_pk_.data(), sign_pk_.size());
}

Bytes TestRendezvousServer::sign(const Bytes& content) const { return sign_with(content, impl_->sign_sk); }

void TestRendezvousServer::script(const std::function<void(Script&)>& change) {
  std::lock_guard lk(impl_->mu);
  // Runs under the lock, so the change must not call seen(), registration() or another method that
  // takes it. Messages handled from then on follow the new script.
  change(impl_->script);
}

std::vector<TestRendezvousServer::Seen> TestRendezvousServer::seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<TestRendezvousServer::Seen> TestRendezvousServer::seen(jqb::RendezvousMessage::UnionCase kind) const {
  std::vector<Seen> out;
  for (auto& s : seen())
    if (s.msg.union_case() == kind) out.push_back(std::move(s));
  return out;
}

bool TestRendezvousServer::wait_for(const std::function<bool(const std::vector<Seen>&)>& ready,
                                    std::chrono::milliseconds limit) const {
  // The check runs on a copy without the server's lock, so that it may ask
  // the server (registration(), seen(), ...) itself.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(impl_->mu);
  for (;;) {
    // Taken under the same lock as the snapshot. If something changes while ready() runs unlocked,
    // the number differs and the wait below returns at once.
    const std::uint64_t gen = impl_->generation;
    const std::vector<Seen> snapshot = impl_->seen;
    lk.unlock();
    const bool ok = ready(snapshot);
    lk.lock();
    if (ok) return true;
    // ready() is asked again only after a change, so a condition that depends on time alone is not
    // noticed. False means the deadline passed without one.
    if (!impl_->changed.wait_until(lk, deadline, [&] { return impl_->generation != gen; })) return false;
  }
}

bool TestRendezvousServer::wait_for_count(jqb::RendezvousMessage::UnionCase kind, std::size_t n,
                                          std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const std::vector<Seen>& all) {
        std::size_t k = 0;
        // The log is never shortened, so this counts from the server's start and not from the
        // call.
        for (const auto& s : all) k += s.msg.union_case() == kind;
        return k >= n;
      },
      limit);
}

std::optional<TestRendezvousServer::Registration> TestRendezvousServer::registration(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->registrations.find(id);
  if (it == impl_->registrations.end()) return std::nullopt;
  return it->second;
}

void TestRendezvousServer::release_punch_hole_responses() {
  // Switched off first, so new answers go straight out. One handled with the older script is in
  // the held list before the posted task runs, as both run on the server thread, so none is left
  // behind.
  script([](Script& s) { s.hold_punch_hole_responses = false; });
  auto& im = *impl_;
  asio::post(im.io, [&im] {
    for (auto& [w, msg] : im.held)
      if (auto c = w.lock()) c->send(msg);
    im.held.clear();
  });
}

bool TestRendezvousServer::send_to_host(const std::string& id, const jqb::RendezvousMessage& msg) {
  auto& im = *impl_;
  std::promise<bool> done;
  auto f = done.get_future();
  // Capturing references works because f.get() keeps this frame alive until the task is done.
  // Called on the server thread it would wait for itself forever.
  asio::post(im.io, [&] { done.set_value(im.send_to_host(id, msg)); });
  return f.get();
}

void TestRendezvousServer::drop_connections() {
  auto& im = *impl_;
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(im.io, [&] {
    for (auto& w : im.conns)
      if (auto c = w.lock()) c->close();
    im.conns.clear();
    // The registrations stay, so a host that was on TCP counts as registered but offline until it
    // registers again, while hosts on UDP are still reached.
    im.host_streams.clear();
    done.set_value();
  });
  f.get();
}

int TestRendezvousServer::wss_upgrades() const { return impl_->wss_upgrades; }

int TestRendezvousServer::relays_joined() const {
  std::lock_guard lk(impl_->mu);
  return impl_->relays_joined;
}

}  // namespace testsupport
