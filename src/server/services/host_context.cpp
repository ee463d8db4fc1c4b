#include "server/services/host_context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/services/child_processes.h"
#include "server/services/whiteboard_host.h"
#include "vexo_common/thread.h"

namespace server {

struct HostContext::LinkLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  vexo_common::Thread thread{"cm-link", [this] { io.run(); }};
  ~LinkLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

HostContext::HostContext(std::shared_ptr<uinput::UinputApply> u)
    : HostContext(drm_capturer::make_host_drm(u ? std::move(u) : std::make_shared<uinput::UinputApply>(nullptr))) {}

HostContext::HostContext(drm_capturer::HostDrm drm)
    : uinput(std::move(drm.uinput)),
      DRM_AVAILABILITY(std::move(drm.availability)),
      whiteboard(make_system_whiteboard()) {}

HostContext::~HostContext() { uinput->stop(); }

void HostContext::start_child_reaper() {
  std::call_once(reaper_started_, [this] { reaper_ = std::make_unique<ChildReaper>(); });
}

boost::asio::any_io_executor HostContext::cm_links() {
  std::call_once(links_started_, [this] { links_ = std::make_unique<LinkLoop>(); });
  return links_->io.get_executor();
}

std::shared_ptr<HostContext> make_host_context() {
  return std::make_shared<HostContext>(drm_capturer::make_host_drm());
}

}  // namespace server
