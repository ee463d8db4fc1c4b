#include "lossy_udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace testsupport {

LossyUdpRelay::LossyUdpRelay(std::uint16_t server_port, Shares shares, std::uint32_t seed) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("relay socket");
  int big = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("relay bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  server_.sin_family = AF_INET;
  server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server_.sin_port = htons(server_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay pipe");
  thread_ = std::thread([this, shares, seed] { loop(shares, seed); });
}

LossyUdpRelay::~LossyUdpRelay() {
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LossyUdpRelay::loop(Shares shares, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> roll(0.0, 1.0);
  std::optional<sockaddr_in> client;
  struct Held {
    std::vector<std::uint8_t> bytes;
    sockaddr_in to;
  };
  std::optional<Held> held;
  std::vector<std::uint8_t> buf(65536);
  auto send_to = [this](const std::uint8_t* p, std::size_t n, const sockaddr_in& to) {
    ::sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++forwarded_;
  };
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    bool from_server = from.sin_port == server_.sin_port && from.sin_addr.s_addr == server_.sin_addr.s_addr;
    if (!from_server && !client) client = from;
    if (!from_server && (from.sin_port != client->sin_port)) continue;
    if (from_server && !client) continue;
    const sockaddr_in to = from_server ? *client : server_;
    if (roll(rng) < shares.drop) {
      ++dropped_;
      continue;
    }
    if (!held && roll(rng) < shares.reorder) {
      held = Held{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), to};
      continue;
    }
    send_to(buf.data(), static_cast<std::size_t>(n), to);
    if (roll(rng) < shares.duplicate) send_to(buf.data(), static_cast<std::size_t>(n), to);
    if (held) {
      send_to(held->bytes.data(), held->bytes.size(), held->to);
      held.reset();
    }
  }
}

}  // namespace testsupport
