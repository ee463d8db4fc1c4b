#include "server/backends/drm_capturer/process.h"

#include <boost/asio/io_context.hpp>

#include "platform/linux/session.h"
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
  void update_uinput_range() override {
    if (auto apply = apply_.lock()) apply->probe_uinput_desktop_rect();
  }
  // Set once, while the pair below is made and before the verdict exists for
  // anybody else.
  std::weak_ptr<uinput::UinputApply> apply_;
};

}  // namespace

// The verdict and the apply, made together: the apply is given the verdict
// at its construction, and the verdict's host learns the apply before either
// is handed out.
HostDrm make_host_drm(std::shared_ptr<uinput::UinputApply> apply) {
  auto host = std::make_shared<HostAvailability>();
  auto availability = std::make_shared<Availability>(host, vexo_common::system_clock());
  if (!apply) apply = std::make_shared<uinput::UinputApply>(availability);
  host->apply_ = apply;
  return {std::move(availability), std::move(apply)};
}

}  // namespace server::drm_capturer
