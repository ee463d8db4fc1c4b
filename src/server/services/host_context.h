// The host server process's own working state, made once by its start-up and
// handed down: to the registry, from it to every service (ServiceCore::host)
// and to every connection (ConnectionDeps::host). It holds what would
// otherwise hide in statics of the services and backends, so that the data
// flow shows in the signatures and a test runs on a context of its own.
//
// The records the program names for the whole process (KEYS_DOWN,
// UINPUT_RECT_STATE, CURSOR_DATA_CACHE, DRM_AVAILABILITY, ...) keep their
// names and stay where their code is; a context only refers to them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>

#include "server/backends/drm_capturer/process.h"
#include "server/backends/uinput/apply.h"
#include "server/backends/wayland/rdp_input.h"
#include "server/services/audit_post.h"
#include "server/services/built_ahead.h"
#include "server/services/input_context.h"
#include "server/services/peer_tunnels.h"
#include "server/services/pointer_poll.h"
#include "ipc/data.h"
#include "vexo_common/locked.h"
#include "vexo_common/stream.h"

namespace server {

// What the unfinished frames of all logged-in sessions may hold together:
// one frame of the largest size a session takes (256 MiB and a little) and
// room for the others' smaller ones. Each session alone could otherwise hold
// its own 256 MiB, and a few sessions together most of the machine.
inline constexpr std::size_t LOGGED_IN_FRAMES_BUDGET = std::size_t{384} << 20;

class ChildReaper;
class WhiteboardHost;

struct HostContext {
  // A context on `uinput`; without one, a range apply that knows no DRM
  // capture (a test's or a tool's). Either way with a DRM verdict of its own
  // on this system's producer, which keeps the apply in step.
  explicit HostContext(std::shared_ptr<uinput::UinputApply> uinput = nullptr);
  // A context on a verdict and the apply made with it (the process's).
  explicit HostContext(drm_capturer::HostDrm drm);
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;
  // Stops and joins the context's threads (the range apply's among them)
  // while the process's records they use are still there.
  ~HostContext();

  // The uinput pointer's range apply, on the process's DRM verdict; stopped
  // with the context (an apply stays stopped: one context per process).
  const std::shared_ptr<uinput::UinputApply> uinput;
  // The DRM capture verdict, with its producer queries over "_drm" and the
  // displays' health: the one the capturers, the cursor and the display
  // list read.
  const std::shared_ptr<drm_capturer::Availability> DRM_AVAILABILITY;
  // The local pointer poller and its wake-ups (stopped and joined with the
  // context).
  cursor_service::PointerPoll pointer;
  // The key releases and their watchdog.
  input_service::InputContext input;
  // The encoders and capturers built ahead of the displays' next runs (their
  // builders are stopped and joined with the context).
  video_service::BuiltAhead built_ahead;
  // The audit records of every connection, posted in order over HTTP (its
  // worker starts with the first record and ends with the context).
  AuditPostQueue audit{vexo_common::system_clock(), audit_http_post};
  // The one request that opens the portal's input session for every session
  // of the process (the portal injector's, in the UI process); its thread is
  // joined with the context.
  wayland::PortalInput portal_input;
  // The whiteboard overlay's client, which holds the peers it draws
  // (WHITEBOARD_PEERS) and the sender to the overlay
  // (WHITEBOARD_CLIENT_SENDER): the connections' default one. Its thread
  // is joined with the context.
  const std::shared_ptr<WhiteboardHost> whiteboard;

  // The port-forward tunnels the logged-in peers hold, by peer: their
  // number per peer, and whose a connection from a tunnel's local end is.
  PeerTunnels tunnels;

  // The budget of the logged-in sessions' unfinished frames, which each
  // session's stream counts against from its login on.
  const std::shared_ptr<vexo_common::stream::FrameBudget> logged_in_frames =
      std::make_shared<vexo_common::stream::FrameBudget>(LOGGED_IN_FRAMES_BUDGET);

  // What the direct-access listener last did (none while it is off), which
  // the main channel tells the window and the settings command.
  vexo_common::Locked<std::optional<ipc::DirectServerState>> direct_server;
  // Why the rendezvous link last found no server ("HOST: error"); empty once
  // a link ended otherwise. What the main window says beside "Connecting".
  vexo_common::Locked<std::string> rendezvous_unreached;

  // Starts the child-process reaper, once; it runs until the context goes.
  void start_child_reaper();

  // The loop the connections' links to the connection manager run on (made
  // at the first call, stopped and joined with the context). Beside the
  // connections' own strands: a connection that reads its peer fast would
  // leave its link no turn, and what it queues for the window (a file's
  // blocks) would pile up until the peer has sent it all.
  boost::asio::any_io_executor cm_links();

 private:
  struct LinkLoop;
  std::once_flag reaper_started_;
  std::unique_ptr<ChildReaper> reaper_;
  std::once_flag links_started_;
  std::unique_ptr<LinkLoop> links_;
};

// The host server process's context: its range apply is made on its DRM
// verdict, which keeps it in step with the DRM displays. Made once, by
// start-up.
std::shared_ptr<HostContext> make_host_context();

}  // namespace server
