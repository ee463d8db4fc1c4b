// A stand-in host on loopback, reached by address, that does not prove who it
// is: its signed identity record carries no signing key. A client that
// pinned a key for this address is asked whether to go on (the
// insecure-connection question); once it does, the box key exchange completes
// and the stand-in asks for a password, then only records what arrives.
//
// It stands in for the real host server, which always presents its signing
// key: only a stand-in can leave it out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class StandInHost {
 public:
  StandInHost();
  ~StandInHost();
  StandInHost(const StandInHost&) = delete;
  StandInHost& operator=(const StandInHost&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections whose key exchange completed, and those of them that ended.
  int exchanges() const { return exchanges_.load(); }
  int ended() const { return ended_.load(); }
  // Login requests received (the client went past the password question).
  int logins() const { return logins_.load(); }

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  std::uint16_t port_ = 0;
  std::atomic<int> exchanges_{0}, ended_{0}, logins_{0};
  std::thread thread_;
};

}  // namespace testsupport
