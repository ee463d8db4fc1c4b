#include "server/backends/drm_capturer/process.h"

#include <boost/asio/io_context.hpp>

#include "platform/linux/session.h"
#include "server/backends/uinput/apply.h"
#include "server/backends/wayland/capture_glue.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace server::drm_capturer {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;
using vexo_common::Task;
namespace wd = scrap::wayland::display;

namespace {

// One exchange with the producer: the hello, then its display list.
Task<Result<DisplayList>> ask_display_list(bool wake) {
  auto conn = co_await ipc::drm::connect(kConnectMs, {}, vexo_common::system_clock());
  if (!conn) co_return conn.err();
  co_return co_await hello_and_display_list(*conn, wake);
}

class HostAvailability : public AvailabilityHost {
 public:
  bool allow_drm_capture() override { return platform::linux::allow_drm_capture(); }
  bool is_x11_session() override { return platform::linux::is_x11_session(); }
  Result<DisplayList> request_display_list(bool wake) override {
    boost::asio::io_context io;
    return vexo_common::async_util::block_on(io, ask_display_list(wake));
  }
  void clear_display_info_cache() override { wd::clear_display_info_cache(); }
  void update_uinput_range() override { uinput::probe_uinput_desktop_rect(); }
};

class HostCapture : public CaptureHost {
 public:
  Task<Result<ipc::drm::DrmIpcConnection>> connect(std::uint64_t timeout_ms) override {
    co_return co_await ipc::drm::connect(timeout_ms, {}, vexo_common::system_clock());
  }
  std::optional<scrap::drm::DrmRenderContext> open_render(const std::optional<std::string>& node) override {
    return scrap::drm::DrmRenderContext::open(node);
  }
  std::uint32_t render_nodes() override { return count_render_nodes(); }
  std::shared_ptr<const wd::DisplayInfoList> display_info() override { return wd::get_display_info(); }
  vexo_common::Status fill_portal_table() override { return wayland::update_mouse_resolution(); }
};

}  // namespace

std::shared_ptr<Availability> DRM_AVAILABILITY() {
  static const auto v = std::make_shared<Availability>(std::make_shared<HostAvailability>(), vexo_common::system_clock());
  return v;
}

const CaptureDeps& drm_capture_deps() {
  static const auto* deps = new CaptureDeps{DRM_AVAILABILITY(), std::make_shared<HostCapture>(), DRM_CURSOR_IMAGES(),
                                            DRM_DISPLAY_MEMO(), vexo_common::system_clock()};
  return *deps;
}

}  // namespace server::drm_capturer
