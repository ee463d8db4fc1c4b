// The host around the DRM verdict in tests that need no producer: capture
// allowed, a Wayland session, every display-list query refused.
#pragma once

#include "server/backends/drm_capturer/availability.h"

namespace drmtest {

struct NoProducer : server::drm_capturer::AvailabilityHost {
  bool allow_drm_capture() override { return true; }
  bool is_x11_session() override { return false; }
  vexo_common::Result<server::drm_capturer::DisplayList> request_display_list(bool) override {
    return vexo_common::Err("none");
  }
  void clear_display_info_cache() override {}
  void update_uinput_range() override {}
};

}  // namespace drmtest
