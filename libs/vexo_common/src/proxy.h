// Outgoing connections through the configured proxy: the proxy description
// parsed from the stored settings, the errors of a proxied connect with their
// texts, the HTTP CONNECT exchange and the proxied connect itself (HTTP and
// SOCKS5 proxies; the SOCKS5 handshake is in socks5.h).
//
//   auto p = proxy::Proxy::parse(settings.proxy, timeout_ms);
//   if (!settings.username.empty() && !settings.password.empty())
//     p->set_auth(settings.username, settings.password);
//   auto stream = co_await proxy::connect(std::move(*p), "host:21116", std::nullopt);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vexo_common/async_fwd.h"
#include "vexo_common/config.h"
#include "vexo_common/proxy_target.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"
#include "vexo_common/tcp.h"

namespace vexo_common::proxy {

// The kinds of proxy failure; each has its display text (proxy_error).
enum class ProxyErrorKind {
  IoError,
  TargetParseError,
  HttpParseError,
  MaximumResponseHeaderLengthExceeded,
  EndOfFile,
  UrlBadScheme,
  UrlParseScheme,
  NoHttpCode,
  HttpCode200,
  AddressResolutionFailed,
  NativeTlsError,
};

// The error value of a proxy failure: the kind's text followed by `payload`
// ("The HTTP code is not equal 200: 407"). IoError keeps an operating-system
// error kind where it has one.
Err proxy_error(ProxyErrorKind kind, std::string_view payload = {}, ErrorKind io_kind = ErrorKind::Other);
// The fixed first part of a kind's text ("IO Error: ", "The end of file is reached").
std::string_view proxy_error_prefix(ProxyErrorKind kind);

enum class ProxyKind { Http, Https, Socks5 };

struct Proxy {
  ProxyKind kind = ProxyKind::Http;
  // Http/Https: host, and ":port" only when the URL gave a port other than the
  // scheme's default ("[v6]" keeps its brackets). Socks5: the host as written
  // (resolved by resolve_addr), with `socks_port`.
  std::string host;
  std::uint16_t socks_port = 1080;
  // Socks5 only: the address once resolved (at once for IP literals).
  std::optional<SocketAddr> socks_addr;
  std::optional<ProxyCredentials> auth;
  // Bounds each network step of a connect separately.
  std::uint64_t timeout_ms = 600;

  // Reads a proxy URL ("http://", "https://", "socks5://"; a text that is no
  // URL, such as "1.2.3.4:1080", is read again as "socks5://" + text) without
  // resolving anything. Credentials in the URL are taken, percent-decoded,
  // when it carries a password.
  static Result<Proxy> parse(std::string_view text, std::uint64_t timeout_ms);
  // parse, and a SOCKS5 host name resolved at once by a blocking lookup:
  // only for callers off the io thread.
  static Result<Proxy> from_url(std::string_view text, std::uint64_t timeout_ms);
  // The description of the stored settings: their credentials replace the
  // URL's only when both user name and password are set.
  static Result<Proxy> from_settings(const config::Socks5Server& settings, std::uint64_t timeout_ms);

  void set_auth(std::string user_name, std::string password);
  // "host:port" with the default port filled in (80 http, 443 https); the
  // socket address for SOCKS5.
  Result<std::string> http_proxy_addr() const;
  // The host without port and without IPv6 brackets (the TLS server name).
  Result<std::string> host_name() const;
};

// "Basic" credentials: Base64 of user ":" password.
std::string basic_auth_value(const ProxyCredentials& c);

// An IP socket address, else "host:port" split at the last ':'; a host name
// of more than 255 bytes, a missing or bad port give TargetParseError.
Result<TargetAddr> parse_target(std::string_view text);
// The host text and port of the request line ("[v6]" bracketed).
std::pair<std::string, std::uint16_t> format_target_addr(const TargetAddr& t);
std::string http_connect_request(const Proxy& proxy, const TargetAddr& target);

// The proxy's answer to CONNECT is longest this many bytes.
inline constexpr std::size_t MAX_CONNECT_RESPONSE_LEN = 4096;

// Looks at the bytes of the answer received so far. nullopt: more bytes are
// needed. Otherwise the outcome: on success the length of the answer's head
// (bytes behind it belong to the tunnel). `at_end`: the proxy closed the
// connection after `received`.
std::optional<Result<std::size_t>> scan_connect_response(std::string_view received, bool at_end);
// Parses a complete answer head ("HTTP/1.x code reason", at most 16 header
// lines) and checks its status: 200 is success.
Status check_connect_head(std::string_view head);

// A byte stream that first hands out bytes already read from the connection.
class PrefixedByteStream final : public tcp::ByteStream {
 public:
  PrefixedByteStream(std::unique_ptr<tcp::ByteStream> inner, std::string prefix);
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Status> write_all(std::span<const std::uint8_t> buf) override;
  Task<Status> write_gather(std::span<const std::span<const std::uint8_t>> parts) override;
  std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf) override;
  Result<SocketAddr> peer_addr() const override;
  void close() override;

 private:
  std::size_t take_prefix(std::span<std::uint8_t> buf);
  std::unique_ptr<tcp::ByteStream> inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

// Sends CONNECT over `io` and reads the answer; the tunnel's byte stream on
// success. Sets no time-out itself.
Task<Result<std::unique_ptr<tcp::ByteStream>>> http_connect(const Proxy& proxy, std::unique_ptr<tcp::ByteStream> io,
                                                           TargetAddr target);

// The proxy's socket address (the host of an HTTP proxy resolved now, off the
// io thread; the first answer counts).
Task<Result<SocketAddr>> resolve_addr(const Proxy& proxy);

// A byte tunnel to a target through the proxy, and the local address of the
// connection to the proxy.
struct Tunnel {
  std::unique_ptr<tcp::ByteStream> io;
  SocketAddr local;
};
// Opens the tunnel to `target` ("host:port" or an IP socket address); the
// bytes that travel in it are the caller's (a WebSocket runs its TLS and
// upgrade inside).
Task<Result<Tunnel>> tunnel(Proxy proxy, std::string target, std::optional<SocketAddr> local);

// Connects to `target` ("host:port" or an IP socket address) through the
// proxy and wraps the tunnel into a framed Stream whose local address is the
// one of the connection to the proxy.
Task<Result<stream::Stream>> connect(Proxy proxy, std::string target, std::optional<SocketAddr> local);
Task<Result<stream::Stream>> connect(Proxy proxy, SocketAddr target, std::optional<SocketAddr> local);

// The route of an outgoing connection with proxy settings: the description
// from the settings (its errors end the connect), then connect.
Task<Result<stream::Stream>> connect_with_settings(config::Socks5Server settings, std::string target,
                                                   std::optional<SocketAddr> local, std::uint64_t timeout_ms);
Task<Result<stream::Stream>> connect_with_settings(config::Socks5Server settings, SocketAddr target,
                                                   std::optional<SocketAddr> local, std::uint64_t timeout_ms);

}  // namespace vexo_common::proxy
