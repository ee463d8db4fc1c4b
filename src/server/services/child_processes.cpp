#include "server/services/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "server/services/registry.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server {

using namespace std::chrono_literals;

void start_child_reaper() {
  // Started once per process and joined at its exit: the reaper is told to
  // stop and woken first.
  struct Reaper {
    std::atomic<bool> running{true};
    vexo_common::Thread thread{"child-reaper", [this] { reap_child_processes_while(running); }};
    ~Reaper() {
      running.store(false);
      wake_child_reaper();
    }
  };
  try {
    static Reaper reaper;
  } catch (const std::system_error&) {
    NV_ERROR(LOG_TARGET, "failed to spawn thread");
    std::abort();
  }
}

// The reaper thread never ends, so what it waits on is never destroyed: a
// process that exits while it waits would otherwise hang in the wait's
// destructor.
vexo_common::Locked<std::vector<ChildProcess>>& CHILD_PROCESSES() {
  static auto* v = new vexo_common::Locked<std::vector<ChildProcess>>;
  return *v;
}

void reap_child_processes_once() {
  auto& children = CHILD_PROCESSES();
  std::lock_guard lk(children.lock);
  auto& list = children.value;
  for (std::size_t i = 0; i < list.size();) {
    ChildProcess& c = list[i];
    if (!c.status) {
      int st = 0;
      const pid_t r = ::waitpid(c.pid, &st, WNOHANG);
      if (r == c.pid) c.status = st;
    }
    if (!c.status) {
      ++i;
      continue;
    }
    for (int fd : {c.stdin_fd, c.stdout_fd, c.stderr_fd}) {
      if (fd >= 0) ::close(fd);
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

namespace {

// Rings when a child joins the list: the reaper sleeps while it is empty.
// One queued ring is as good as many.
struct Ring {};
vexo_common::Channel<Ring>& CHILD_ADDED() {
  static auto* v = new vexo_common::Channel<Ring>(1);  // never destroyed: see CHILD_PROCESSES
  return *v;
}

bool no_children() {
  auto& children = CHILD_PROCESSES();
  std::lock_guard lk(children.lock);
  return children.value.empty();
}

}  // namespace

void add_child_process(ChildProcess child) {
  {
    auto& children = CHILD_PROCESSES();
    std::lock_guard lk(children.lock);
    children.value.push_back(child);
  }
  wake_child_reaper();
}

void wake_child_reaper() { CHILD_ADDED().send(Ring{}); }

void reap_child_processes_while(const std::atomic<bool>& running) {
  auto& added = CHILD_ADDED();
  const auto clock = vexo_common::system_clock();
  while (running.load()) {
    (void)added.drain();  // rings from before this walk are answered by it
    reap_child_processes_once();
    if (no_children()) {
      // Nothing to collect: sleeps until a child is added (the time-out
      // covers children put on the list directly; the end of the loop rings).
      (void)added.ready_for(*clock, kReaperIdleWait);
    } else {
      vexo_common::system_clock()->sleep_for(100ms);
    }
  }
}

}  // namespace server
