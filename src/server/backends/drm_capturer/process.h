// The host server's one DRM capture state: the verdict with its producer
// queries over "_drm", the stream's connections and convert contexts, the
// compositor's outputs and the portal fallback, as the real program has them.
#pragma once

#include <memory>

#include "server/backends/drm_capturer/select.h"
#include "server/backends/uinput/apply.h"

namespace server::drm_capturer {

std::shared_ptr<Availability> DRM_AVAILABILITY();
// The uinput range apply built on the verdict: it reads the DRM displays
// from it, and the verdict has it follow them after a change. Made with the
// verdict; the host's context holds it.
std::shared_ptr<uinput::UinputApply> drm_uinput_apply();

}  // namespace server::drm_capturer
