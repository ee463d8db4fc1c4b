// The "_cm" server of the connection-manager process: the accept loop and
// the task that serves one host connection (its login report, chat,
// permission and voice-call reports, file-system requests) and writes the
// window's messages back to it.
#pragma once

#include <cstdint>

#include "ipc/channel.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/async_fwd.h"

namespace ui_cm_interface {

// Serves "_cm" until its listener cannot start or ends, then calls quit_cm.
// Returns only when quit_cm returns (a test has set its hook).
vexo_common::Task<void> start_ipc();

// start_ipc on a loop and thread of its own (every connection task runs on
// it), as cm_init starts it; dropping it stops the loop and joins the thread.
vexo_common::LoopThread start_cm_ipc();

// Starts the "_pa" thread and the "_cm" server thread; later calls do nothing.
void cm_init();

// Serves one accepted host connection until it closes, reports Close or
// Disconnected, or a write to it fails.
vexo_common::Task<void> serve_cm_connection(ipc::IpcConnection conn);

}  // namespace ui_cm_interface
