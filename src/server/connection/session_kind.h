// The kind of session a connection's login asks for (a file transfer in a
// directory, a camera view, a terminal, a tunnel to a target, or else the
// remote desktop), and whether the session is its terminal user's.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "message.pb.h"
#include "server/connection/connection_policy.h"

namespace server::connection {

class SessionKind {
 public:
  // A file transfer's first directory and whether it shows hidden files.
  using FileTransferDir = std::pair<std::string, bool>;

  // The kind `req` asks for; `port_forward_address` is a tunnel's target.
  void take(const jqb::LoginRequest& req, std::string port_forward_address);
  // No kind asked yet (a new login request, a switch of sides); the
  // terminal user stays as it was granted.
  void reset();

  const std::optional<FileTransferDir>& file_transfer() const { return file_transfer_; }
  bool view_camera() const { return view_camera_; }
  bool terminal() const { return terminal_; }
  const std::string& port_forward_address() const { return port_forward_address_; }
  void set_port_forward_address(std::string address) { port_forward_address_ = std::move(address); }
  // None of the file transfer, camera and terminal kinds.
  bool desktop() const { return !file_transfer_ && !view_camera_ && !terminal_; }
  // The kind to authorize; `tunnel` when the login opened a tunnel.
  ConnType conn_type(bool tunnel) const;

  // A terminal's user is checked once per connection: true the first time.
  bool check_terminal_user_once() { return terminal_ && !std::exchange(terminal_user_checked_, true); }
  // The session is the terminal user's from here on.
  void grant_terminal_user() { terminal_user_ = true; }
  bool terminal_user() const { return terminal_user_; }

 private:
  std::optional<FileTransferDir> file_transfer_;
  bool view_camera_ = false;
  bool terminal_ = false;
  std::string port_forward_address_;
  bool terminal_user_ = false;
  bool terminal_user_checked_ = false;
};

}  // namespace server::connection
