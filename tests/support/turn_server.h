// coturn's turnserver on 127.0.0.1 for WebRTC tests: STUN and TURN on one
// free port, loopback peers allowed, one long-term user, verbose (it logs
// each allocation). The ICE server list for the option "ice-servers" comes
// with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace testsupport {

class TurnServer {
 public:
  static constexpr const char* kPath = "/usr/bin/turnserver";
  static bool installed() { return std::filesystem::exists(kPath); }

  // Starts the server (its pid file goes into `dir`) and waits until it
  // listens; ok() tells whether it does.
  explicit TurnServer(const std::filesystem::path& dir);
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "stun:<address>", followed by ",turn://user:pass@<address>" with TURN.
  std::string ice_servers(bool with_turn) const;
  // What the server logged so far.
  std::string log() { return child_ ? child_->stdout_so_far() : std::string(); }

 private:
  std::uint16_t port_ = 0;
  bool ok_ = false;
  std::optional<Child> child_;
};

}  // namespace testsupport
