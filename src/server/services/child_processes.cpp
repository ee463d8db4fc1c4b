#include "server/services/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server {

using namespace std::chrono_literals;

namespace {
constexpr const char* kReaperLogTarget = "libnorvalis::server";
}  // namespace

ChildReaper::ChildReaper() {
  try {
    thread_ = vexo_common::Thread("child-reaper", [this] { reap_child_processes_while(running_); });
  } catch (const std::system_error&) {
    NV_ERROR(kReaperLogTarget, "failed to spawn thread");
    std::abort();
  }
}

ChildReaper::~ChildReaper() {
  running_.store(false);
  wake_child_reaper();
  thread_.join();
}

// Never destroyed: a reaper that is still running at the process's exit
// (its owner never went) would otherwise hang in the wait's destructor.
ChildList& CHILD_PROCESSES() {
  static auto* v = new ChildList;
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

void wake_child_reaper() { CHILD_PROCESSES().added.send(ChildList::Ring{}); }

void reap_child_processes_while(const std::atomic<bool>& running) {
  auto& added = CHILD_PROCESSES().added;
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
