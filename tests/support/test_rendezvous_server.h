// An in-process rendezvous and relay server for tests, on loopback, with its
// own Asio thread. It speaks the rendezvous protocol as hosts and clients of
// this system expect it, and lets a test script its answers and read what it
// saw.
//
// Ports (all chosen free at start): P on 127.0.0.1 over TCP and UDP (the
// rendezvous server: registration, punch-hole and relay requests, online
// query), P-1 over TCP (NAT test and online query), P+1 over TCP (the relay),
// and a STUN binding responder on UDP [::1].
//
// WebSocket listeners, where check_ws maps those addresses: P+2 over ws://
// (the rendezvous service of P and P-1) and P+3 over ws:// (the relay of
// P+1); with Options::wss_cert, one more on wss_port() over wss:// for both,
// told apart by the request path ("/ws/id", "/ws/relay"), as a host name
// with "websocket-port" reaches them. The paths choose the service on the
// ws:// listeners too. Each WebSocket message carries what a TCP frame
// carries; the relay joins WebSocket and TCP sides message by message.
//
// Every TCP connection on P and P-1 begins with the server's `KeyExchange`,
// signed with the server's test key (give key() to both sides as the option
// "key"). A client that answers with its own `KeyExchange` gets an encrypted
// stream; any other first frame is taken as a plain message and the stream
// stays plain (the host's punch answers and relay connections speak plain).
//
// What it passes between the sides:
//  - a client's `PunchHoleRequest` for a registered ID becomes a `PunchHole`
//    (or a `FetchLocalAddr` when scripted) to the host, over the host's TCP
//    registration stream or as a datagram to its UDP address; the host's
//    `PunchHoleSent` (TCP or UDP), `LocalAddr` or `RelayResponse` becomes the
//    client's `PunchHoleResponse` or `RelayResponse`, with the host's identity
//    signed by the server key in `pk`;
//  - a client's `RequestRelay` becomes a `RequestRelay` to the host, and the
//    host's `RelayResponse` goes back to the client;
//  - a client's WebRTC offer goes to the host in the `PunchHole`, the host's
//    answer back in the `PunchHoleResponse` or `RelayResponse`; the client's
//    `IceCandidate`s go to the host it named, the host's to the client at
//    the address they name;
//  - on P+1, two connections whose first (plain) `RequestRelay` names the same
//    uuid are joined, and every byte after that frame goes across unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/protos/messages.h"
#include "vexo_common/socket_addr.h"

namespace testsupport {

class TestRendezvousServer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The server's first frame on every TCP connection of P and P-1.
  enum class FirstFrame {
    KeyExchange,       // signed with the server key
    BadSignature,      // a key exchange signed with another key
    Garbage,           // bytes that are no rendezvous message
    Plain,             // a `RegisterPkResponse` in the clear, no key exchange
    Nothing,           // the server waits for the other side
  };

  struct Options {
    FirstFrame first_frame = FirstFrame::KeyExchange;
    // The key-exchange version offered, and whether signed parameters go
    // with it (always when the box key carries the "required" marker).
    std::uint32_t kx_version = 1;
    bool signed_params = false;
    bool params_required_marker = false;
    // Certificate and key files (PEM) of the wss:// listener; none when empty.
    std::string wss_cert{}, wss_key{};
    // A character the Base64 text of the server key must hold (a "+", which
    // a link's query must carry through).
    std::optional<char> key_holds{};
    // A tampered offer: the signed parameters left out (even under the
    // "required" marker), or signed with another version than the offer's.
    bool omit_params = false;
    std::optional<std::uint32_t> params_version{};
  };

  // What the server answers; change it with script() at any time.
  struct Script {
    // Results of successive `RegisterPk`s (`RegisterPkResponse::Result`
    // values), one taken per request; OK once the queue is empty.
    std::deque<int> register_pk_results;
    // `keep_alive` of every `RegisterPkResponse`, in seconds (0: not sent).
    std::int32_t keep_alive = 0;
    // `request_pk` of `RegisterPeerResponse` also for a known key.
    bool request_pk = false;
    // Answer nothing at all (registrations, requests, NAT tests, queries).
    bool silent = false;
    // Answer every `PunchHoleRequest` at once with this failure
    // (`PunchHoleResponse::Failure`) and text.
    std::optional<int> punch_failure;
    std::string other_failure;
    // Ask the host for a relay (`force_relay` in the `PunchHole`).
    bool force_relay = false;
    // Send the host `FetchLocalAddr` in place of `PunchHole`.
    bool intranet = false;
    // Keep `PunchHoleResponse`s until release_punch_hole_responses().
    bool hold_punch_hole_responses = false;
    // The relay server named to both sides; relay_address() when empty.
    std::string relay_server;
    // Refuse a client's `RequestRelay` with this reason.
    std::string refuse_relay;
    // `port` of `TestNatResponse` on P and on P-1: the source port seen when
    // unset; 0 sends no answer and closes the connection.
    std::optional<std::int32_t> nat_port_main, nat_port_test;
    // IDs reported online (besides those registered) or offline (always).
    std::set<std::string> online, offline;
    // The address a STUN answer reports; the sender's when unset. A silent
    // STUN responder with stun_silent.
    std::optional<vexo_common::SocketAddr> stun_mapped;
    bool stun_silent = false;
  };

  enum class Via { Tcp, Udp, NatPort, Relay, WebSocket, WebSocketRelay };

  // One message the server received.
  struct Seen {
    std::chrono::steady_clock::time_point at;
    Via via;
    vexo_common::SocketAddr from;
    bool secured = false;  // arrived on an encrypted stream
    jqb::RendezvousMessage msg;
  };

  struct Registration {
    std::string id;
    Bytes pk;
    Bytes uuid;
    bool udp = false;  // registered over UDP (else over its TCP stream)
    vexo_common::SocketAddr addr;
  };

  explicit TestRendezvousServer(Options options);
  TestRendezvousServer();
  ~TestRendezvousServer();
  TestRendezvousServer(const TestRendezvousServer&) = delete;
  TestRendezvousServer& operator=(const TestRendezvousServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:P", "127.0.0.1:P+1", "127.0.0.1:P-1", "[::1]:S".
  std::string address() const;
  std::string relay_address() const;
  std::string nat_test_address() const;
  std::string stun_address() const;
  std::uint16_t stun_port() const { return stun_port_; }
  // The WebSocket listeners (P+2, P+3; 0 without a wss certificate).
  std::uint16_t ws_port() const { return static_cast<std::uint16_t>(port_ + 2); }
  std::uint16_t ws_relay_port() const { return static_cast<std::uint16_t>(port_ + 3); }
  std::uint16_t wss_port() const { return wss_port_; }
  // WebSocket upgrades accepted over TLS on wss_port() so far.
  int wss_upgrades() const;

  // The server's Ed25519 public key: Base64 (the option "key") and bytes.
  std::string key() const;
  const Bytes& public_key() const { return sign_pk_; }
  // Signs `content` with the server key (combined form), as the server signs
  // identities.
  Bytes sign(const Bytes& content) const;

  // Changes the script under the server's lock.
  void script(const std::function<void(Script&)>& change);

  // Everything received so far, in order of arrival.
  std::vector<Seen> seen() const;
  std::vector<Seen> seen(jqb::RendezvousMessage::UnionCase kind) const;
  // Waits until `ready` holds for what was seen (re-checked on every new
  // message, registration and joined relay). It runs without the server's
  // lock: it may call the server's other accessors. `limit` only keeps a broken test from hanging: it is no
  // statement about speed. Returns whether `ready` held.
  bool wait_for(const std::function<bool(const std::vector<Seen>&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits until `n` messages of `kind` were seen.
  bool wait_for_count(jqb::RendezvousMessage::UnionCase kind, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  std::optional<Registration> registration(const std::string& id) const;

  // Sends every held `PunchHoleResponse` and stops holding new ones.
  void release_punch_hole_responses();
  // Sends a message to a registered host over its registration channel
  // (its TCP stream or UDP address). False when the ID has none.
  bool send_to_host(const std::string& id, const jqb::RendezvousMessage& msg);
  // Closes every TCP connection the server holds (registrations included).
  void drop_connections();
  // Relay pairs joined so far.
  int relays_joined() const;

 private:
  struct Impl;
  friend struct Impl;

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::uint16_t stun_port_ = 0;
  std::uint16_t wss_port_ = 0;
  Bytes sign_pk_;
};

}  // namespace testsupport
