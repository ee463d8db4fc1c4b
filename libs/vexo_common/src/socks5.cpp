/*
 * Asks a SOCKS5 proxy, over a stream that is already connected to it, to open a connection to a
 * target. The builders and parsers of the messages do no I/O; handshake sends and reads them in
 * order: greeting, method choice, password exchange if chosen, connect request, reply. Reads take
 * exactly the bytes of each message, so after success the next byte on the stream belongs to the
 * target. After a failure the stream may be in the middle of an exchange and cannot be used for
 * another handshake.
 */
#include "vexo_common/socks5.h"

#include <string_view>

#include "vexo_common/async_util.h"

namespace vexo_common::socks5 {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kUserPassword = 2;
constexpr std::uint8_t kNoAcceptable = 0xff;

std::string_view reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

Err socks_error(std::string text) { return Err(ErrorKind::Other, "SOCKS5 error: " + std::move(text)); }

// Reads exactly buf.size() bytes.
Task<Status> read_exact(tcp::ByteStream& io, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // A read may return fewer bytes than asked for, so each turn asks only for the part still
    // missing.
    auto n = co_await io.read_some(buf.subspan(got));
    if (!n) co_return n.err();
    // A read of 0 bytes means the end of the stream; without this check the loop would never
    // finish.
    if (*n == 0) co_return socks_error("the proxy closed the connection during the handshake");
    got += *n;
  }
  co_return Ok();
}

}  // namespace

std::vector<std::uint8_t> greeting(bool with_credentials) {
  // The second byte counts the methods that follow it, so it has to change along with the list.
  if (with_credentials) return {kVersion, 2, kNoAuth, kUserPassword};
  return {kVersion, 1, kNoAuth};
}

Result<std::uint8_t> parse_method_reply(std::span<const std::uint8_t> reply, bool offered_password) {
  if (reply.size() != 2) return socks_error("bad method reply");
  if (reply[0] != kVersion) return socks_error("the proxy answered with version " + std::to_string(reply[0]));
  const std::uint8_t m = reply[1];
  // The password method is accepted only if it was offered. handshake relies on this: it has no
  // password message to send otherwise. A proxy may also choose no authentication although a
  // password was offered.
  if (m == kNoAuth || (m == kUserPassword && offered_password)) return m;
  if (m == kNoAcceptable) return socks_error("the proxy accepts none of the offered authentication methods");
  return socks_error("the proxy chose an authentication method that was not offered (" + std::to_string(m) + ")");
}

Result<std::vector<std::uint8_t>> auth_request(const proxy::ProxyCredentials& c) {
  // Each length is sent as a single byte, so a longer text would have its length cut off by the
  // casts below and the proxy would misread the message.
  if (c.user_name.size() > 255 || c.password.size() > 255) {
    return socks_error("user name or password longer than 255 bytes");
  }
  std::vector<std::uint8_t> out;
  // The version of the password exchange, which is 1 and not the 5 of the other messages.
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(c.user_name.size()));
  out.insert(out.end(), c.user_name.begin(), c.user_name.end());
  out.push_back(static_cast<std::uint8_t>(c.password.size()));
  out.insert(out.end(), c.password.begin(), c.password.end());
  return out;
}

Status parse_auth_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() != 2 || reply[0] != 1) return socks_error("bad authentication reply");
  if (reply[1] != 0) return socks_error("the proxy refused the user name and password");
  return Ok();
}

Result<std::vector<std::uint8_t>> connect_request(const proxy::TargetAddr& target) {
  // Version, command 1 (connect) and a reserved zero byte; then come address type, address and
  // port.
  std::vector<std::uint8_t> out{kVersion, 1, 0};
  std::uint16_t port = 0;
  if (const auto* sa = std::get_if<SocketAddr>(&target.addr)) {
    const std::string ip = sa->ip_bytes();
    // Address type 1 is followed by 4 bytes and type 4 by 16, which is what ip_bytes returns for
    // each family.
    out.push_back(sa->is_ipv4() ? 1 : 4);
    out.insert(out.end(), ip.begin(), ip.end());
    port = sa->port();
  } else {
    const auto& [host, p] = std::get<1>(target.addr);
    // The name goes to the proxy unresolved, behind a one-byte length, hence the limit of 255.
    if (host.empty() || host.size() > 255) return socks_error("host name of the target is empty or too long");
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    port = p;
  }
  // The port goes out high byte first: 443 (0x01BB) becomes 01 BB.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

std::optional<Result<std::size_t>> connect_reply_length(std::span<const std::uint8_t> reply) {
  // Five bytes are needed because the fifth holds the length when the address is a host name;
  // nullopt asks for more bytes and is not an error.
  if (reply.size() < 5) return std::nullopt;
  if (reply[0] != kVersion) return Result<std::size_t>(socks_error("the proxy answered with version " + std::to_string(reply[0])));
  // The reply code is checked before the address type, so a refusal is reported as such even if
  // the rest of the reply is unusable.
  if (reply[1] != 0) return Result<std::size_t>(socks_error("the proxy refused the connection: " + std::string(reply_text(reply[1]))));
  switch (reply[3]) {
    case 1: return Result<std::size_t>(std::size_t{4 + 4 + 2});
    case 4: return Result<std::size_t>(std::size_t{4 + 16 + 2});
    // The whole length, header included: a name of 11 bytes gives 4 + 1 + 11 + 2 = 18.
    case 3: return Result<std::size_t>(std::size_t{4 + 1} + reply[4] + 2);
    default: return Result<std::size_t>(socks_error("bad address type in the reply (" + std::to_string(reply[3]) + ")"));
  }
}

Task<Status> handshake(tcp::ByteStream& io, const proxy::TargetAddr& target,
                       const std::optional<proxy::ProxyCredentials>& auth) {
  // Everything that can fail before a byte is sent fails first.
  auto request = connect_request(target);
  if (!request) co_return request.err();
  std::optional<std::vector<std::uint8_t>> auth_msg;
  // Too long a user name or password fails here, even though the proxy might not have asked for
  // them.
  if (auth) {
    auto a = auth_request(*auth);
    if (!a) co_return a.err();
    auth_msg = std::move(*a);
  }

  const auto hello = greeting(auth.has_value());
  if (auto st = co_await io.write_all(hello); !st) co_return st.err();
  std::uint8_t method_reply[2];
  if (auto st = co_await read_exact(io, method_reply); !st) co_return st.err();
  auto method = parse_method_reply(method_reply, auth.has_value());
  if (!method) co_return method.err();
  // Skipped when the proxy chose no authentication; the prepared password message is then never
  // sent.
  if (*method == kUserPassword) {
    if (auto st = co_await io.write_all(*auth_msg); !st) co_return st.err();
    std::uint8_t auth_reply[2];
    if (auto st = co_await read_exact(io, auth_reply); !st) co_return st.err();
    if (auto st = parse_auth_reply(auth_reply); !st) co_return st.err();
  }

  if (auto st = co_await io.write_all(*request); !st) co_return st.err();
  // The longest reply (a 255-byte host name) fits.
  std::uint8_t reply[4 + 1 + 255 + 2];
  // Five bytes are always part of the reply, whose shortest form with an empty name is 7 bytes, so
  // this cannot take bytes that belong to the target.
  if (auto st = co_await read_exact(io, std::span(reply, 5)); !st) co_return st.err();
  auto len = connect_reply_length(std::span<const std::uint8_t>(reply, 5));
  // The outer optional is set because five bytes were passed in; only the inner Result can hold an
  // error.
  if (!*len) co_return len->err();
  // Reads the rest of the reply, 10 - 5 = 5 bytes for IPv4. The address in it is not used, but
  // left unread it would appear at the start of the target's data.
  if (auto st = co_await read_exact(io, std::span(reply + 5, **len - 5)); !st) co_return st.err();
  co_return Ok();
}

}  // namespace vexo_common::socks5
