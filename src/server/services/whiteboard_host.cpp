#include "server/services/whiteboard_host.h"

#include <boost/asio/io_context.hpp>

#include "ipc/channel.h"
#include "platform/linux.h"
#include "server/backends/host_facts.h"
#include "server/services/child_processes.h"
#include "vexo_common/async_util.h"
#include "whiteboard/client.h"
#include "whiteboard/linux.h"

namespace server {

namespace {

namespace asio = boost::asio;
using whiteboard::WhiteboardMessage;

// One connection to the overlay, used from the client's own thread.
class IpcOverlay : public whiteboard::client::OverlayConnection {
 public:
  IpcOverlay(std::unique_ptr<asio::io_context> io, ipc::IpcConnection conn) : io_(std::move(io)), conn_(std::move(conn)) {}
  vexo_common::Status send(const WhiteboardMessage& message) override {
    return vexo_common::async_util::block_on(*io_, conn_.send(ipc::Data(message)));
  }

 private:
  std::unique_ptr<asio::io_context> io_;
  ipc::IpcConnection conn_;
};

class SystemPlatform : public whiteboard::client::ClientPlatform {
 public:
  bool active_user_has_nologin_shell() override { return platform::linux::active_user_has_nologin_shell(); }
  std::string current_username() override { return platform::linux::current_username(); }
  vexo_common::Result<std::optional<pid_t>> run_as_user(const std::vector<std::string>& args) override {
    return platform::linux::run_as_user(args);
  }
  vexo_common::Result<pid_t> run_me(const std::vector<std::string>& args) override {
    return platform::linux::run_me(args);
  }
  void add_child(pid_t pid) override {
    ChildProcess child;
    child.pid = pid;
    add_child_process(std::move(child));
  }
  vexo_common::Result<std::unique_ptr<whiteboard::client::OverlayConnection>> connect() override {
    auto io = std::make_unique<asio::io_context>(1);
    auto conn = vexo_common::async_util::block_on(
        *io, ipc::connect(whiteboard::client::kConnectTimeoutMs, whiteboard::kChannelPostfix));
    if (!conn) return conn.err();
    return std::unique_ptr<whiteboard::client::OverlayConnection>(
        std::make_unique<IpcOverlay>(std::move(io), std::move(*conn)));
  }
};

class SystemWhiteboard : public WhiteboardHost {
 public:
  bool supported() override { return IS_X11() || whiteboard::linux::get_xwayland_display().has_value(); }
  void add_peer(const std::string& key) override { client_.add_peer(key); }
  void remove_peer(const std::string& key) override { client_.remove_peer(key); }
  void update(const std::string& key, whiteboard::CustomEvent event) override { client_.update(key, std::move(event)); }

 private:
  whiteboard::client::WhiteboardClient client_{vexo_common::system_clock(), std::make_shared<SystemPlatform>()};
};

}  // namespace

std::shared_ptr<WhiteboardHost> make_system_whiteboard() { return std::make_shared<SystemWhiteboard>(); }

std::string whiteboard_key(std::int32_t conn_id) { return std::to_string(conn_id) + "-cursor"; }

std::optional<whiteboard::Cursor> whiteboard_cursor(const jqb::MouseEvent& event, std::uint32_t argb,
                                                    const std::string& label) {
  const std::int32_t type = event.mask() & 0x7;
  const std::int32_t buttons = event.mask() >> 3;
  std::int32_t btns = 0;
  if (type == 0) {
    btns = 0;
  } else if (type == 2 && buttons == 1) {
    btns = 1;
  } else {
    return std::nullopt;
  }
  return whiteboard::Cursor{float(event.x()), float(event.y()), argb, btns, label};
}

}  // namespace server
