// The entry through which a process becomes, or links up with, the per-user
// host server.
//
// Server mode (`is_server`): the "--server" process that the root service
// starts for the desktop user, or a host server run inside a UI process.
// Brings up the main IPC server, the Ctrl-C handler, the configuration sync
// with the root service, the trusted-device upkeep, and then the service
// registry and the mediator cycles, which never end.
//
// UI mode: links to the user's host server over the main IPC channel and
// takes its configuration once; when none answers, retries every second
// (`no_server`) or runs a host server in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/backends/host_facts.h"
#include "server/services/host_context.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace server {

// The UI process's link to its host server (a "--server" process serves
// through `take_host_server_channel` and `serve_host_server`). Blocks; a host
// server it starts inside this process does not return, but for one that
// found the main channel taken by another host server: this process links to
// it as a UI. A link that is retried ends when `stop` is
// requested (between tries); a host server started here never ends.
void start_server(bool is_server, bool no_server, const vexo_common::StopToken& stop = {});

// Installs the process's SIGINT and SIGTERM handler (once; a second install
// fails): either signal releases held keys, turns privacy mode off (in the
// "--server" process), runs `before_exit`, then the end hooks, and ends the
// process with status 0. The keys are those of `host`'s input. The thread
// that watches for the signals is the caller's: dropping it without a signal
// ends it.
vexo_common::Result<vexo_common::Thread> install_ctrl_c_handler(std::shared_ptr<HostContext> host,
                                                                std::function<void()> before_exit = {});

// The main channel that a host server inside a UI process takes before the
// rest of it starts.
struct MainChannel;
struct MainChannelTake {
  std::shared_ptr<MainChannel> channel;  // set when this process took it
  bool held_by_another = false;          // another host server answers on it
  std::string error;                     // why it could not be taken
};
MainChannelTake take_main_channel();

// The "--server" process in two steps, with what it does only as its user's
// host server in between (the tray): the main channel is taken first (while
// another host server serves this user on it, this process says so and ends
// there), then served; the serving does not return.
std::shared_ptr<MainChannel> take_host_server_channel();
[[noreturn]] void serve_host_server(std::shared_ptr<MainChannel> channel);

// What one UI-mode link attempt led to.
enum class UiLinkOutcome { Linked, RetryLater, StartServer };
// One UI-mode link attempt without the threads it would start.
UiLinkOutcome link_to_host_server(bool no_server);

}  // namespace server
