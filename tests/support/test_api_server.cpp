/*
 * Runs a small HTTP/1.1 server on a loopback port. An accept coroutine starts a further coroutine
 * for each connection, which does the TLS handshake if asked, reads a request, logs it, looks up
 * the answer and writes it. These coroutines run on the thread started at the end of the
 * constructor, while the test thread scripts routes and reads the logs, so what the two share is
 * touched under mu_. The answers for switch grants and recordings are ordinary routes, which a
 * test can replace or put one-off answers in front of.
 */
#include "test_api_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.h"
#include "vexo_common/tcp.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tls.h"

namespace testsupport {

namespace asio = boost::asio;
using Stream = std::unique_ptr<vexo_common::tcp::ByteStream>;

// Members are destroyed in reverse order: the thread goes first and must be joined by then, and
// the acceptor goes before the io context it is bound to.
struct TestApiServer::Impl {
  std::optional<TempDir> dir;
  std::string cert, key;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;

  static asio::awaitable<void> serve(TestApiServer* self);
  static asio::awaitable<void> one(TestApiServer* self, asio::ip::tcp::socket sock);
};

namespace {

// Bounds the head and the declared body length. The head check runs before the append, so the
// buffer can pass the 67,108,864 bytes by one 16,384-byte read at most.
constexpr std::size_t kMaxRequest = 64 << 20;

// HTTP clients go by the number, so a status not listed here still works with the filler word.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  // tolower needs a value that fits an unsigned char; without the inner cast a byte of 0x80 or
  // more would be negative where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The request head and body, or none when the peer stopped first.
asio::awaitable<std::optional<TestApiServer::Request>> read_request(vexo_common::tcp::ByteStream& s) {
  std::string in;
  std::uint8_t buf[16384];
  std::size_t head_end;
  // The head may come in several reads. The search covers the whole buffer each time, so a blank
  // line split between two reads is still found.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0 || in.size() > kMaxRequest) co_return std::nullopt;
    in.append(reinterpret_cast<char*>(buf), *n);
  }
  TestApiServer::Request r;
  const std::string head = in.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // The path lies between the first and the last space. In "GET /a?b=1 HTTP/1.1" these are at 3
  // and 10, so the path is the 6 characters from 4, "/a?b=1".
  const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  r.method = first.substr(0, sp1);
  r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // line_end is the line break before the next header. It is none at once for a head with just a
  // request line, and after the last header, since the head was cut before the blank line.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    // Lower-case names let the lookup below find Content-Length however it was spelled. A repeated
    // header keeps its last value, and a value of spaces alone becomes empty.
    r.headers[lower(line.substr(0, colon))] = value == std::string::npos ? std::string() : line.substr(value);
  }
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
  if (length > kMaxRequest) co_return std::nullopt;
  // Part of the body may have come with the head; the 4 skips the blank line's two line breaks.
  r.body = in.substr(head_end + 4);
  while (r.body.size() < length) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return std::nullopt;
    r.body.append(reinterpret_cast<char*>(buf), *n);
  }
  // The loop has made the body at least this long, so this never pads; it cuts what came after the
  // declared length, or everything when no length was given.
  r.body.resize(length);
  co_return r;
}

}  // namespace


asio::awaitable<void> TestApiServer::Impl::one(TestApiServer* self, asio::ip::tcp::socket sock) {
  Stream s = std::make_unique<vexo_common::tcp::TcpByteStream>(std::move(sock));
  if (self->scheme_ == Scheme::Https) {
    auto tls = co_await vexo_common::tls::server_handshake(std::move(s), self->impl_->cert, self->impl_->key);
    if (!tls) co_return;
    s = std::move(*tls);
  }
  {
    // Counted after the handshake, so a failed one leaves the count alone, and before the request
    // is read, so a silent client is counted too.
    std::lock_guard lk(self->mu_);
    ++self->connections_;
  }
  auto req = co_await read_request(*s);
  if (!req) co_return;
  {
    // The lock ends with this block because answer() takes mu_ itself, and a std::mutex locked
    // twice by one thread would deadlock.
    std::lock_guard lk(self->mu_);
    self->requests_.push_back(*req);
  }
  TestApiServer::Reply reply = self->answer(*req);
  // The timer suspends this coroutine alone; sleeping here would block the io thread and every
  // other connection with it.
  if (reply.delay.count() > 0) {
    asio::steady_timer hold(self->impl_->io, reply.delay);
    (void)co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Tested after the delay, so a reply with both set holds the connection first and then drops it.
  if (reply.hang_up) {
    s->close();
    co_return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD answer has a length but no body.
  if (req->method != "HEAD") out += reply.body;
  (void)co_await s->write_all(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  s->close();
}

asio::awaitable<void> TestApiServer::Impl::serve(TestApiServer* self) {
  while (true) {
    auto [ec, sock] = co_await self->impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // A coroutine per socket keeps a slow handshake or delayed reply from holding up the next
    // accept.
    asio::co_spawn(self->impl_->io, one(self, std::move(sock)), asio::detached);
  }
}

// Nothing runs beside the constructor until its last line. When a step fails it sets error_ and
// returns before that, so port_ stays 0 or unused and the destructor finds no thread to join.
TestApiServer::TestApiServer(Scheme scheme) : scheme_(scheme), impl_(std::make_unique<Impl>()) {
  set("HEAD", "/api/login-options", {200, ""});
  set("GET", "/api/login-options", {200, "[]"});
  set("POST", "/api/heartbeat", {200, "{}"});
  set("POST", "/api/sysinfo", {200, "SYSINFO_UPDATED"});
  handle("POST", "/api/switch-grant", [this](const Request& r) { return answer_switch_grant(r); });
  handle("POST", "/api/record", [this](const Request& r) { return record(r); });
  if (scheme == Scheme::Https) {
    impl_->dir.emplace("nv-test-api");
    const auto d = impl_->dir->path().string();
    impl_->cert = d + "/api.pem";
    impl_->key = d + "/api.key";
    // -nodes leaves the key without a passphrase, so it can be loaded unattended. The address is
    // also given as subjectAltName, where clients look for it when they check the host.
    auto r = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", impl_->key, "-out", impl_->cert});
    if (r.exit_code != 0) {
      error_ = "openssl: " + r.err;
      return;
    }
  }
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  // Each step runs only if the one before it went well, so ec still holds the first error below.
  // Port 0 lets the system choose, and the choice is read back once bound.
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_ = "listen: " + ec.message();
    return;
  }
  port_ = impl_->acceptor.local_endpoint().port();

  // Queued before run() starts, because an io context without work returns from run() at once.
  asio::co_spawn(impl_->io, Impl::serve(this), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestApiServer::~TestApiServer() {
  // stop() makes run() return without waiting for open connections or held replies; the join then
  // makes sure no coroutine is using the members when they are destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestApiServer::url(const std::string& path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TestApiServer::cert_file() const { return impl_->cert; }

void TestApiServer::set(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(mu_);
  auto& r = routes_[{method, path}];
  r.standing = std::move(reply);
  // answer() prefers a handler to a standing answer, so an old one has to go for this answer to
  // show. Queued one-off answers stay and still come first.
  r.handler = nullptr;
}

void TestApiServer::push(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(mu_);
  routes_[{method, path}].once.push_back(std::move(reply));
}

void TestApiServer::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lk(mu_);
  routes_[{method, path}].handler = std::move(handler);
}

TestApiServer::Reply TestApiServer::answer(const Request& r) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    // The query is cut off for the lookup; without a '?' find gives npos and substr keeps the
    // whole path.
    auto it = routes_.find({r.method, r.path.substr(0, r.path.find('?'))});
    if (it == routes_.end()) return {404, R"({"error":"not found"})"};
    if (!it->second.once.empty()) {
      Reply first = std::move(it->second.once.front());
      it->second.once.pop_front();
      return first;
    }
    if (!it->second.handler) return it->second.standing.value_or(Reply{404, R"({"error":"not found"})"});
    // A copy, so that a handler that replaces its own route does not destroy the function that is
    // running.
    handler = it->second.handler;
  }
  // Outside the lock, so that a handler may script further answers.
  return handler(r);
}

void TestApiServer::set_device_key(std::vector<std::uint8_t> public_key) {
  std::lock_guard lk(mu_);
  device_key_ = std::move(public_key);
}

std::vector<std::string> TestApiServer::accepted_switch_grants() const {
  std::lock_guard lk(mu_);
  return accepted_grants_;
}

TestApiServer::Reply TestApiServer::answer_switch_grant(const Request& r) {
  // With exceptions off, malformed JSON gives a value that is not an object, so no signature is
  // read and the grant is refused below.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::string message = "switch-grant";
  std::optional<std::vector<std::uint8_t>> signature;
  if (body.is_object()) {
    // The order of the keys is the order of the signed bytes. A "timestamp" sent as a JSON number
    // is refused, as each value must be a string.
    for (const char* key : {"id", "switch_code_verifier", "timestamp"}) {
      const auto it = body.find(key);
      if (it == body.end() || !it->is_string()) return {200, R"({"accepted":false})"};
      // Appended as a single character; the string literal "\0" would add nothing.
      message += '\0';
      message += it->get<std::string>();
    }
    if (const auto it = body.find("signature"); it != body.end() && it->is_string())
      signature = vexo_common::password_security::base64_decode(it->get<std::string>());
  }
  std::lock_guard lk(mu_);
  // The sizes are checked first because the verify call takes no lengths for signature and key and
  // reads the full fixed sizes.
  const bool valid = signature && signature->size() == crypto_sign_BYTES &&
                     device_key_.size() == crypto_sign_PUBLICKEYBYTES &&
                     crypto_sign_verify_detached(signature->data(),
                                                 reinterpret_cast<const unsigned char*>(message.data()),
                                                 message.size(), device_key_.data()) == 0;
  if (!valid) return {200, R"({"accepted":false})"};
  accepted_grants_.push_back(r.body);
  return {200, R"({"accepted":true})"};
}

// Values are kept as they stand in the query, without percent-decoding, so the copy is found again
// under the same spelling of "file".
TestApiServer::Reply TestApiServer::record(const Request& r) {
  std::map<std::string, std::string> q;
  const auto at = r.path.find('?');
  std::string rest = at == std::string::npos ? "" : r.path.substr(at + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    q[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  std::lock_guard lk(mu_);
  // Logged before any check, so a part refused for its length is listed too.
  record_types_.push_back(q["type"]);
  const std::string& name = q["file"];
  // The lookup creates the entry, so after "new" recorded_file() gives an empty string and not
  // none.
  if (q["type"] == "new") recorded_[name].clear();
  if (q["type"] == "part") {
    if (q["length"] != std::to_string(r.body.size())) return {200, R"({"error":"length"})"};
    const auto off = static_cast<std::size_t>(std::stoull(q["offset"]));
    auto& f = recorded_[name];
    // Parts may come in any order. Offset 4 with 3 bytes on an empty copy makes 7 bytes, the first
    // four zero until their part comes; a part sent again overwrites its own range.
    if (f.size() < off + r.body.size()) f.resize(off + r.body.size());
    f.replace(off, r.body.size(), r.body);
  }
  if (q["type"] == "tail") tails_[name] = r.body;
  if (q["type"] == "remove") {
    recorded_.erase(name);
    tails_.erase(name);
  }
  return {200, "{}"};
}

std::optional<std::string> TestApiServer::recorded_file(const std::string& name) const {
  std::lock_guard lk(mu_);
  const auto it = recorded_.find(name);
  return it == recorded_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> TestApiServer::recorded_tail(const std::string& name) const {
  std::lock_guard lk(mu_);
  const auto it = tails_.find(name);
  return it == tails_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<std::string> TestApiServer::record_types() const {
  std::lock_guard lk(mu_);
  return record_types_;
}

std::vector<TestApiServer::Request> TestApiServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<TestApiServer::Request> TestApiServer::requests(const std::string& method,
                                                            const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.method == method && r.path.substr(0, r.path.find('?')) == path) out.push_back(r);
  return out;
}

bool TestApiServer::wait_for(const std::string& method, const std::string& path, std::size_t n,
                             std::chrono::milliseconds timeout) const {
  // Each check counts the log afresh, so after clear_requests() the count starts again from zero.
  return wait_until([&] { return requests(method, path).size() >= n; }, timeout);
}

int TestApiServer::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

void TestApiServer::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

}  // namespace testsupport
