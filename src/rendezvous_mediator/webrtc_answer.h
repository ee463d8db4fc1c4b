// The host's answer to a client's WebRTC offer: the answering stream, the
// routes that carry the client's trickled candidates to it, the task that
// sends this machine's candidates back through the rendezvous server, and
// the answerer task that waits for the channel and hands it to the server
// handshake.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "rendezvous.pb.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace rendezvous_mediator {

inline constexpr std::size_t ICE_QUEUE_CAPACITY = 64;
inline constexpr std::size_t ICE_HASH_RING = 256;
inline constexpr std::uint64_t WEBRTC_CONNECT_WAIT_MS = 18000;

// The channel of one answer's remote candidates (at most 64 waiting).
using IceQueue = vexo_common::Channel<std::string>;

// One session's entry in WEBRTC_CANDIDATE_ROUTES.
struct IceRoute {
  std::shared_ptr<IceQueue> queue;
  std::deque<std::uint64_t> seen;  // hashes of the texts pushed, oldest first
};

// Queues a candidate for the route: false when the queue is closed or full.
// A text already pushed is not queued again (true while the queue is open).
bool push_ice_candidate(IceRoute& route, const std::string& candidate);
// A client's IceCandidate, by session key, to its answer (dropped with a
// throttled line when the key is unknown or the queue is full).
void route_remote_ice_candidate(const std::string& session_key, const std::string& candidate);
// Registers a fresh route under `key`, replacing one that was there.
std::shared_ptr<IceQueue> register_ice_route(const std::string& key);
// Removes the route under `key` when it is still `queue`'s.
void remove_ice_route(const std::string& key, const std::shared_ptr<IceQueue>& queue);
bool has_ice_route(const std::string& key);

// The answers that have not yet connected or failed (at most 16).
std::size_t pending_webrtc_answers();
// Test-only: the answerer's wait for the channel.
void set_webrtc_connect_wait_for_tests(std::uint64_t ms);

// Step "WebRTC answer" of a punch-hole request: the answer endpoint, or the
// empty text when none is made. Starts the answer's tasks.
vexo_common::Task<std::string> answer_webrtc_offer(std::string host, jqb::PunchHole req, vexo_common::SocketAddr peer,
                                                   server::ServerPtr server);

}  // namespace rendezvous_mediator
