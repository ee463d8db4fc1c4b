// A message stream over one reliable, ordered WebRTC data channel, on
// GStreamer's webrtcbin (one pipeline per peer connection).
//
// The offering side makes a stream from an empty endpoint: it opens the
// channel "bootstrap" and its local_endpoint() is the offer to hand to the
// peer; the peer's answer comes back through set_remote_endpoint(). The
// answering side makes a stream from the peer's offer endpoint; its
// local_endpoint() is the answer. Each side forwards the candidate texts
// that local_candidates() yields and adds the peer's with
// add_remote_ice_candidate(). wait_connected() waits for the channel.
//
// A WebRtcStream is a shared handle: copies refer to one session. Sessions
// are registered by DTLS fingerprint, so an answering set-up for an offer
// that is already live hands out that session again. When the last handle
// that the set-up gave out is dropped, an unconnected session is closed.
//
// Messages are fragmented as in fragments.h. Before login a stream accepts
// messages of at most 64 KiB; reset_message_limits() raises that to the
// largest message a fragment stream can carry. Sends keep at most 4 MiB
// buffered in the channel and wait until it drains under 1 MiB.
//
// A peer that vanishes (killed, cut off) sends no reset, and the stack's own
// connectivity checks take about 50 s to give up on it. So each end announces
// a heartbeat in its endpoint; where both did, each sends the one-byte
// message HEARTBEAT every kHeartbeatPeriod once the channel is open, and
// takes the peer as gone once nothing at all (data or heartbeat) has come from
// it for kPeerSilenceLimit: the session then closes as "failed", which ends
// its waiters and drops its keys. A peer that did not announce the heartbeat
// is never sent one, and its silence is left to the connectivity checks.
//
// Everything the WebRTC stack runs, every set-up and every background close
// runs on WEBRTC_RUNTIME (two "webrtc-io" threads); the heartbeats run on a
// thread of their own ("webrtc-beat"), so that a set-up or a close that
// blocks the runtime does not hold them up; the stream itself is used from
// any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"
#include "vexo_common/webrtc/conn_state.h"
#include "vexo_common/webrtc/runtime.h"

namespace vexo_common::webrtc {

using Bytes = std::vector<std::uint8_t>;

struct Session;
struct Lease;

class WebRtcStream {
 public:
  // Builds (or, answering an offer that is already live, reuses) a session.
  // `send_timeout_ms` bounds each send (0: none).
  static Task<Result<WebRtcStream>> create(std::string endpoint, std::uint64_t send_timeout_ms, bool relay_only);

  // True when the set-up handed out a session that was already live (the
  // same offer again): its answerer is already running.
  bool reused() const;
  const std::string& local_endpoint() const;
  // The registry key: the DTLS fingerprint of the local offer, or of the
  // peer's offer on the answering side.
  const std::string& key() const;
  bool relay_only() const;

  // Applies the peer's answer (offering side).
  Task<Status> set_remote_endpoint(std::string endpoint) const;
  // One candidate text from the peer; the empty text is ignored.
  Task<Status> add_remote_ice_candidate(std::string candidate) const;
  // The local candidate texts, in gathering order; closed when gathering ends
  // or the session closes.
  Channel<std::string>& local_candidates() const;
  // The DTLS fingerprint of the local or the remote description.
  Result<std::string> fingerprint(bool local) const;
  // Whether the selected candidate pair runs through a relay; nullopt while
  // none is selected. Always true for a relay-only stream.
  std::optional<bool> is_relayed() const;
  // The selected candidate pair as text ("(local) ... <-> (remote) ...");
  // nullopt while none is selected.
  std::optional<std::string> selected_pair() const;

  ConnState state() const;
  // The receive counter: the bytes that arrived on the channel so far,
  // heartbeats included. It moves at least every kHeartbeatPeriod while a
  // peer that keeps the heartbeat is there.
  std::uint64_t bytes_received() const;
  // Whether the peer announced the heartbeat (then its silence closes the
  // session).
  bool heartbeat() const;
  // Whether the session closed because the peer stopped answering or its
  // path failed, rather than by a close from either end.
  bool peer_lost() const;
  // Success once the channel is open; "WebRTC connection closed: <reason>";
  // with ms > 0 "WebRTC wait_connected timeout" when it is not open by then.
  Task<Status> wait_connected(std::uint64_t ms) const;

  Task<Status> send(Bytes message) const;
  // One whole message; nullopt at the end of the stream.
  Task<Result<std::optional<Bytes>>> next() const;

  void set_max_message_size(std::size_t n) const;
  std::size_t max_message_size() const;
  void reset_message_limits() const;
  void set_send_timeout(std::uint64_t ms) { send_timeout_ms_ = ms; }

  // Closes the peer connection and waits for it.
  Task<void> close() const;
  // Starts the close on WEBRTC_RUNTIME and returns.
  void spawn_close() const;
  // Keeps the session open when the handles are dropped (the host
  // connection owns it then).
  void keep() const;

  // Test hooks: the sessions registered now; whether a send gate permit is
  // free.
  static std::size_t registered_sessions();
  bool send_gate_free() const;

  // The stream as a Stream transport.
  std::unique_ptr<stream::Transport> into_transport() const;

 private:
  WebRtcStream(std::shared_ptr<Session> s, std::shared_ptr<Lease> l, std::uint64_t send_timeout_ms);
  std::shared_ptr<Session> s_;
  std::shared_ptr<Lease> lease_;
  std::uint64_t send_timeout_ms_ = 0;
  bool reused_ = false;
};

// What the owner of a session over a WebRTC stream reads to notice a peer
// that vanished without a word (no reset reaches it).
struct ReceiveCounter {
  std::uint64_t bytes = 0;  // WebRtcStream::bytes_received
  bool watched = false;     // WebRtcStream::heartbeat: a still counter means the peer is gone
  bool lost = false;        // WebRtcStream::peer_lost
};
// The counter of a stream whose transport is a WebRTC stream's; none for
// every other transport.
std::optional<ReceiveCounter> receive_counter(stream::Stream& stream);
// The selected candidate pair of a stream whose transport is a WebRTC
// stream's; none for every other transport, or while none is selected.
std::optional<std::string> selected_pair(stream::Stream& stream);

}  // namespace vexo_common::webrtc
