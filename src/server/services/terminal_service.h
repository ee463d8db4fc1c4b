// The host's remote terminals: terminal services (named groups of shells on
// pseudo-terminals, optionally kept across reconnects) in one process-wide
// registry, the handling of the peer's terminal actions, the per-connection
// loop that forwards output, replay and end reports, and the reaping of
// closed shells.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "message.pb.h"
#include "server/services/service.h"
#include "server/services/terminal_service_buffer.h"
#include "server/services/terminal_service_pty.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace server::terminal_service {

inline constexpr std::size_t MAX_TERMINAL_SERVICES = 100;
inline constexpr std::size_t COMPRESS_ABOVE = 512;

// What an open leaves for the service loop: the redraw resizes after a
// reconnect and the replay to send first.
struct PostOpen {
  std::uint8_t redraw_phase = 0;  // 0 none, 1 temporary resize due, 2 restore due
  std::uint8_t redraw_attempts_left = 0;
  std::optional<std::string> pending_replay;
};

// One terminal: a shell on a pseudo-terminal with its two threads.
struct TerminalSession {
  TerminalSession() = default;
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Stops the threads and releases the shell (killed and handed to the
  // reaper). A second call changes nothing more.
  void close();
  // Whether the reader thread has ended (the output queue's senders are gone).
  bool reader_finished() const;

  std::mutex mu;
  std::shared_ptr<ChunkQueue> input_tx;
  std::shared_ptr<ChunkQueue> output_rx;
  std::optional<PostOpen> post_open;
  OutputBuffer output_buffer;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<Pty> pty;
  std::unique_ptr<Child> child;
  std::optional<std::thread> reader_thread, writer_thread;
  std::uint32_t pid = 0;
  std::uint16_t rows = 0, cols = 0;
  bool exited = false;
  // Passes the loop has waited, after the shell exited, for the reader to
  // deliver what the terminal still held.
  int passes_since_child_exit = 0;
};

struct TerminalService {
  std::mutex mu;
  std::string service_id;
  // The peer that created the service; only that peer attaches to it again.
  std::string owner_peer_id;
  bool persistent = false;
  bool reconnect_pending = false;
  vexo_common::Instant last_activity{};
  std::map<std::int32_t, std::shared_ptr<TerminalSession>> sessions;
};

// The time source of the registry (last activity, the sweep, the loop's
// pauses); the system clock unless a test sets another.
void set_clock_for_tests(std::shared_ptr<vexo_common::Clock> clock);

std::optional<std::shared_ptr<TerminalService>> get_terminal_service(const std::string& service_id);
// Finds or creates the service; an existing one takes the persistent flag
// and is silenced until the peer opens its terminals again. Refused when the
// registry is full (for a new id) or the service belongs to another peer.
vexo_common::Result<std::shared_ptr<TerminalService>> get_or_create_service(const std::string& service_id,
                                                                            bool persistent,
                                                                            const std::string& peer_id);
// Removes the service and closes all its terminals.
void remove_service(const std::string& service_id);
void push_pending_child(std::unique_ptr<Child> child);
// Registered services plus closed shells not yet reaped.
std::uint64_t session_count();
// Applies a terminal_persistent option to the service (NotSet changes nothing).
// Returns the new flag, or none when unchanged.
std::optional<bool> update_persistent(const std::string& service_id, jqb::OptionMessage::BoolOption value);

// One reaping pass over the closed shells.
void reap_pending_children();
// Removes the idle services as of `now`: non-persistent ones idle more than
// an hour, persistent empty ones idle more than two hours. Returns their ids.
std::vector<std::string> sweep_idle(vexo_common::Instant now);

// Carries out one terminal action; the answer for the peer, if any.
vexo_common::Result<std::optional<jqb::TerminalResponse>> handle_action(const std::string& service_id,
                                                                        const jqb::TerminalAction& action);

// One pass of a connection's loop: the messages for the peer, in order, with
// at most `room` bytes of the terminals' new output (a terminal's replay and
// its end reports besides).
std::vector<jqb::TerminalResponse> run_pass(const std::string& service_id, std::size_t room = SIZE_MAX);

// The bytes of terminal output a connection's loop may have handed to the
// connection and not yet seen written to the peer; beyond it the loop reads
// no more of its terminals' output.
inline constexpr std::size_t MAX_QUEUED_OUTPUT = 1 << 20;
// The loop's messages on their way to the peer: counted from the hand-over
// until the connection lets go of each (once it is written, or dropped with
// the connection).
class QueuedOutput {
 public:
  SharedMessage track(jqb::Message msg);
  std::size_t bytes() const { return bytes_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
};
// The data message of one output run (compressed above 512 bytes when that
// saves bytes).
jqb::TerminalResponse data_message(std::int32_t terminal_id, const std::string& bytes);

// The attach of one terminal connection: the effective service id (a fresh
// one when none was given or the given one belongs to another peer), and the
// service core whose worker forwards output to `conn`.
struct Attached {
  std::string service_id;
  std::unique_ptr<CoreService> core;
};
Attached start_service(std::string service_id, bool persistent, const std::string& peer_id, ConnHandle conn);
// The end of a connection's attach: a service that is not persistent goes
// with its shells. Called once the connection's worker has stopped, whether
// or not that worker ever ran (a connection can open shells and close before
// its worker is first scheduled).
void end_attach(const std::string& service_id);

}  // namespace server::terminal_service
