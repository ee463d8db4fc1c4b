// The controlling side of TCP port forwarding: a listener on 127.0.0.1 per
// forwarded local port (or a free port for RDP, with the desktop's RDP client
// started against it), the login of a peer connection for a forwarded
// connection, and the two ways the bytes then go: a peer connection of its
// own per local connection (the plain path, whose bytes stay sealed with the
// session key), or a channel of one multiplexed tunnel per listener.
//
// Everything runs on the session's single-threaded runtime: logins and tunnel
// set-ups inside the listener's task (it accepts nothing meanwhile),
// forwarding tasks, tunnel loops and channels as tasks of their own.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/session.h"
#include "client/features/port_forward_tunnel.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/notify.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client::port_forward {

inline constexpr const char* LOG_TARGET = "libnorvalis::port_forward";

inline constexpr std::uint64_t LOGIN_READ_TIMEOUT = 18000;  // ms
inline constexpr std::size_t EARLY_BYTES_LIMIT = 262144;
inline constexpr std::size_t LOCAL_BUFFER_SIZE = 8192;
// Largest local read of the plain byte pump (its buffer grows to it from
// LOCAL_BUFFER_SIZE while reads fill it). A frame of it stays well under the
// buffers both streams keep between frames, and the host starts writing a
// frame to its target sooner than with larger ones.
inline constexpr std::size_t LOCAL_READ_MAX = 1 << 18;

// A one-permit lock for coroutines of one runtime: two logins of one session
// do not mix their targets between writing them and sending the request.
class LoginLock {
 public:
  class Guard {
   public:
    explicit Guard(LoginLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (l_) l_->release();
    }

   private:
    LoginLock* l_;
  };
  vexo_common::Task<Guard> acquire();

 private:
  void release();
  std::mutex mu_;
  bool held_ = false;
  vexo_common::Notify notify_;
};

// What the listeners of one session share.
struct SessionShared {
  // Multiplexing is on unless the local option "enable-port-forward-mux" is
  // exactly "N"; read once when the session starts.
  bool multiplex = true;
  LoginLock login_lock;
  // Handed to the RDP client of an RDP session (the peer's "rdp_username"
  // and "rdp_password"); kept in memory, never in the process environment.
  std::string rdp_username;
  std::string rdp_password;
  // Durations, shortened by tests.
  std::uint64_t login_read_timeout_ms = LOGIN_READ_TIMEOUT;
  port_forward_tunnel::TunnelOptions tunnel;
};

struct ListenArgs {
  std::string id;        // the peer
  std::string password;  // the session's launch password
  std::int32_t local_port = 0;  // 0: RDP mode on a free port
  client::Session session;
  std::shared_ptr<client::CommandChannel> ui_receiver;
  std::string key;    // rendezvous server key
  std::string token;  // account access token
  std::string remote_host;
  std::int32_t remote_port = 0;
  std::shared_ptr<SessionShared> shared;
};

// Runs one listener until a Close command (or the end of its command
// channel), or until a login or tunnel set-up reports that it must stop. An
// error only when binding or reading the local address fails. `on_bound`,
// when given, learns the bound port (tests, and RDP).
vexo_common::Task<vexo_common::Status> listen(ListenArgs args,
                                              std::function<void(std::uint16_t)> on_bound = {});

// Starts the desktop's RDP client against the local port: "cmdkey" clears
// and stores the credentials, then "mstsc" is started and not waited for.
void run_rdp(std::uint16_t port, const std::string& username, const std::string& password);

}  // namespace client::port_forward
