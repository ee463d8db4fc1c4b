// One peer connection of a WebRTC stream as the stream's parts share it:
// the session (its webrtcbin pipeline, its data channel, its state and
// inbox), the permits of its send and receive sides, the handles that close
// an abandoned session, the registry of live sessions by DTLS fingerprint,
// and the steps that set a session up (session_setup.cpp) and wire, beat and
// close it on the runtime (session.cpp). Only the stream's own files use it;
// its users see webrtc_stream.h.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/notify.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"
#include "vexo_common/webrtc/conn_state.h"
#include "vexo_common/webrtc/fragments.h"
#include "vexo_common/webrtc/runtime.h"
#include "vexo_common/webrtc/webrtcbin.h"

namespace vexo_common::webrtc {

// One permit, taken and given back across threads.
class Gate {
 public:
  bool try_take() {
    std::lock_guard lk(mu_);
    if (!free_) return false;
    free_ = false;
    return true;
  }
  Task<void> take() {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      auto w = n_.register_waiter(ex);
      if (try_take()) co_return;
      co_await w.wait();
    }
  }
  void give() {
    {
      std::lock_guard lk(mu_);
      free_ = true;
    }
    n_.notify_waiters();
  }
  bool is_free() {
    std::lock_guard lk(mu_);
    return free_;
  }

 private:
  std::mutex mu_;
  bool free_ = true;
  Notify n_;
};

// The unread bytes a leg holds at most: a TCP peer is held back by the
// socket's window long before this; a reader that falls behind a fast link
// by more than this (a quarter second of a gigabit) is one that stopped.
inline constexpr std::size_t kUnreadBudget = 32u << 20;

struct Session : std::enable_shared_from_this<Session> {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  bool offering = true;
  bool relay_only = false;
  std::string key;
  std::string registry_key;
  std::string local_endpoint;
  std::string certificate;

  std::mutex mu;  // channel, state
  GObject* channel = nullptr;
  ConnState state = ConnState::Connecting;
  std::string reason;
  Notify state_changed;
  Notify drained;

  std::atomic<bool> channel_accepted{false};
  std::atomic<bool> disconnected{false};
  std::atomic<bool> abandoned{false};
  std::atomic<bool> close_started{false};
  std::atomic<std::size_t> max_message{stream::kDefaultMaxFrameSize};
  std::atomic<std::uint64_t> users{0};
  std::atomic<bool> keep{false};
  std::atomic<bool> keyed{false};
  // The peer announced the heartbeat; the heartbeat was started.
  std::atomic<bool> heartbeat{false};
  std::atomic<bool> beating{false};
  // Every byte that arrived on the channel, and the machine time (in
  // nanoseconds) of the last arrival.
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::int64_t> last_heard{0};

  // What arrived and the reader has not taken yet. The stack hands every
  // message over as it comes, whatever the reader does: nothing slows the
  // peer down, so a peer that sends more than the reader takes ends the leg
  // (see kUnreadBudget).
  Channel<Bytes> inbox;
  std::atomic<std::size_t> unread{0};
  std::atomic<bool> overrun{false};
  Channel<std::string> candidates;
  Gate send_gate;
  Gate recv_gate;
  Reassembler reassembler;

  ~Session();

  void publish(ConnState s, std::string why = {}) {
    {
      std::lock_guard lk(mu);
      if (state == ConnState::Closed) return;
      state = s;
      reason = std::move(why);
    }
    state_changed.notify_waiters();
    drained.notify_waiters();
  }
  std::pair<ConnState, std::string> current() {
    std::lock_guard lk(mu);
    return {state, reason};
  }
  GObject* channel_ref() {
    std::lock_guard lk(mu);
    return channel ? G_OBJECT(g_object_ref(channel)) : nullptr;
  }
};

// One handle the set-up gave out (shared by its copies).
struct Lease {
  explicit Lease(std::shared_ptr<Session> session) : s(std::move(session)) { s->users.fetch_add(1); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  std::shared_ptr<Session> s;
};

// The live sessions by registry key ("offer:" or "answer:" and the DTLS
// fingerprint). Process-wide and never destroyed: background closes may
// still run while the process exits.
extern std::mutex& g_registry_mu;
extern std::map<std::string, std::shared_ptr<Session>>& g_registry;

// ---- on the runtime (session.cpp) ---------------------------------------------

// Runs on the runtime: ends the channel (the peer sees it close), stops the
// pipeline and marks the session closed.
void close_now(const std::shared_ptr<Session>& s);
// Starts close_now on the runtime; gives `release` back once it ran (at once
// without a runtime).
void spawn_close(const std::shared_ptr<Session>& s, Gate* release = nullptr);
// The channel is open: publishes Connected and, when the peer announced it,
// starts the heartbeat (once).
void channel_open(const std::shared_ptr<Session>& s);
// Connects the data channel's signals to the session.
void wire_channel(const std::shared_ptr<Session>& s, GObject* ch);
// The user data of a signal handler of the session, and its release.
std::weak_ptr<Session>* weak_of(const std::shared_ptr<Session>& s);
void free_weak(gpointer data, GClosure*);

// ---- the set-up (session_setup.cpp) -------------------------------------------

Status set_description(GstElement* webrtc, const char* signal, bin::DescriptionType type, const std::string& sdp);
// The local or the remote description's SDP, pending or current.
Result<std::string> description_sdp(GstElement* webrtc, bool local);

struct SetupOutcome {
  std::shared_ptr<Session> session;
  bool reused = false;
};
// A new session for `endpoint` (empty: an offer), or the live one that
// answers the same offer; on the runtime.
Result<SetupOutcome> run_setup(const std::string& endpoint, bool relay_only);

}  // namespace vexo_common::webrtc
