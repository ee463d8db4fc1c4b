#include "server/services/host_context.h"

#include "server/backends/drm_capturer/process.h"
#include "server/services/child_processes.h"

namespace server {

HostContext::HostContext(std::shared_ptr<uinput::UinputApply> u)
    : uinput(u ? std::move(u) : std::make_shared<uinput::UinputApply>(nullptr)) {}

HostContext::~HostContext() = default;

void HostContext::start_child_reaper() {
  std::call_once(reaper_started_, [this] { reaper_ = std::make_unique<ChildReaper>(); });
}

std::shared_ptr<HostContext> make_host_context() {
  return std::make_shared<HostContext>(drm_capturer::drm_uinput_apply());
}

}  // namespace server
