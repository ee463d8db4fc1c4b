// The host server's one DRM capture state: the verdict with its producer
// queries over "_drm", the stream's connections and convert contexts, the
// compositor's outputs and the portal fallback, as the real program has them.
#pragma once

#include <memory>

#include "server/backends/drm_capturer/select.h"
#include "server/backends/uinput/apply.h"

namespace server::drm_capturer {

// The verdict (DRM_AVAILABILITY) on this system's producer, and the uinput
// range apply it has follow the DRM displays after a change. Made together,
// once per process, by the host's context, which holds both.
struct HostDrm {
  std::shared_ptr<Availability> availability;
  std::shared_ptr<uinput::UinputApply> uinput;
};
// Without `apply`, the apply is made on the verdict (it reads the DRM
// displays from it); a given one is only kept in step.
HostDrm make_host_drm(std::shared_ptr<uinput::UinputApply> apply = nullptr);

}  // namespace server::drm_capturer
