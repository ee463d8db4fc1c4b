// What the uinput range apply reads of the DRM capture verdict: whether DRM
// capture serves now and the DRM displays it knows, whose bounds are the
// range when the compositor lists no output. The verdict implements it, so
// that the DRM capture code builds on the apply and never the other way
// round.
#pragma once

#include <optional>
#include <vector>

#include "ipc/data.h"

namespace server::uinput {

class DrmDisplaySource {
 public:
  virtual ~DrmDisplaySource() = default;
  virtual bool drm_capture_available() const = 0;
  // The producer's list while DRM capture is available.
  virtual std::optional<std::vector<ipc::DrmDisplayInfo>> displays() const = 0;
};

}  // namespace server::uinput
