// The link between one host connection and the connection-manager window (a
// process of this program started with "--cm" that serves the local channel
// "_cm"). It first makes sure a connection manager answers, starting one when
// nobody does, checks that the process on the other end is this program run
// by the expected user, and then carries `Data` both ways: what the
// connection queues for the window is written to the channel, what the window
// sends is handed to the connection.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipc/channel.h"
#include "ipc/data.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace server::connection {

inline constexpr const char* CM_POSTFIX = "_cm";
// Time-out of every connect to the connection manager.
inline constexpr std::uint64_t CM_CONNECT_TIMEOUT_MS = 1000;
// The root host's tries to start the window as the desktop user.
inline constexpr int CM_START_TRIES_AS_ROOT = 10;
// Connects after a start, 0.3 s apart.
inline constexpr int CM_CONNECT_TRIES_AFTER_START = 20;
inline constexpr const char* CM_LINK_ENDED_LOG = "ipc to connection manager exit: ";
// How the link ends when the connection has ended its side first.
inline constexpr std::string_view CM_LINK_EXPECTED_END = "expected";
// A root host whose desktop has nobody logged in cannot show the window.
inline constexpr const char* CM_NO_DESKTOP_USER = "no desktop user is logged in to run the connection manager";
// What the peer is told when the link failed: this, then the link's error.
inline constexpr std::string_view CM_UNAVAILABLE_PREFIX = "The remote side cannot show the session to its user: ";
// Added when the peer's chat or voice call of a session that goes on gets no
// answer for that reason.
inline constexpr std::string_view CM_UNAVAILABLE_CHAT_NOTE = ". Chat messages and voice calls cannot reach the remote user.";

// What the link uses of the machine; an empty member takes the default.
struct CmLinkDeps {
  // Paces the waits (default: the system clock, under the test time profile).
  std::shared_ptr<vexo_common::Clock> clock;
  // Whether the active desktop session is a system account's (a login
  // screen): the link waits until a user has logged in.
  std::function<bool()> nologin_shell;
  // Starts one connection-manager process: its id, none when no process was
  // started (a root host without a desktop user), or the error. Default: the
  // desktop user's process for a root host, this program otherwise.
  std::function<vexo_common::Result<std::optional<pid_t>>()> start_process;
};

// Hands one item from the window to the connection; false when the
// connection no longer takes any.
using CmSink = std::function<bool(ipc::Data)>;

// The uid the connection manager must run as: this process's user, or the
// desktop session's user when this host server runs as root (root itself
// when there is none).
uid_t expected_cm_uid();

// Admits the process on the other end of a connected "_cm" socket: it runs as
// `expected_uid` and is this very program. The error says why not.
vexo_common::Status check_cm_peer(int fd, uid_t expected_uid);

// Connects to "_cm" (in the desktop user's directory for a root host) and
// checks the peer; a refused peer is logged and the connection dropped.
vexo_common::Task<vexo_common::Result<ipc::IpcConnection>> connect_cm(std::uint64_t ms);

// The link task: connects or starts the connection manager, then relays until
// something ends it. `rx_to_cm` is the connection's queue towards the window
// (its end, once closed and empty, ends the link with "expected"; closed
// before the link connected, at once). Returns the
// error it ended with, which is also logged as a warning. Finding the desktop
// user and starting the window run programs (loginctl, sudo) and wait for
// them: those calls run on background threads of their own, so the link may
// run on the connection's strand.
vexo_common::Task<std::string> cm_link_task(std::shared_ptr<vexo_common::Channel<ipc::Data>> rx_to_cm,
                                            CmSink tx_from_cm, CmLinkDeps deps = {});

// A connection's side of its link: the queue towards the window, the link
// it starts once, whether a login waits for the owner's answer there, and
// why the link failed once it has.
class CmQueue {
 public:
  CmQueue() = default;
  // Later items are refused; the queued ones still go out.
  ~CmQueue() { items_->close(); }
  CmQueue(const CmQueue&) = delete;
  CmQueue& operator=(const CmQueue&) = delete;

  // What the session has for the window, in order.
  vexo_common::Channel<ipc::Data>& items() { return *items_; }
  // Queues `data` for the window; dropped once the link has failed, when
  // nothing reads the queue any more.
  void send(ipc::Data data);
  // Starts the link on `ex`, once (later calls do nothing): the window's items
  // go to `sink`, and `ended` hears how the link ended. Items queued before it
  // connects wait and go out in order.
  void start(const boost::asio::any_io_executor& ex, CmSink sink, std::function<void(std::string)> ended,
             CmLinkDeps deps);
  // The link failed with `error`: nobody can accept or refuse a login in the
  // window from now on.
  void failed(std::string error) { error_ = std::move(error); }
  const std::optional<std::string>& error() const { return error_; }
  // A login was announced to the window and waits for the owner's decision
  // there (or no longer does).
  void await_decision(bool pending) { decision_pending_ = pending; }
  // The owner's acceptance answers the awaited login, once: false when none
  // awaits it.
  bool take_decision() { return std::exchange(decision_pending_, false); }
  bool decision_pending() const { return decision_pending_; }
  // True the first time only: the peer is told once that chat and calls
  // cannot reach the owner.
  bool first_unreachable_notice() { return !std::exchange(told_unreachable_, true); }
  // The connection has ended its side.
  void close() { items_->close(); }

 private:
  // The peer's chat lines come in at a bounded rate; should the window stop
  // reading, the oldest of them give way rather than pile up. Nothing else
  // queued is dropped (a login, a file block).
  static constexpr std::size_t kQueuedChat = 256;
  std::shared_ptr<vexo_common::Channel<ipc::Data>> items_ = std::make_shared<vexo_common::Channel<ipc::Data>>(
      kQueuedChat, vexo_common::Overflow::DropOldest,
      [](const ipc::Data& d) { return std::holds_alternative<ipc::data::ChatMessage>(d); });
  bool started_ = false;
  bool decision_pending_ = false;
  std::optional<std::string> error_;
  bool told_unreachable_ = false;
};

}  // namespace server::connection
