// A stand-in for the account's API server on loopback, over HTTP or over
// HTTPS with a self-signed certificate for 127.0.0.1 made here with the
// openssl program. It serves on an io thread of its own; each connection
// carries one request. Every request is kept for the test to read.
//
// Answers are scripted per method and path: a standing answer (`set`), one-off
// answers taken first in order (`push`), or a handler for answers that depend
// on the request. Unscripted paths answer 404. The routes the core uses start
// with these answers: HEAD and GET "/api/login-options" 200 "[]",
// "/api/heartbeat" 200 "{}", "/api/sysinfo" 200 "SYSINFO_UPDATED", and POST
// "/api/switch-grant" checking the grant's signature (`set_device_key`) and
// POST "/api/record" keeping copies of the recordings it is sent (`record`).
//
//   testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
//   api.push("POST", "/api/heartbeat", {200, R"({"disconnect":[5]})"});
//   ... point "api-server" at api.url() and trust api.cert_file() ...
//   api.wait_for("POST", "/api/heartbeat", 2);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TestApiServer {
 public:
  enum class Scheme { Http, Https };
  struct Request {
    std::string method, path, body;         // path with its query
    std::map<std::string, std::string> headers;  // lower-case names
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};  // besides Content-Length and Connection
    // Closes the connection without answering.
    bool hang_up = false;
    // Holds the answer this long (the connection stays open meanwhile), as
    // a slow server does; other requests are answered in the meantime.
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit TestApiServer(Scheme scheme = Scheme::Http);
  ~TestApiServer();
  TestApiServer(const TestApiServer&) = delete;
  TestApiServer& operator=(const TestApiServer&) = delete;

  // Empty when the server runs; why it does not otherwise.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", then `path`.
  std::string url(const std::string& path = "") const;
  // The certificate (PEM) to trust; empty over HTTP.
  std::string cert_file() const;

  void set(const std::string& method, const std::string& path, Reply reply);
  void push(const std::string& method, const std::string& path, Reply reply);
  void handle(const std::string& method, const std::string& path, Handler handler);

  // The device whose switch grants "/api/switch-grant" accepts: a grant is
  // accepted ({"accepted":true}) when its "signature" is the Ed25519
  // signature, under `public_key`, of "switch-grant", the "id", the
  // "switch_code_verifier" and the "timestamp", each after a zero byte; any
  // other grant is refused ({"accepted":false}). Before a key is given every
  // grant is refused.
  void set_device_key(std::vector<std::uint8_t> public_key);
  // The grants accepted so far (their request bodies), in order.
  std::vector<std::string> accepted_switch_grants() const;

  // "/api/record": keeps a copy of each recording ("file") as the upload
  // sends it: "new" starts it empty, "part" writes its body at "offset"
  // (a "length" other than the body's is answered {"error":"length"}),
  // "tail" keeps its body apart, "remove" drops the copy and its tail.
  // Answers {}. A handler scripting other answers may pass requests on here.
  Reply record(const Request& r);
  // The copy of a recording and its tail; none when not sent or removed.
  std::optional<std::string> recorded_file(const std::string& name) const;
  std::optional<std::string> recorded_tail(const std::string& name) const;
  // The "type" of each "/api/record" request, in order.
  std::vector<std::string> record_types() const;

  std::vector<Request> requests() const;
  // The requests with this method and path (without its query), in order.
  std::vector<Request> requests(const std::string& method, const std::string& path) const;
  // Waits until `n` such requests have come; false at the deadline.
  bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  // Connections accepted (over HTTPS: handshakes that completed).
  int connections() const;
  void clear_requests();

  struct Impl;

 private:
  Reply answer(const Request& r);
  Reply answer_switch_grant(const Request& r);

  Scheme scheme_;
  std::string error_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  struct Route {
    std::optional<Reply> standing;
    std::deque<Reply> once;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<Request> requests_;
  std::vector<std::uint8_t> device_key_;
  std::vector<std::string> accepted_grants_;
  std::map<std::string, std::string> recorded_, tails_;
  std::vector<std::string> record_types_;
  int connections_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
