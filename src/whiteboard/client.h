// The host's side of the whiteboard overlay. A controlling peer that asks to
// show its own pointer gets a cursor record here, named by its key
// ("<connection id>-cursor"); its pointer events are thinned (every 4th move
// at once, the newest one after a pause) and handed to a client loop that
// starts the "--whiteboard" overlay on demand and forwards them over the
// "_whiteboard" channel. When the last peer goes the overlay is told to end.
//
// add_peer, remove_peer and update never wait for the overlay, the network
// or a start-up: they do map work under one lock and at most a few pushes
// into the loop's queue, dropping what the loop cannot take yet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "whiteboard/server.h"

namespace whiteboard::client {

inline constexpr const char* LOG_TARGET = "libnorvalis::whiteboard::client";

// Quiet time after which a held move is flushed, and the loop's tick.
inline constexpr std::chrono::milliseconds kFlushAfter{300};
// Start attempts as root, and the pause after each failed one.
inline constexpr int kRootStartAttempts = 10;
inline constexpr std::chrono::seconds kRootRetryPause{1};
// Connection attempts after a start, and the pause before each.
inline constexpr int kConnectAttempts = 20;
inline constexpr std::chrono::milliseconds kConnectPause{300};
inline constexpr std::uint64_t kConnectTimeoutMs = 1000;

// The client's end of one overlay connection.
class OverlayConnection {
 public:
  virtual ~OverlayConnection() = default;
  virtual vexo_common::Status send(const WhiteboardMessage& message) = 0;
};

// What the client needs of the machine.
class ClientPlatform {
 public:
  virtual ~ClientPlatform() = default;
  // True while only a login greeter runs.
  virtual bool active_user_has_nologin_shell() = 0;
  virtual std::string current_username() = 0;
  // Starts this program as the active session's user / as a child.
  virtual vexo_common::Result<std::optional<pid_t>> run_as_user(const std::vector<std::string>& args) = 0;
  virtual vexo_common::Result<pid_t> run_me(const std::vector<std::string>& args) = 0;
  // Hands a started overlay to the child reaper.
  virtual void add_child(pid_t pid) = 0;
  // Connects to the "_whiteboard" channel within kConnectTimeoutMs.
  virtual vexo_common::Result<std::unique_ptr<OverlayConnection>> connect() = 0;
};

// The per-key record.
struct PeerCursor {
  std::optional<CustomEvent> pending;  // newest move not forwarded yet
  vexo_common::Instant last_update;    // last Cursor event for the key
  std::uint64_t count = 0;             // Cursor events since the last forward that reset it
  float last_x = 0;                    // position of the last move handed over
  float last_y = 0;
};

class WhiteboardClient {
 public:
  WhiteboardClient(std::shared_ptr<vexo_common::Clock> clock, std::shared_ptr<ClientPlatform> platform);
  ~WhiteboardClient();
  WhiteboardClient(const WhiteboardClient&) = delete;
  WhiteboardClient& operator=(const WhiteboardClient&) = delete;

  // Starts the client's one thread when no client runs or starts (a running
  // one is reused; one that is stopping starts again after its stop) and
  // registers `key` unless it is already there.
  void add_peer(const std::string& key);
  // Unregisters `key`, hands over `Clear` for it and, when no key is left,
  // has a running overlay told to end; kFlushAfter later the client is idle.
  // Without a running client there is nothing to stop, and nothing starts.
  void remove_peer(const std::string& key);
  // Takes a pointer event (or Clear / Exit) for a registered key.
  void update(const std::string& key, CustomEvent event);

  // Whether a client loop runs (its queue takes events).
  bool running() const;
  std::optional<PeerCursor> peer(const std::string& key) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace whiteboard::client
