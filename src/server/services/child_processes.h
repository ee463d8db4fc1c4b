// The child processes the host server starts (connection manager, tray,
// whiteboard) and the reaper that collects them once they have exited.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "vexo_common/channel.h"
#include "vexo_common/locked.h"
#include "vexo_common/thread.h"

namespace server {

// A child process started by the host server (connection manager, tray,
// whiteboard); the reaper collects it once it has exited.
struct ChildProcess {
  pid_t pid = 0;
  std::optional<int> status;  // wait status once known
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
// The list, and its signal that a child joined it: the reaper sleeps while
// the list is empty. One queued ring is as good as many.
struct ChildList : vexo_common::Locked<std::vector<ChildProcess>> {
  struct Ring {};
  vexo_common::Channel<Ring> added{1};
};
ChildList& CHILD_PROCESSES();

// One walk of the reaper: records the status of exited children (without
// blocking) and removes them, closing their pipes.
void reap_child_processes_once();
// Puts a started child on the list and wakes the reaper.
void add_child_process(ChildProcess child);
// The reaper's loop while `running` holds: a walk every 100 ms while children
// are listed; with none it sleeps until add_child_process wakes it (or
// kReaperIdleWait passed).
inline constexpr std::chrono::seconds kReaperIdleWait{5};
void reap_child_processes_while(const std::atomic<bool>& running);
// Wakes a sleeping reaper (to walk the list, or to see `running` cleared).
void wake_child_reaper();
// The reaper on a thread of its own, for the life of this object: the host
// server's context holds one, the tray process another. Destroying it stops
// and joins the thread.
class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

 private:
  std::atomic<bool> running_{true};
  vexo_common::Thread thread_;  // declared last: started once the flag exists
};

}  // namespace server
