// What a request handler (punch hole, relay, local network, WebRTC answer)
// knows of the mediator that passed the request on: its server and its
// settings. It sits below the mediator, which calls the handlers, so that
// the handlers need nothing of it.
#pragma once

#include <cstdint>
#include <string>

namespace rendezvous_mediator {

inline constexpr std::uint64_t CONNECT_TIMEOUT_MS = 18000;
inline constexpr std::int64_t DEFAULT_KEEP_ALIVE_MS = 60000;

struct RendezvousMediator {
  std::string addr;  // TCP: the stream's local address; UDP: the server's address
  std::string host;  // the server with its port
  std::string host_prefix;
  // Milliseconds; 64 bits, so that a server's value in seconds times 1000
  // times 3/2 cannot overflow.
  std::int64_t keep_alive = DEFAULT_KEEP_ALIVE_MS;
  // Answer a server's local-address request with a relay only, never with a
  // listen on the local network.
  bool intranet_relay_only = false;
};

}  // namespace rendezvous_mediator
