// Where a host connection's task runs: its strand, a port forward's loop of
// its own once it moved there, and the helper tasks beside it with their
// stop and the frame wait they interrupt. Shared by the parts of the task
// that start, move and run it (connection.cpp, connection_main_loop.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "server/connection/connection_policy.h"
#include "server/connection/connection_tunnel.h"
#include "server/connection/own_threads.h"
#include "vexo_common/log.h"
#include "vexo_common/notify.h"
#include "vexo_common/stream.h"
#include "vexo_common/tcp.h"

namespace server::connection {

// The helper tasks may outlive the record by a moment, so they share only
// this, the inbox and the clock with it.
struct HelperStop {
  std::atomic<bool> stopped{false};
  vexo_common::Notify notify;
  void stop() {
    stopped = true;
    notify.notify_waiters();
  }
};

// The main loop waits on the stream alone, so that a frame resumes it
// straight from the socket's completion. An event queued in the inbox
// meanwhile interrupts that wait through the current signal; a read cut
// short keeps what it had received for the next one. Used on the
// connection's strand only.
struct FrameWait {
  bool reading = false;      // the loop waits for a frame now
  bool interrupted = false;  // the wait was cut short for the inbox
  // Two signals taken in turn: the task that read the last frame hands it
  // over before it has ended, and its cancellation handler lives in the
  // signal it was started with, so the next wait must not replace it.
  std::array<boost::asio::cancellation_signal, 2> interrupts;
  std::size_t current = 0;
  boost::asio::cancellation_signal& interrupt() { return interrupts[current]; }
};

// Where the connection's task runs: its strand (from the start of the task),
// a port forward's loop of its own once it moved there, and the helper
// tasks beside it with their stop and the frame wait they interrupt.
class ConnectionLoop {
 public:
  ~ConnectionLoop() { helpers_stop_->stop(); }
  void run_on(const boost::asio::any_io_executor& ex) { executor_.emplace(ex); }
  bool running() const { return executor_.has_value(); }
  const boost::asio::any_io_executor& executor() const { return *executor_; }
  const std::shared_ptr<HelperStop>& helpers_stop() const { return helpers_stop_; }
  FrameWait& frame_wait() { return *frame_wait_; }
  const std::shared_ptr<FrameWait>& shared_frame_wait() const { return frame_wait_; }
  // The helpers end; `renew` gives the next ones a stop of their own.
  void stop_helpers(bool renew) {
    helpers_stop_->stop();
    if (renew) helpers_stop_ = std::make_shared<HelperStop>();
  }
  // A port forward's login went through: its bytes move faster on a thread
  // of its own, where the main loop goes once it is between frames.
  void want_move() { move_wanted_ = true; }
  bool take_move_wish() { return std::exchange(move_wanted_, false); }
  // Moves `stream` (and a plain tunnel's target) to a loop of its own; false
  // when they stay where they are (a second move, or a move that failed).
  bool move_to_own_thread(vexo_common::stream::Stream& stream, PortForwardSocket* tunnel, std::int32_t conn_id) {
    if (own_loop_) return false;
    own_threads::Lease lease(boost::asio::query(*executor_, boost::asio::execution::context));
    const auto ex = lease.executor();
    if (!stream.move_to(ex)) return false;
    if (tunnel && !vexo_common::tcp::move_socket(tunnel->socket, ex)) {
      // Both ends stay together on the shared pool.
      if (!stream.move_to(*executor_)) NV_WARN(LOG_TARGET, "#{} connection could not move back", conn_id);
      return false;
    }
    executor_.emplace(ex);
    own_loop_.emplace(std::move(lease));
    return true;
  }

 private:
  std::optional<boost::asio::any_io_executor> executor_;
  std::optional<own_threads::Lease> own_loop_;
  bool move_wanted_ = false;
  std::shared_ptr<HelperStop> helpers_stop_ = std::make_shared<HelperStop>();
  std::shared_ptr<FrameWait> frame_wait_ = std::make_shared<FrameWait>();
};

}  // namespace server::connection
