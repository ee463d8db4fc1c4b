#include "server/connection/session_kind.h"

namespace server::connection {

void SessionKind::take(const jqb::LoginRequest& req, std::string port_forward_address) {
  switch (req.union_case()) {
    case jqb::LoginRequest::kPortForward:
      port_forward_address_ = std::move(port_forward_address);
      break;
    case jqb::LoginRequest::kViewCamera:
      view_camera_ = true;
      break;
    case jqb::LoginRequest::kTerminal:
      terminal_ = true;
      break;
    case jqb::LoginRequest::kFileTransfer:
      file_transfer_ = std::make_pair(req.file_transfer().dir(), req.file_transfer().show_hidden());
      break;
    default:
      break;
  }
}

void SessionKind::reset() {
  file_transfer_.reset();
  view_camera_ = false;
  terminal_ = false;
  port_forward_address_.clear();
}

ConnType SessionKind::conn_type(bool tunnel) const {
  if (file_transfer_) return ConnType::FileTransfer;
  if (tunnel) return ConnType::PortForward;
  if (view_camera_) return ConnType::ViewCamera;
  if (terminal_) return ConnType::Terminal;
  return ConnType::Remote;
}

}  // namespace server::connection
