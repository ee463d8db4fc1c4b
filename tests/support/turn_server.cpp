#include "turn_server.h"

#include <chrono>
#include <vector>

namespace testsupport {

TurnServer::TurnServer(const std::filesystem::path& dir) {
  if (!installed()) return;
  port_ = free_tcp_port();
  child_.emplace(std::vector<std::string>{
      kPath, "-n", "-v", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
      "--min-port=49152", "--max-port=65535", "--allow-loopback-peers", "--lt-cred-mech", "--user=norv:s3cret",
      "--realm=norvalis.test", "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout",
      "--pidfile=" + (dir / "turn.pid").string()});
  ok_ = wait_until([&] { return tcp_port_open(port_); }, std::chrono::milliseconds(30000));
}

std::string TurnServer::ice_servers(bool with_turn) const {
  std::string out = "stun:" + address();
  if (with_turn) out += ",turn://norv:s3cret@" + address();
  return out;
}

}  // namespace testsupport
