// A small HTTP/1.1 server on loopback in the test process: one connection at
// a time, one request per connection, answered by the test's handler; every
// request is kept for the test to read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HttpTestServer {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;
  // Replaces the handler (under the server's lock).
  void answer(Handler handler);

  // The last request to `path`, if any; every request, in order.
  std::optional<Request> received(const std::string& path) const;
  std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int c);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace testsupport
