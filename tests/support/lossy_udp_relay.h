// A UDP relay on loopback that damages traffic the way a poor network does:
// a seeded share of datagrams is dropped, another share sent twice, another
// held back and sent after the next one. The client sends to `port()`; the
// first address that is not the server becomes the client. Runs on its own
// thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <netinet/in.h>

namespace testsupport {

class LossyUdpRelay {
 public:
  struct Shares {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
  };
  // `server_port`: a UDP port on 127.0.0.1.
  LossyUdpRelay(std::uint16_t server_port, Shares shares, std::uint32_t seed);
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void loop(Shares shares, std::uint32_t seed);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace testsupport
