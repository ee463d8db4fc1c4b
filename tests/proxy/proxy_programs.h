// The proxies the proxy tests connect through: the real tinyproxy (HTTP
// CONNECT) and microsocks (SOCKS5) programs run on loopback, and a TLS
// CONNECT proxy with a certificate from a throw-away CA made with the
// openssl program, which tunnels to the requested target on an io thread of
// its own.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vexo_common/tcp.h"
#include "vexo_common/tls.h"

namespace proxytest {

namespace asio = boost::asio;

// tinyproxy reads its settings from a file; it accepts only letters and
// digits in a BasicAuth password. `basic_auth`: "user password" or empty.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& basic_auth) : dir_("nv-tinyproxy"), port_(testsupport::free_tcp_port()) {
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                       "LogLevel Critical\nMaxClients 20\n";
    if (!basic_auth.empty()) conf += "BasicAuth " + basic_auth + "\n";
    testsupport::write_file(dir_.path() / "tinyproxy.conf", conf);
    child_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_.path() / "tinyproxy.conf").string()});
    ready_ = testsupport::wait_until([&] { return testsupport::tcp_port_open(port_); });
  }
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  testsupport::TempDir dir_;
  std::uint16_t port_;
  std::optional<testsupport::Child> child_;
  bool ready_ = false;
};

class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& pass) : port_(testsupport::free_tcp_port()) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    child_.emplace(argv);
    ready_ = testsupport::wait_until([&] { return testsupport::tcp_port_open(port_); });
  }
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::optional<testsupport::Child> child_;
  bool ready_ = false;
};

// Runs the openssl program; its error output when it fails.
inline std::optional<std::string> openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run_process(argv);
  if (r.exit_code != 0) return r.err.empty() ? std::string("openssl failed") : r.err;
  return std::nullopt;
}

// A throw-away CA in `dir` and a server certificate it signed for 127.0.0.1
// and localhost.
struct TestCa {
  std::string ca, cert, key;
  std::optional<std::string> error;
  explicit TestCa(const std::filesystem::path& dir) {
    const auto d = dir.string();
    ca = d + "/ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
    testsupport::write_file(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    error = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                     "-subj", "/CN=Test CA", "-keyout", d + "/ca.key", "-out", ca});
    if (!error)
      error = openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                       "/CN=127.0.0.1", "-keyout", key, "-out", d + "/server.csr"});
    if (!error)
      error = openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", ca, "-CAkey", d + "/ca.key",
                       "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", cert});
  }
};

// A TLS CONNECT proxy: TLS with the given certificate, a CONNECT head
// (checked for "Proxy-Authorization: Basic <basic>" when `basic` is set,
// else 407), then a tunnel to the target of the CONNECT line.
class TlsTunnelProxy {
 public:
  TlsTunnelProxy(std::string cert, std::string key, std::string basic = {})
      : cert_(std::move(cert)), key_(std::move(key)), basic_(std::move(basic)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsTunnelProxy() {
    io_.stop();
    thread_.join();
  }
  TlsTunnelProxy(const TlsTunnelProxy&) = delete;
  TlsTunnelProxy& operator=(const TlsTunnelProxy&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }

 private:
  using Stream = std::shared_ptr<vexo_common::tcp::ByteStream>;

  asio::awaitable<void> serve() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, one(std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> pump(Stream from, Stream to) {
    std::uint8_t buf[65536];
    while (true) {
      auto n = co_await from->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await to->write_all(std::span(buf, *n))) break;
    }
    from->close();
    to->close();
  }

  asio::awaitable<void> one(asio::ip::tcp::socket sock) {
    auto tls = co_await vexo_common::tls::server_handshake(
        std::make_unique<vexo_common::tcp::TcpByteStream>(std::move(sock)), cert_, key_);
    if (!tls) co_return;
    Stream client(std::move(*tls));
    std::string head;
    std::uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await client->read_some(buf);
      if (!n || *n == 0) co_return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    auto answer = [&](const std::string& text) {
      return client->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    if (!basic_.empty() && head.find("\r\nProxy-Authorization: Basic " + basic_ + "\r\n") == std::string::npos) {
      co_await answer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
      client->close();
      co_return;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1" or "CONNECT localhost:port HTTP/1.1"
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto colon = target.rfind(':');
    asio::ip::tcp::socket out(io_);
    asio::ip::tcp::resolver resolver(io_);
    auto [rec, found] = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1),
                                                        asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = rec;
    if (!ec) {
      asio::ip::tcp::endpoint reached;
      std::tie(ec, reached) = co_await asio::async_connect(out, found, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      co_await answer("HTTP/1.1 502 Bad Gateway\r\n\r\n");
      co_return;
    }
    if (!co_await answer("HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
    ++tunnels_;
    out.set_option(asio::ip::tcp::no_delay(true), ec);
    Stream server = std::make_shared<vexo_common::tcp::TcpByteStream>(std::move(out));
    asio::co_spawn(io_, pump(client, server), asio::detached);
    asio::co_spawn(io_, pump(server, client), asio::detached);
  }

  std::string cert_, key_, basic_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

}  // namespace proxytest
