#include "scrap/common/hwcodec_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "scrap/common/codec.h"
#include "scrap/common/hwcodec.h"
#include "vexo_common/child_process.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace scrap::hwcodec {

namespace {

constexpr const char* kHwcodecProbeTarget = "scrap::common::hwcodec";

vexo_common::Locked<ProbeProcess>& PROBE_PROCESS() {
  static vexo_common::Locked<ProbeProcess> p;
  return p;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// 1 exited (status filled), 0 still running, -1 the check failed.
int try_wait(pid_t pid, int& status) {
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return 1;
  return r == 0 ? 0 : -1;
}

std::atomic<int>& CHECKS_RUNNING() {
  static std::atomic<int> n{0};
  return n;
}

}  // namespace

void set_probe_process(ProbeProcess p) { PROBE_PROCESS().set(std::move(p)); }

bool hwcodec_check_running() { return CHECKS_RUNNING().load() > 0; }

void start_hwcodec_check() {
  if (!codec::enable_hwcodec_option()) return;
  if (hwcodec_config_is_set()) return;
  static std::once_flag HWCODEC_CHECK_ONCE;
  std::call_once(HWCODEC_CHECK_ONCE, [] {
    ProbeProcess p = PROBE_PROCESS().get();
    try {
      vexo_common::run_in_background("hwcodec-check", [p = std::move(p)] { run_hwcodec_check_process(p); });
    } catch (const std::system_error&) {
      // No thread: the record simply never arrives in this process.
    }
  });
}

void run_hwcodec_check_process(const ProbeProcess& p) {
  struct Running {
    Running() { CHECKS_RUNNING().fetch_add(1); }
    ~Running() { CHECKS_RUNNING().fetch_sub(1); }
  } running;
  auto exe = p.executable ? p.executable() : running_executable();
  // Only the norvalis program knows the role: another program that links
  // the core (a test program) would run itself again, and its own use of the
  // core would start a probe of the probe.
  if (!p.executable && exe && exe->filename() != "norvalis") {
    NV_DEBUG(kHwcodecProbeTarget, "Check hwcodec config skipped: {} is not the norvalis program", exe->string());
    return;
  }
  if (!exe || !exe->has_filename()) return;
  const auto clock = p.clock ? p.clock : vexo_common::system_clock();
  const std::string path = exe->string();
  vexo_common::child_process::ChildSpec spec;
  spec.program = path;
  spec.argv = {path, "--check-hwcodec-config"};
  spec.search_path = false;
  const auto started = vexo_common::child_process::spawn(spec);
  if (!started.child) return;
  const pid_t pid = started.child->pid;

  int status = 0;
  bool exited = false;
  for (int i = 0; i < 30 && !exited; i++) {
    clock->sleep_for(std::chrono::seconds(1));
    exited = try_wait(pid, status) == 1;
  }
  if (!exited && ::kill(pid, SIGKILL) != 0)
    NV_DEBUG(kHwcodecProbeTarget, "Failed to kill hwcodec check process: {}", std::strerror(errno));
  clock->sleep_for(std::chrono::milliseconds(30));
  if (exited) {
    NV_INFO(kHwcodecProbeTarget, "Check hwcodec config, exit with: {}", exit_text(status));
    return;
  }
  switch (try_wait(pid, status)) {
    case 1: NV_INFO(kHwcodecProbeTarget, "Check hwcodec config, exit with: {}", exit_text(status)); break;
    case 0: {
      NV_INFO(kHwcodecProbeTarget, "Check hwcodec config, status not ready yet, let's really wait");
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      NV_INFO(kHwcodecProbeTarget, "Check hwcodec config, wait result: {}",
              r == pid ? exit_text(status) : std::string(std::strerror(errno)));
      break;
    }
    default: NV_ERROR(kHwcodecProbeTarget, "Check hwcodec config, error attempting to wait: {}", std::strerror(errno)); break;
  }
}

}  // namespace scrap::hwcodec
