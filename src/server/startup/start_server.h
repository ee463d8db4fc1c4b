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
#include <memory>
#include <string>

#include "server/backends/host_facts.h"
#include "server/services/host_context.h"
#include "vexo_common/result.h"

namespace server {

// Blocks; in server mode it does not return, but for a host server inside a
// UI process that found the main channel taken by another host server: that
// process links to it as a UI.
void start_server(bool is_server, bool no_server);

// Installs the process's SIGINT and SIGTERM handler (once; a second install
// fails): either signal releases held keys, turns privacy mode off (in the
// "--server" process), runs the end hooks and ends the process with status 0.
// The keys are those of `host`'s input.
vexo_common::Status install_ctrl_c_handler(std::shared_ptr<HostContext> host);

// The main channel that a host server inside a UI process takes before the
// rest of it starts.
struct MainChannel;
struct MainChannelTake {
  std::shared_ptr<MainChannel> channel;  // set when this process took it
  bool held_by_another = false;          // another host server answers on it
  std::string error;                     // why it could not be taken
};
MainChannelTake take_main_channel();

// What one UI-mode link attempt led to.
enum class UiLinkOutcome { Linked, RetryLater, StartServer };
// One UI-mode link attempt without the threads it would start.
UiLinkOutcome link_to_host_server(bool no_server);

}  // namespace server
