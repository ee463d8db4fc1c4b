// A TCP server on 127.0.0.1 for forwarding tests: it echoes what each
// connection sends (or, as a sink, reads and counts it; as a source, writes
// to it until it goes away), and reports how many connections are open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class EchoServer {
 public:
  enum class Mode { Echo, Sink, Source };
  explicit EchoServer(Mode mode = Mode::Echo);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  int open_connections() const { return open_.load(); }
  int accepted() const { return accepted_.load(); }
  std::uint64_t bytes_received() const { return received_.load(); }
  std::uint64_t bytes_sent() const { return sent_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0}, accepted_{0};
  std::atomic<std::uint64_t> received_{0}, sent_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
