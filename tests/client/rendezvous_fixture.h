// A rendezvous server end whose every frame a test writes: it accepts TCP
// connections on loopback, runs the server's half of the signed key exchange
// (or not), and hands each secured stream to the test's script. For answers
// the shared test rendezvous server does not give (garbage, heartbeats, a
// keep-alive of any size, relay grants with any identifier).
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/legs/handshake.h"
#include "rendezvous.pb.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/stream.h"

namespace clienttest {

class ScriptedServer {
 public:
  using Script = std::function<vexo_common::Task<void>(vexo_common::stream::Stream&)>;
  // `key_exchange` false: the script gets the plain stream at once.
  explicit ScriptedServer(Script script, bool key_exchange = true);
  ~ScriptedServer();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // The server's signing key, Base64 (the option "key").
  std::string key() const;
  int connections() const { return connections_.load(); }
  // The server's voucher for a peer: its ID and signing key, signed.
  client::Bytes vouch(const std::string& id, const client::Bytes& peer_sign_pk) const;

 private:
  vexo_common::Task<void> serve();
  Script script_;
  bool key_exchange_;
  client::Bytes sign_pk_, sign_sk_;
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  std::thread thread_;
};

// Reads the next rendezvous message of a server stream (nothing at its end).
vexo_common::Task<std::optional<jqb::RendezvousMessage>> read_message(vexo_common::stream::Stream& s);

}  // namespace clienttest
