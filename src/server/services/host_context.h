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

#include <memory>
#include <mutex>

#include "server/backends/uinput/apply.h"
#include "server/services/audit_post.h"
#include "server/services/input_context.h"
#include "server/services/pointer_poll.h"

namespace server {

class ChildReaper;

struct HostContext {
  // A context on `uinput`; without one, a range apply that knows no DRM
  // capture (a test's or a tool's).
  explicit HostContext(std::shared_ptr<uinput::UinputApply> uinput = nullptr);
  ~HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  // The uinput pointer's range apply, on the process's DRM verdict.
  const std::shared_ptr<uinput::UinputApply> uinput;
  // The local pointer poller and its wake-ups (stopped and joined with the
  // context).
  cursor_service::PointerPoll pointer;
  // The key releases and their watchdog.
  input_service::InputContext input;
  // The audit records of every connection, posted in order over HTTP (its
  // worker starts with the first record and ends with the context).
  AuditPostQueue audit{vexo_common::system_clock(), audit_http_post};

  // Starts the child-process reaper, once; it runs until the context goes.
  void start_child_reaper();

 private:
  std::once_flag reaper_started_;
  std::unique_ptr<ChildReaper> reaper_;
};

// The host server process's context: its range apply is the one the DRM
// verdict keeps in step with the DRM displays. Made once, by start-up.
std::shared_ptr<HostContext> make_host_context();

}  // namespace server
