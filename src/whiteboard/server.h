// The overlay's side of the "_whiteboard" channel: one thread listens, reads
// each connection's whiteboard messages and posts them into the overlay's
// event loop. The end of any connection posts an `Exit`, so the overlay lives
// exactly as long as the host's client keeps its connection.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "ipc/channel.h"
#include "ipc/data.h"
#include "vexo_common/channel.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace whiteboard {

using ipc::Cursor;
using ipc::CustomEvent;
namespace custom_event = ipc::custom_event;

inline constexpr const char* kChannelPostfix = "_whiteboard";

// One whiteboard message: whose cursor (`key`) and what happened.
using WhiteboardMessage = ipc::data::Whiteboard;

// Posts a message into the overlay's event loop from any thread, without
// blocking. An error once that loop has ended.
class EventLoopProxy {
 public:
  virtual ~EventLoopProxy() = default;
  virtual vexo_common::Status post(WhiteboardMessage message) = 0;
};

// Written once by the overlay's start-up before the server thread exists.
vexo_common::RwLocked<std::shared_ptr<EventLoopProxy>>& EVENT_LOOP_PROXY();

// The overlay tells the server to stop by a message or by closing it.
using ExitSignal = vexo_common::Channel<std::monostate>;

namespace server {

inline constexpr const char* LOG_TARGET = "libnorvalis::whiteboard::server";

// Body of the server thread: listens on "_whiteboard" until the exit signal.
void run_channel_server(std::shared_ptr<ExitSignal> exit);

// Reads one connection until it ends, then posts (empty key, `Exit`).
vexo_common::Task<void> serve_channel_connection(ipc::IpcConnection conn);

}  // namespace server
}  // namespace whiteboard
