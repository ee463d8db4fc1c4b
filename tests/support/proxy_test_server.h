// A small proxy on loopback for the proxy tests: a scripted HTTP CONNECT
// proxy that answers with fixed bytes and, when told to, then tunnels to the
// requested target. Plain POSIX sockets and threads, so that they share nothing with the code
// under test.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedProxy {
 public:
  // After reading a request head (up to the empty line) the proxy sends
  // `answer`.
  // With `tunnel` it then connects to the target of the CONNECT line and
  // relays bytes both ways. An empty answer without tunnel is a proxy that
  // never answers.
  ScriptedProxy(std::string answer, bool tunnel);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The request heads received, in order.
  std::vector<std::string> requests();

 private:
  void accept_loop();
  void serve(int fd);

  std::string answer_;
  bool tunnel_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// Relays bytes between two connected sockets until one side closes.
void relay_sockets(int a, int b);

}  // namespace testsupport
