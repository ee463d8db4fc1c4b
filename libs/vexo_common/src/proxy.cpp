#include "vexo_common/proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/socks5.h"
#include "vexo_common/tls.h"
#include "vexo_common/utf8.h"

namespace vexo_common::proxy {

namespace {

using Tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kProxyLogTarget = "vexo_common::proxy";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::uint16_t default_port_of(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// A proxy URL taken apart: scheme and host lower-cased, the port dropped when
// it is the scheme's default, user information decoded.
struct ProxyUrl {
  std::string scheme;
  bool has_host = false;
  std::string host;  // IPv6 in brackets
  bool host_is_ip = false;
  std::optional<std::uint16_t> port;
  std::optional<ProxyCredentials> creds;
};

Result<ProxyUrl> read_url(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return proxy_error(ProxyErrorKind::UrlParseScheme, "relative URL without a base");
  const auto& u = *r;
  ProxyUrl out;
  out.scheme = lower(u.scheme());
  if (!u.has_authority()) return proxy_error(ProxyErrorKind::UrlBadScheme, text);
  const auto ht = u.host_type();
  if (ht == boost::urls::host_type::ipv6) {
    out.host = "[" + lower(u.host_address()) + "]";
    out.host_is_ip = true;
  } else if (ht == boost::urls::host_type::ipv4) {
    out.host = u.host_address();
    out.host_is_ip = true;
  } else if (ht == boost::urls::host_type::name) {
    out.host = lower(u.host());
  } else {
    return proxy_error(ProxyErrorKind::UrlParseScheme, "invalid domain character");
  }
  out.has_host = !out.host.empty();
  const bool special = out.scheme == "http" || out.scheme == "https";
  if (special && !out.has_host) return proxy_error(ProxyErrorKind::UrlParseScheme, "empty host");
  if (u.has_port() && !u.port().empty()) {
    auto p = parse_port(u.port());
    if (!p) return proxy_error(ProxyErrorKind::UrlParseScheme, "invalid port number");
    if (*p != default_port_of(out.scheme)) out.port = p;
  }
  // An empty password counts as none; the user name alone gives nothing.
  if (u.has_password() && !u.password().empty()) out.creds = ProxyCredentials{u.user(), u.password()};
  return out;
}

std::string host_text(const ProxyUrl& u) {
  return u.port ? u.host + ":" + std::to_string(*u.port) : u.host;
}

std::string strip_brackets(const std::string& h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// The host text of an HTTP(S) proxy read back as a URL.
Result<ProxyUrl> proxy_host_url(ProxyKind kind, const std::string& host) {
  return read_url((kind == ProxyKind::Https ? "https://" : "http://") + host);
}

// First address of a blocking lookup.
Result<SocketAddr> lookup_blocking(const std::string& host, std::uint16_t port, ProxyErrorKind empty_kind,
                                   std::string_view empty_payload) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return proxy_error(ProxyErrorKind::IoError, ::gai_strerror(rc));
  std::optional<SocketAddr> first;
  for (auto* a = res; a && !first; a = a->ai_next) {
    if (auto s = SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen)) first = *s;
  }
  ::freeaddrinfo(res);
  if (!first) return proxy_error(empty_kind, empty_payload);
  return *first;
}

// The same through the runtime's resolver, which waits off the io thread.
Task<Result<SocketAddr>> lookup(const std::string& host, std::uint16_t port, ProxyErrorKind empty_kind,
                                std::string empty_payload) {
  if (auto ip = SocketAddr::from_ip(host, port)) co_return *ip;
  Tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), Tcp::resolver::numeric_service, kTuple);
  if (ec) co_return proxy_error(ProxyErrorKind::IoError, ec.message());
  if (results.begin() == results.end()) co_return proxy_error(empty_kind, empty_payload);
  co_return tcp::from_endpoint(results.begin()->endpoint());
}

Err parse_error(std::string_view what) { return proxy_error(ProxyErrorKind::HttpParseError, what); }

bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// One line end at `p`: "\r\n" or "\n". Moves `p` past it.
bool take_newline(std::string_view s, std::size_t& p, Err& err) {
  if (p < s.size() && s[p] == '\n') { ++p; return true; }
  if (p < s.size() && s[p] == '\r') {
    if (p + 1 < s.size() && s[p + 1] == '\n') { p += 2; return true; }
    err = parse_error("invalid new line");
    return false;
  }
  return false;
}

}  // namespace

std::string_view proxy_error_prefix(ProxyErrorKind kind) {
  switch (kind) {
    case ProxyErrorKind::IoError: return "IO Error: ";
    case ProxyErrorKind::TargetParseError: return "Target parse error: ";
    case ProxyErrorKind::HttpParseError: return "HTTP parse error: ";
    case ProxyErrorKind::MaximumResponseHeaderLengthExceeded: return "The maximum response header length is exceeded: ";
    case ProxyErrorKind::EndOfFile: return "The end of file is reached";
    case ProxyErrorKind::UrlBadScheme: return "The url is error: ";
    case ProxyErrorKind::UrlParseScheme: return "The url parse error: ";
    case ProxyErrorKind::NoHttpCode: return "No HTTP code was found in the response";
    case ProxyErrorKind::HttpCode200: return "The HTTP code is not equal 200: ";
    case ProxyErrorKind::AddressResolutionFailed: return "The proxy address resolution failed: ";
    case ProxyErrorKind::NativeTlsError: return "The native tls error: ";
  }
  return "";
}

Err proxy_error(ProxyErrorKind kind, std::string_view payload, ErrorKind io_kind) {
  return Err(kind == ProxyErrorKind::IoError ? io_kind : ErrorKind::Other,
             std::string(proxy_error_prefix(kind)) + std::string(payload));
}

// ---- the description ---------------------------------------------------------

Result<Proxy> Proxy::parse(std::string_view text, std::uint64_t timeout_ms) {
  auto url = read_url(text);
  // A text that is no URL at all (an address and port) is a SOCKS5 proxy.
  if (!url && url.err().text.starts_with(proxy_error_prefix(ProxyErrorKind::UrlParseScheme))) {
    url = read_url("socks5://" + std::string(text));
  }
  if (!url) return url.err();
  Proxy p;
  p.timeout_ms = timeout_ms;
  if (url->scheme == "http" || url->scheme == "https") {
    p.kind = url->scheme == "http" ? ProxyKind::Http : ProxyKind::Https;
    p.host = host_text(*url);
  } else if (url->scheme == "socks5") {
    p.kind = ProxyKind::Socks5;
    if (!url->has_host) return proxy_error(ProxyErrorKind::IoError, "No host name in the URL", ErrorKind::InvalidData);
    p.host = url->host;
    p.socks_port = url->port.value_or(1080);
    if (url->host_is_ip) {
      auto a = SocketAddr::from_ip(url->host, p.socks_port);
      if (!a) return proxy_error(ProxyErrorKind::UrlParseScheme, "invalid IP address");
      p.socks_addr = *a;
    }
  } else {
    return proxy_error(ProxyErrorKind::UrlBadScheme, url->scheme);
  }
  if (url->creds) p.set_auth(url->creds->user_name, url->creds->password);
  return p;
}

Result<Proxy> Proxy::from_url(std::string_view text, std::uint64_t timeout_ms) {
  auto p = parse(text, timeout_ms);
  if (!p) return p;
  if (p->kind == ProxyKind::Socks5 && !p->socks_addr) {
    auto a = lookup_blocking(p->host, p->socks_port, ProxyErrorKind::UrlParseScheme, "empty host");
    if (!a) return a.err();
    p->socks_addr = *a;
  }
  return p;
}

Result<Proxy> Proxy::from_settings(const config::Socks5Server& settings, std::uint64_t timeout_ms) {
  auto p = parse(settings.proxy, timeout_ms);
  if (!p) return p;
  if (!settings.username.empty() && !settings.password.empty()) p->set_auth(settings.username, settings.password);
  return p;
}

void Proxy::set_auth(std::string user_name, std::string password) {
  auth = ProxyCredentials{std::move(user_name), std::move(password)};
}

Result<std::string> Proxy::http_proxy_addr() const {
  if (kind == ProxyKind::Socks5) {
    if (socks_addr) return socks_addr->to_string();
    return (host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host) + ":" +
           std::to_string(socks_port);
  }
  auto u = proxy_host_url(kind, host);
  if (!u) return u.err();
  if (!u->has_host) return proxy_error(ProxyErrorKind::AddressResolutionFailed, host);
  return u->host + ":" + std::to_string(u->port.value_or(kind == ProxyKind::Https ? 443 : 80));
}

Result<std::string> Proxy::host_name() const {
  if (kind == ProxyKind::Socks5) return socks_addr ? socks_addr->ip_string() : strip_brackets(host);
  auto u = proxy_host_url(kind, host);
  if (!u) return u.err();
  if (!u->has_host) return proxy_error(ProxyErrorKind::AddressResolutionFailed, host);
  return strip_brackets(u->host);
}

std::string basic_auth_value(const ProxyCredentials& c) {
  const std::string joined = c.user_name + ":" + c.password;
  return password_security::base64_encode(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size());
}

// ---- the CONNECT exchange ----------------------------------------------------

Result<TargetAddr> parse_target(std::string_view text) {
  if (auto sa = SocketAddr::parse(text)) return TargetAddr{*sa};
  const auto bad = [](std::string_view why) {
    return proxy_error(ProxyErrorKind::TargetParseError, "Target address is invalid: " + std::string(why));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("invalid address format");
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return bad("invalid address format");
  const std::string_view host = text.substr(0, colon);
  if (host.size() > 255) return bad("overlong domain");
  return TargetAddr{std::make_pair(std::string(host), *port)};
}

std::pair<std::string, std::uint16_t> format_target_addr(const TargetAddr& t) {
  if (const auto* sa = std::get_if<SocketAddr>(&t.addr)) {
    return {sa->is_ipv6() ? "[" + sa->ip_string() + "]" : sa->ip_string(), sa->port()};
  }
  return std::get<1>(t.addr);
}

std::string http_connect_request(const Proxy& proxy, const TargetAddr& target) {
  const auto [host, port] = format_target_addr(target);
  const std::string hp = host + ":" + std::to_string(port);
  std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
  if (proxy.auth) req += "Proxy-Authorization: Basic " + basic_auth_value(*proxy.auth) + "\r\n";
  req += "\r\n";
  return req;
}

Status check_connect_head(std::string_view s) {
  std::size_t p = 0;
  Err err("");
  // Empty lines before the status line are skipped.
  while (take_newline(s, p, err)) {
  }
  if (!err.text.empty()) return err;
  if (p >= s.size()) return proxy_error(ProxyErrorKind::NoHttpCode);
  if (s.substr(p).size() < 8 || s.substr(p, 7) != "HTTP/1." || (s[p + 7] != '0' && s[p + 7] != '1')) {
    return parse_error("invalid HTTP version");
  }
  p += 8;
  if (p >= s.size() || s[p] != ' ') return parse_error("invalid HTTP version");
  ++p;
  if (p + 3 > s.size() || !std::isdigit(static_cast<unsigned char>(s[p])) ||
      !std::isdigit(static_cast<unsigned char>(s[p + 1])) || !std::isdigit(static_cast<unsigned char>(s[p + 2]))) {
    return parse_error("invalid response status");
  }
  const int code = (s[p] - '0') * 100 + (s[p + 1] - '0') * 10 + (s[p + 2] - '0');
  p += 3;
  if (p < s.size() && s[p] == ' ') {
    ++p;
    while (p < s.size() && s[p] != '\r' && s[p] != '\n') {
      const auto c = static_cast<unsigned char>(s[p]);
      if (c != '\t' && (c < 0x20 || c == 0x7f)) return parse_error("invalid response status");
      ++p;
    }
  }
  if (!take_newline(s, p, err)) return err.text.empty() ? parse_error("invalid response status") : err;

  int headers = 0;
  while (true) {
    if (take_newline(s, p, err)) break;  // the empty line ends the head
    if (!err.text.empty()) return err;
    if (p >= s.size()) return proxy_error(ProxyErrorKind::NoHttpCode);
    if (++headers > 16) return parse_error("too many headers");
    const std::size_t name_start = p;
    while (p < s.size() && s[p] != ':') {
      if (!is_tchar(static_cast<unsigned char>(s[p]))) return parse_error("invalid header name");
      ++p;
    }
    if (p == name_start || p >= s.size()) return parse_error("invalid header name");
    ++p;
    while (p < s.size() && s[p] != '\r' && s[p] != '\n') {
      const auto c = static_cast<unsigned char>(s[p]);
      if (c != '\t' && (c < 0x20 || c == 0x7f)) return parse_error("invalid header value");
      ++p;
    }
    if (!take_newline(s, p, err)) return err.text.empty() ? parse_error("invalid header value") : err;
  }
  if (code != 200) return proxy_error(ProxyErrorKind::HttpCode200, std::to_string(code));
  return Ok();
}

std::optional<Result<std::size_t>> scan_connect_response(std::string_view received, bool at_end) {
  std::size_t pos = 0;
  while (true) {
    const auto nl = received.find('\n', pos);
    std::size_t end = 0;
    if (nl == std::string_view::npos) {
      if (!at_end) {
        // The line under way will take the answer past the limit.
        if (received.size() > MAX_CONNECT_RESPONSE_LEN) {
          return Result<std::size_t>(
              proxy_error(ProxyErrorKind::MaximumResponseHeaderLengthExceeded, std::to_string(received.size())));
        }
        return std::nullopt;
      }
      if (pos == received.size()) return Result<std::size_t>(proxy_error(ProxyErrorKind::EndOfFile));
      end = received.size();
    } else {
      end = nl + 1;
    }
    if (!is_utf8(received.substr(pos, end - pos))) {
      return Result<std::size_t>(
          proxy_error(ProxyErrorKind::IoError, "stream did not contain valid UTF-8", ErrorKind::InvalidData));
    }
    pos = end;
    if (pos > MAX_CONNECT_RESPONSE_LEN) {
      return Result<std::size_t>(
          proxy_error(ProxyErrorKind::MaximumResponseHeaderLengthExceeded, std::to_string(pos)));
    }
    const std::string_view head = received.substr(0, pos);
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) {
      auto st = check_connect_head(head);
      if (!st) return Result<std::size_t>(st.err());
      return Result<std::size_t>(pos);
    }
  }
}

PrefixedByteStream::PrefixedByteStream(std::unique_ptr<tcp::ByteStream> inner, std::string prefix)
    : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

std::size_t PrefixedByteStream::take_prefix(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
  std::memcpy(buf.data(), prefix_.data() + pos_, n);
  pos_ += n;
  if (pos_ == prefix_.size()) {
    prefix_.clear();
    pos_ = 0;
  }
  return n;
}

Task<Result<std::size_t>> PrefixedByteStream::read_some(std::span<std::uint8_t> buf) {
  if (!prefix_.empty() && !buf.empty()) co_return take_prefix(buf);
  co_return co_await inner_->read_some(buf);
}

Task<Status> PrefixedByteStream::write_all(std::span<const std::uint8_t> buf) {
  co_return co_await inner_->write_all(buf);
}

Task<Status> PrefixedByteStream::write_gather(std::span<const std::span<const std::uint8_t>> parts) {
  co_return co_await inner_->write_gather(parts);
}

std::optional<Result<std::size_t>> PrefixedByteStream::try_read_some(std::span<std::uint8_t> buf) {
  if (!prefix_.empty() && !buf.empty()) return Result<std::size_t>(take_prefix(buf));
  return inner_->try_read_some(buf);
}

Result<SocketAddr> PrefixedByteStream::peer_addr() const { return inner_->peer_addr(); }
void PrefixedByteStream::close() { inner_->close(); }

Task<Result<std::unique_ptr<tcp::ByteStream>>> http_connect(const Proxy& proxy, std::unique_ptr<tcp::ByteStream> io,
                                                           TargetAddr target) {
  const std::string req = http_connect_request(proxy, target);
  auto st = co_await io->write_all(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
  if (!st) co_return proxy_error(ProxyErrorKind::IoError, st.err().text, st.err().kind);
  std::string received;
  std::uint8_t chunk[8192];
  while (true) {
    auto n = co_await io->read_some(chunk);
    if (!n) co_return proxy_error(ProxyErrorKind::IoError, n.err().text, n.err().kind);
    received.append(reinterpret_cast<const char*>(chunk), *n);
    auto outcome = scan_connect_response(received, *n == 0);
    if (!outcome) continue;
    if (!*outcome) co_return outcome->err();
    std::string rest = received.substr(**outcome);
    if (rest.empty()) co_return std::move(io);
    co_return std::unique_ptr<tcp::ByteStream>(std::make_unique<PrefixedByteStream>(std::move(io), std::move(rest)));
  }
}

// ---- the proxied connect -----------------------------------------------------

Task<Result<SocketAddr>> resolve_addr(const Proxy& proxy) {
  NV_TRACE(kProxyLogTarget, "Resolving socket address");
  if (proxy.kind == ProxyKind::Socks5) {
    if (proxy.socks_addr) co_return *proxy.socks_addr;
    co_return co_await lookup(proxy.host, proxy.socks_port, ProxyErrorKind::UrlParseScheme, "empty host");
  }
  auto u = proxy_host_url(proxy.kind, proxy.host);
  if (!u) co_return u.err();
  if (!u->has_host) co_return proxy_error(ProxyErrorKind::IoError, "No host name in the URL", ErrorKind::InvalidData);
  const std::uint16_t port = u->port.value_or(proxy.kind == ProxyKind::Https ? 443 : 80);
  co_return co_await lookup(strip_brackets(u->host), port, ProxyErrorKind::AddressResolutionFailed, proxy.host);
}

namespace {

Task<Result<Tcp::socket>> connect_to_proxy(SocketAddr local, SocketAddr proxy_addr, std::uint64_t timeout_ms) {
  auto sock = tcp::new_tcp_socket(co_await asio::this_coro::executor, local);
  if (!sock) co_return sock.err();
  auto& s = *sock;
  auto go = [&]() -> Task<Status> {
    auto [ec] = co_await s.async_connect(tcp::to_endpoint(proxy_addr), kTuple);
    if (ec) co_return Err(ErrorKind::Other, ec.message(), ec.value());
    co_return Ok();
  };
  auto st = co_await async_util::run_with_timeout(timeout_ms, go());
  if (!st) co_return st.err();
  boost::system::error_code ec;
  s.set_option(Tcp::no_delay(true), ec);  // best effort
  co_return std::move(s);
}

// One TLS session with the proxy in `mode`, then the CONNECT exchange in it.
// The connection to the proxy. A proxy relays bytes as it reads them, so a
// message reaches this side in several writes; most proxies leave Nagle's
// algorithm on, and each tail then waits for an acknowledgement that this
// side would delay (40 ms a round). Acknowledging at once after each read
// keeps a relayed round trip close to a direct one.
class ProxyLeg final : public tcp::ByteStream {
 public:
  explicit ProxyLeg(Tcp::socket sock) : inner_(std::move(sock)) { quick_ack(); }
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_.read_some(buf);
    quick_ack();
    co_return n;
  }
  Task<Status> write_all(std::span<const std::uint8_t> buf) override { return inner_.write_all(buf); }
  Task<Status> write_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    return inner_.write_gather(parts);
  }
  std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf) override {
    auto n = inner_.try_read_some(buf);
    if (n) quick_ack();
    return n;
  }
  Result<SocketAddr> peer_addr() const override { return inner_.peer_addr(); }
  void close() override { inner_.close(); }

 private:
  void quick_ack() {
    if (!inner_.socket().is_open()) return;
    const int one = 1;
    ::setsockopt(inner_.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  tcp::TcpByteStream inner_;
};

Task<Result<std::unique_ptr<tcp::ByteStream>>> tls_tunnel(std::unique_ptr<tcp::ByteStream> io, tls::TlsType mode,
                                                         const Proxy& proxy, TargetAddr target, bool accept_invalid) {
  auto name = proxy.host_name();
  if (!name) co_return name.err();
  auto session = co_await tls::client_handshake(std::move(io), mode, *name, accept_invalid);
  if (!session) {
    co_return mode == tls::TlsType::NativeTls ? proxy_error(ProxyErrorKind::NativeTlsError, session.err().text)
                                              : proxy_error(ProxyErrorKind::IoError, session.err().text);
  }
  co_return co_await http_connect(proxy, std::move(*session), std::move(target));
}

Task<Result<std::unique_ptr<tcp::ByteStream>>> https_tunnel_native(Tcp::socket sock, const Proxy& proxy,
                                                                  TargetAddr target, std::string url,
                                                                  bool accept_invalid) {
  auto r = co_await async_util::run_with_timeout(
      proxy.timeout_ms, tls_tunnel(std::make_unique<ProxyLeg>(std::move(sock)), tls::TlsType::NativeTls,
                                   proxy, std::move(target), accept_invalid));
  if (r) tls::upsert_tls_cache(url, tls::TlsType::NativeTls, accept_invalid);
  co_return r;
}

// The built-in mode first; on a failure other than the time-out, the same
// accepting invalid certificates (only when nothing says whether that is
// allowed yet), then native TLS (only when no mode was remembered). Every
// later attempt runs over a new connection to the proxy.
Task<Result<std::unique_ptr<tcp::ByteStream>>> https_tunnel_with_fallback(
    Tcp::socket first, SocketAddr local, SocketAddr proxy_addr, const Proxy& proxy, TargetAddr target,
    std::string url, bool mode_recorded, std::optional<bool> accept_invalid) {
  const std::optional<bool> initial = accept_invalid;
  std::optional<Tcp::socket> sock(std::move(first));
  while (true) {
    if (!sock) {
      auto s = co_await connect_to_proxy(local, proxy_addr, proxy.timeout_ms);
      if (!s) co_return s.err();
      sock.emplace(std::move(*s));
    }
    const bool ai = accept_invalid.value_or(false);
    auto r = co_await async_util::run_with_timeout(
        proxy.timeout_ms,
        tls_tunnel(std::make_unique<ProxyLeg>(std::move(*sock)), tls::TlsType::Builtin, proxy, target, ai));
    sock.reset();
    if (r) {
      tls::upsert_tls_cache(url, tls::TlsType::Builtin, ai);
      co_return r;
    }
    if (async_util::is_deadline_elapsed(r)) co_return r;
    if (!accept_invalid) {
      NV_WARN(kProxyLogTarget, "Connecting to the HTTPS proxy server {} failed ({}); falling back to the built-in TLS "
              "accepting invalid certificates", url, r.err().text);
      accept_invalid = true;
      continue;
    }
    if (!mode_recorded) {
      NV_WARN(kProxyLogTarget, "Connecting to the HTTPS proxy server {} failed ({}); falling back to native TLS", url,
              r.err().text);
      auto s = co_await connect_to_proxy(local, proxy_addr, proxy.timeout_ms);
      if (!s) co_return s.err();
      co_return co_await https_tunnel_native(std::move(*s), proxy, std::move(target), url, initial.value_or(false));
    }
    NV_ERROR(kProxyLogTarget, "Connecting to the HTTPS proxy server {} with native TLS failed: {}", url, r.err().text);
    co_return r;
  }
}

Task<Result<std::unique_ptr<tcp::ByteStream>>> https_leg(Tcp::socket sock, SocketAddr local, SocketAddr proxy_addr,
                                                         const Proxy& proxy, TargetAddr target) {
  auto addr = proxy.http_proxy_addr();
  if (!addr) co_return addr.err();
  // The key under which the caches remember this proxy always has the port.
  const std::string url = "https://" + *addr;
  const auto mode = tls::get_cached_tls_type(url);
  const auto accept_invalid = tls::get_cached_tls_accept_invalid_cert(url);
  if (mode == tls::TlsType::NativeTls) {
    co_return co_await https_tunnel_native(std::move(sock), proxy, std::move(target), url,
                                           accept_invalid.value_or(false));
  }
  if (mode == tls::TlsType::Plain) co_return Err("Unreachable, TlsType::Plain in HTTPS proxy");
  co_return co_await https_tunnel_with_fallback(std::move(sock), local, proxy_addr, proxy, std::move(target), url,
                                                mode.has_value(), accept_invalid);
}

Task<Result<Tunnel>> open_tunnel(Proxy proxy, Result<TargetAddr> target, std::optional<SocketAddr> local) {
  NV_TRACE(kProxyLogTarget, "Connect to proxy server");
  auto proxy_addr = co_await resolve_addr(proxy);
  if (!proxy_addr) co_return proxy_addr.err();
  if (!target) co_return target.err();
  const SocketAddr from = local ? *local : proxy_addr->unspecified_of_family();
  auto sock = co_await connect_to_proxy(from, *proxy_addr, proxy.timeout_ms);
  if (!sock) co_return sock.err();
  boost::system::error_code ec;
  const auto local_ep = sock->local_endpoint(ec);
  if (ec) co_return Err(ec.message());
  std::unique_ptr<tcp::ByteStream> io;

  switch (proxy.kind) {
    case ProxyKind::Http: {
      NV_TRACE(kProxyLogTarget, "Connect to remote http proxy server: {}", proxy_addr->to_string());
      auto tunnel = co_await async_util::run_with_timeout(
          proxy.timeout_ms, http_connect(proxy, std::make_unique<ProxyLeg>(std::move(*sock)), *target));
      if (!tunnel) co_return tunnel.err();
      io = std::move(*tunnel);
      break;
    }
    case ProxyKind::Socks5: {
      NV_TRACE(kProxyLogTarget, "Connect to remote socket5 proxy server: {}", proxy_addr->to_string());
      io = std::make_unique<ProxyLeg>(std::move(*sock));
      auto st = co_await async_util::run_with_timeout(proxy.timeout_ms, socks5::handshake(*io, *target, proxy.auth));
      if (!st) co_return st.err();
      break;
    }
    case ProxyKind::Https: {
      NV_TRACE(kProxyLogTarget, "Connect to remote https proxy server: {}", proxy_addr->to_string());
      auto tunnel = co_await https_leg(std::move(*sock), from, *proxy_addr, proxy, *target);
      if (!tunnel) co_return tunnel.err();
      io = std::move(*tunnel);
      break;
    }
  }
  co_return Tunnel{std::move(io), tcp::from_endpoint(local_ep)};
}

Task<Result<stream::Stream>> connect_target(Proxy proxy, Result<TargetAddr> target, std::optional<SocketAddr> local) {
  auto t = co_await open_tunnel(std::move(proxy), std::move(target), local);
  if (!t) co_return t.err();
  co_return stream::Stream(std::make_unique<tcp::FramedStream>(std::move(t->io), t->local));
}

}  // namespace

Task<Result<Tunnel>> tunnel(Proxy proxy, std::string target, std::optional<SocketAddr> local) {
  co_return co_await open_tunnel(std::move(proxy), parse_target(target), local);
}

Task<Result<stream::Stream>> connect(Proxy proxy, std::string target, std::optional<SocketAddr> local) {
  co_return co_await connect_target(std::move(proxy), parse_target(target), local);
}

Task<Result<stream::Stream>> connect(Proxy proxy, SocketAddr target, std::optional<SocketAddr> local) {
  co_return co_await connect_target(std::move(proxy), TargetAddr{target}, local);
}

Task<Result<stream::Stream>> connect_with_settings(config::Socks5Server settings, std::string target,
                                                   std::optional<SocketAddr> local, std::uint64_t timeout_ms) {
  auto p = Proxy::from_settings(settings, timeout_ms);
  if (!p) co_return p.err();
  co_return co_await connect(std::move(*p), std::move(target), local);
}

Task<Result<stream::Stream>> connect_with_settings(config::Socks5Server settings, SocketAddr target,
                                                   std::optional<SocketAddr> local, std::uint64_t timeout_ms) {
  auto p = Proxy::from_settings(settings, timeout_ms);
  if (!p) co_return p.err();
  co_return co_await connect(std::move(*p), target, local);
}

}  // namespace vexo_common::proxy
