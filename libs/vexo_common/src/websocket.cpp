/*
 * Carries messages over WebSocket, as client or server, behind the common stream interface. For a
 * client, check_ws() turns a host and port into a ws or wss URL, connect() runs one or more
 * attempts (tunnel, TLS where asked for, HTTP upgrade), and the resulting socket is wrapped in a
 * WebSocketStream. A server enters at accept() with a byte stream that is already connected. From
 * then on a detached reader coroutine fills an inbox that next() and try_next() empty, while sends
 * write straight to the socket. Reader, send timer and stream share one state object, whose closed
 * flag tells each of them that the connection is over.
 */
#include "vexo_common/websocket.h"

// Must stand before the include: pcre2.h maps its generic names to the 8-bit functions by this
// width and stops the build when it is undefined.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <chrono>
#include <mutex>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/proxy.h"
#include "vexo_common/secure.h"
#include "vexo_common/tls.h"
#include "vexo_common/clock.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/connect_direct.h"

namespace vexo_common::websocket {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using stream::Bytes;
using tls::TlsType;

namespace {

constexpr const char* kWebsocketLogTarget = "vexo_common::websocket";
// The largest message of an authenticated session.
constexpr std::size_t kMaxMessage = 64u << 20;
// 131072 bytes, used three ways: the room reserved for the read buffer, the most one read may add,
// and the size of the buffer in which outgoing frames are masked.
constexpr std::size_t kReadRoom = 128 * 1024;
constexpr const char* kTextAfterKey = "WebSocket text frame received after encryption was enabled";

// ---- addresses -------------------------------------------------------------------

class Pattern {
 public:
  // A pattern that does not compile leaves re_ null; matches() then answers false for every text,
  // and pcre2_code_free() accepts the null.
  explicit Pattern(const char* text) {
    int err = 0;
    PCRE2_SIZE off = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
  }
  ~Pattern() { pcre2_code_free(re_); }
  bool matches(std::string_view s) const {
    if (!re_) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    const int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // Negative codes cover both "no match" and a matching error, so an error counts as no match.
    return rc >= 0;
  }

 private:
  pcre2_code* re_ = nullptr;
};

// Accepts a bare address without a port, or a bracketed one that must have a port.
// parse_host_port() relies on this split: after a match, a leading bracket proves that "]:" and
// digits follow.
const Pattern& ipv6_pattern() {
  static const Pattern p(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return p;
}
// Each of the four numbers is held to 0 to 255 and the port is optional, so this matches with or
// without one.
const Pattern& ipv4_pattern() {
  static const Pattern p(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
      R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return p;
}

// Always yields at least one piece and keeps empty ones: "host:" split at ":" gives "host" and "",
// and "a:b:80" gives three. The pieces are views into s and must not outlive it. The separator
// must not be empty, or the loop would not advance.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const auto at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
}

// A decimal number with an optional sign that fits 32 bits and is above 0.
std::optional<std::int32_t> read_port(std::string_view s) {
  // from_chars() takes a minus sign but no plus, so the plus is removed by hand. "+80" gives 80,
  // "-5" parses and then fails the test for v <= 0, and "80x" fails because the end is not
  // reached. The bound is that of 32 bits, not of a port: 70000 passes.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must be equal.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// One warning at once, then at most one a minute with the count since.
void warn_bad_websocket_port(const std::string& value) {
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> last;
  static std::uint64_t count = 0;
  std::lock_guard lk(mu);
  // Counted before the time check, so suppressed calls are included later. If the first call logs
  // and three more come within the minute, the next one after it logs "(x4)" and the count starts
  // again at 0.
  ++count;
  const auto now = vexo_common::system_clock()->now();
  if (last && now - *last < std::chrono::seconds(60)) return;
  const std::string times = count > 1 ? " (x" + std::to_string(count) + ")" : "";
  NV_WARN(kWebsocketLogTarget, "Ignoring invalid websocket-port: {}{}", value, times);
  last = now;
  count = 0;
}

}  // namespace

// Splits "host:port", and gives nullopt unless there is exactly one host and one port that
// read_port() accepts. A bare IPv6 address has no port and is refused; a bracketed one keeps its
// brackets in the host, so it can be put back into a URL as it is.
std::optional<std::pair<std::string, std::int32_t>> parse_host_port(std::string_view s) {
  if (ipv6_pattern().matches(s)) {
    if (!s.starts_with('[')) return std::nullopt;
    auto parts = split_all(s, "]:");
    if (parts.size() != 2) return std::nullopt;
    auto port = read_port(parts[1]);
    if (!port) return std::nullopt;
    // The split at "]:" swallowed the closing bracket, so it is added again.
    return std::make_pair(std::string(parts[0]) + "]", *port);
  }
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  auto parts = split_all(s, ":");
  if (parts.size() != 2) return std::nullopt;
  auto port = read_port(parts[1]);
  if (!port) return std::nullopt;
  return std::make_pair(std::string(parts[0]), *port);
}

bool allow_websocket() { return config::Config::get_option("allow-websocket") == "Y"; }

bool is_ws_url(std::string_view s) { return s.starts_with("ws://") || s.starts_with("wss://"); }


// Gives the address back unchanged when WebSocket is off, when it is a WebSocket URL already, or
// when it has no readable port. Otherwise a literal IP address gets a ws URL with a shifted port,
// and a host name gets a path in place of its port. connect_server() tells by the result's scheme
// whether to use WebSocket at all.
std::string check_ws(std::string_view addr) {
  if (!allow_websocket()) return std::string(addr);
  if (addr.empty()) return {};
  if (is_ws_url(addr)) return std::string(addr);
  auto hp = parse_host_port(addr);
  if (!hp) return std::string(addr);
  const auto& [host, port] = *hp;
  std::int32_t rs = kRendezvousPort;
  if (auto r = parse_host_port(config::Config::get_rendezvous_server())) rs = r->second;
  if (ipv4_pattern().matches(addr) || ipv6_pattern().matches(addr)) {
    // With a rendezvous port of 5000, ports 4999 and 5000 both become 5002, and 5001 becomes 5003.
    // The sum is made in 64 bits because read_port() lets through values up to the 32-bit maximum,
    // where adding 2 would overflow.
    const std::int64_t p = static_cast<std::int64_t>(port) + (port == rs - 1 ? 3 : 2);
    return "ws://" + host + ":" + std::to_string(p);
  }
  // The port does not appear in a host name's URL, so the path has to carry what it said: the
  // rendezvous port and the one below it select the id path, any other port the relay path.
  const std::string path = port == rs || port == rs - 1 ? "/ws/id" : "/ws/relay";
  std::string suffix;
  const std::string ws_port = config::Config::get_option("websocket-port");
  if (!ws_port.empty()) {
    // The websocket-port option applies only to hosts named in one of these four settings; a host
    // from elsewhere keeps the scheme's default port.
    const std::string servers[] = {config::FORCED_RENDEZVOUS_SERVER().get(),
                                   config::Config::get_option("custom-rendezvous-server"),
                                   config::BUILTIN_RENDEZVOUS_SERVER().get(),
                                   config::Config::get_option("relay-server")};
    bool ours = false;
    for (const auto& s : servers) {
      // An entry without a port does not parse and is then compared whole.
      auto shp = parse_host_port(s);
      if (equal_ignore_ascii_case(host, shp ? shp->first : s)) ours = true;
    }
    if (ours) {
      std::string_view digits = ws_port;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      // The 16-bit type makes from_chars() report "70000" as out of range. Such a value, like 0 or
      // trailing text, is logged and the URL goes without a port.
      std::uint16_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && v != 0) {
        suffix = ":" + std::to_string(v);
      } else {
        warn_bad_websocket_port(ws_port);
      }
    }
  }
  const std::string scheme = config::Config::get_option("api-server").starts_with("https") ? "wss" : "ws";
  return scheme + "://" + host + suffix + path;
}

// ---- the lower layer ----------------------------------------------------------

Task<ByteLayer::Outcome> ByteLayer::read_op(boost::asio::mutable_buffer b) {
  // An empty buffer is answered here because a read of 0 bytes from the byte stream stands for its
  // end, and would come back as eof.
  if (b.size() == 0) co_return Outcome{{}, 0};
  auto n = co_await io_->read_some(std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
  if (!n) co_return Outcome{boost::asio::error::connection_reset, 0};
  // The reader treats eof as an ordinary end and logs nothing, while the reset above reaches the
  // session as an error.
  if (*n == 0) co_return Outcome{boost::asio::error::eof, 0};
  co_return Outcome{{}, *n};
}

Task<ByteLayer::Outcome> ByteLayer::write_op() {
  std::size_t total = 0;
  for (const auto& p : parts_) total += p.size();
  // Nothing to write counts as success without touching the byte stream. Otherwise the gathered
  // parts are reported as written in full or not at all, so Beast sees no partial write.
  if (total == 0) co_return Outcome{{}, 0};
  auto st = co_await io_->write_gather(parts_);
  if (!st) co_return Outcome{boost::asio::error::connection_reset, 0};
  co_return Outcome{{}, total};
}

// Beast finds this overload by argument-dependent lookup when it has to shut down the layer under
// a WebSocket. Closing the byte stream is the whole job, so ec is cleared.
void teardown(beast::role_type, ByteLayer& layer, boost::system::error_code& ec) {
  layer.io().close();
  ec = {};
}

namespace {

using Ws = bws::stream<ByteLayer>;

// Closes the byte stream when the deadline passes first: whatever waits on
// it then ends with an error, which the caller reads as the time-out.
class Watchdog {
 public:
  // The timer's handler can run after the Watchdog is gone, so it holds the state by shared_ptr.
  // It holds io by plain pointer, so the byte stream has to live until disarm() or the destructor.
  Watchdog(const boost::asio::any_io_executor& ex, tcp::ByteStream& io, std::chrono::steady_clock::time_point at)
      : state_(std::make_shared<State>(ex)) {
    state_->timer.expires_at(at);
    state_->timer.async_wait([s = state_, io = &io](boost::system::error_code ec) {
      // The flag is needed besides the error code: cancel() cannot call back a handler that is
      // already queued with success.
      if (ec || s->disarmed) return;
      s->fired = true;
      io->close();
    });
  }
  ~Watchdog() { disarm(); }
  void disarm() {
    state_->disarmed = true;
    state_->timer.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool fired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> state_;
};

Err deadline_error() { return Err(ErrorKind::Timeout, std::string(async_util::kDeadlineElapsed)); }

// One received WebSocket message, the end of the connection, or an error.
struct Incoming {
  Result<std::optional<Bytes>> data = std::optional<Bytes>{};
  bool text = false;
};

// The reader and a pending timer wait each hold a shared_ptr to this, so dropping the
// WebSocketStream does not free the socket under them.
struct Shared {
  explicit Shared(std::unique_ptr<tcp::ByteStream> io, const boost::asio::any_io_executor& ex)
      : ws(std::move(io), ex), send_timer(ex) {}
  Ws ws;
  Channel<Incoming> inbox;
  // Set by close() and by the reader when it ends. After that sends are refused, close() does
  // nothing more, and a read error is no longer reported.
  bool closed = false;
  // The budget the unfinished messages of logged-in sessions share (none:
  // uncounted), set from the session's side while the reader runs.
  std::mutex budget_mu;
  std::shared_ptr<stream::FrameBudget> budget;
  // The send time-out: the deadline of the send in progress (max when none)
  // and one timer that follows it lazily. Back-to-back sends only move the
  // deadline; the timer is re-armed when it finds it moved, about once per
  // time-out, not once per send.
  boost::asio::steady_timer send_timer;
  std::chrono::steady_clock::time_point send_deadline = std::chrono::steady_clock::time_point::max();
  bool send_timer_armed = false;
  bool send_timed_out = false;
};

// The budget of unfinished frames set on the stream (none before login).
std::shared_ptr<stream::FrameBudget> budget_of(Shared& s) {
  std::lock_guard lk(s.budget_mu);
  return s.budget;
}

// Follows the deadline as it moves. With a 10 s time-out, a send at 0 s arms the timer for 10 s; a
// send at 4 s only moves the deadline to 14 s. At 10 s the handler re-arms for 14 s if that send
// is still running, and otherwise lets the timer rest until the next send.
void arm_send_timer(const std::shared_ptr<Shared>& s) {
  s->send_timer_armed = true;
  s->send_timer.expires_at(s->send_deadline);
  s->send_timer.async_wait([s](boost::system::error_code ec) {
    // Setting a new expiry cancels the earlier wait, whose handler ends here. It must leave
    // send_timer_armed alone, as the flag by then belongs to the newer wait.
    if (ec == boost::asio::error::operation_aborted) return;  // re-armed or closed
    s->send_timer_armed = false;
    if (s->closed || s->send_deadline == std::chrono::steady_clock::time_point::max()) return;
    if (vexo_common::machine_now() < s->send_deadline) return arm_send_timer(s);
    // Closing ends the write in progress with an error, read as the time-out.
    s->send_timed_out = true;
    // Only the byte stream is closed here; send_raw() wakes with the write's error, sees
    // send_timed_out and does the rest through close().
    s->ws.next_layer().io().close();
  });
}

class WebSocketStream final : public stream::Transport {
 public:
  WebSocketStream(std::shared_ptr<Shared> s, SocketAddr local, std::optional<SocketAddr> peer, std::uint64_t timeout_ms,
                  bool over_tls)
      : s_(std::move(s)), local_(local), peer_(peer), send_timeout_ms_(timeout_ms), over_tls_(over_tls) {
    s_->ws.binary(true);
    // One frame per message: fragments would each be masked, gathered and
    // written on their own.
    s_->ws.auto_fragment(false);
    // Client frames are masked through this buffer, a write per fill.
    s_->ws.write_buffer_bytes(kReadRoom);
    // Caps a whole message, however many frames it comes in, until reset_message_limits() raises
    // the cap to 64 MiB.
    s_->ws.read_message_max(stream::kDefaultMaxFrameSize);
    // Started last, so that the limits above hold for the first read. The reader gets the shared
    // state rather than this object, which may be destroyed while a read is pending.
    boost::asio::co_spawn(s_->ws.get_executor(), reader(s_), boost::asio::detached);
  }
  ~WebSocketStream() override { close(); }

  stream::TransportKind kind() const override { return stream::TransportKind::WebSocket; }
  bool over_tls() const { return over_tls_; }

  Task<Status> send(Bytes bytes) override {
    // With a key set, the message is encrypted before it reaches send_raw(), which sends bytes as
    // given. The receiving side does the reverse in take().
    if (key_) bytes = secure::encrypt(*key_, bytes);
    co_return co_await send_raw(std::move(bytes));
  }

  Task<Status> send_raw(Bytes bytes) override {
    if (s_->closed) co_return Err(stream::kStreamClosed);
    if (send_timeout_ms_ > 0) {
      s_->send_deadline = async_util::deadline_after(send_timeout_ms_);
      // A timer that is already running is left alone unless it would fire too late, which happens
      // when the time-out was shortened since it was armed.
      if (!s_->send_timer_armed || s_->send_timer.expiry() > s_->send_deadline) arm_send_timer(s_);
    }
    // Beast allows one write at a time on a stream, so a caller must await one send before it
    // starts the next.
    auto [ec, n] = co_await s_->ws.async_write(boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    // The maximum means "no send in progress". Without this reset the timer would close an idle
    // stream once the last send's deadline had passed.
    s_->send_deadline = std::chrono::steady_clock::time_point::max();
    // Tested before ec: a time-out closes the byte stream, so ec then holds only the consequence,
    // and the caller would not learn that the deadline had passed.
    if (s_->send_timed_out) {
      close();
      co_return deadline_error();
    }
    if (ec) {
      close();
      co_return Err(ec.message());
    }
    co_return Ok();
  }

  Task<Result<std::optional<Bytes>>> next() override {
    auto in = co_await s_->inbox.receive();
    // A closed inbox is the end of the stream, a success that holds no message; errors arrive as
    // entries in the inbox.
    if (!in) co_return std::optional<Bytes>{};
    co_return take(std::move(*in));
  }

  std::optional<Result<std::optional<Bytes>>> try_next() override {
    auto in = s_->inbox.try_receive();
    // Empty here means that no message was taken, unlike in next(), where it means the end.
    if (!in) return std::nullopt;
    return take(std::move(*in));
  }

  Status set_key(secure::SecretKey key, bool initiator, const secure::KeyExchangeTranscript& t) override {
    auto k = secure::session_key_for(std::move(key), initiator, t);
    if (!k) return k.err();
    // Takes effect with the next send() and the next message taken from the inbox. A failed
    // derivation returns before this and leaves the previous key, or none, in place.
    key_ = std::move(*k);
    return Ok();
  }
  void set_raw() override { key_.reset(); }
  bool is_secured() const override { return key_.has_value(); }

  void set_send_timeout(std::uint64_t ms) override { send_timeout_ms_ = ms; }
  void set_max_frame_size(std::size_t n) override { s_->ws.read_message_max(n); }
  std::size_t max_frame_size() const override { return s_->ws.read_message_max(); }
  void reset_message_limits() override { s_->ws.read_message_max(kMaxMessage); }
  void set_frame_budget(std::shared_ptr<stream::FrameBudget> budget) override {
    std::lock_guard lk(s_->budget_mu);
    s_->budget = std::move(budget);
  }

  Result<SocketAddr> local_addr() const override { return local_; }
  Result<SocketAddr> peer_addr() const override {
    if (peer_) return *peer_;
    return Err("no peer address");
  }
  void close() override {
    if (s_->closed) return;
    // Set before the byte stream closes, so that the reader, woken by that close, takes its error
    // for a deliberate end and does not log it.
    s_->closed = true;
    s_->send_timer.cancel();
    s_->ws.next_layer().io().close();
  }

 private:
  static Task<void> reader(std::shared_ptr<Shared> s) {
    // One buffer for the life of the stream, room for a typical message, so
    // that a message is read in few large reads.
    beast::flat_buffer buf;
    buf.reserve(kReadRoom);
    // A message announces no length (its frames come one by one): it takes
    // its share of the budget as it grows past what any stream holds before
    // login, and gives it back once it is whole or the reader ends.
    stream::FrameBudgetHold held;
    std::shared_ptr<stream::FrameBudget> budget;  // of the message under way
    while (true) {
      // Drops the previous message but keeps the allocation, so a long session does not allocate
      // for each read.
      buf.consume(buf.size());
      boost::system::error_code ec;
      std::optional<std::string> refused;
      do {
        auto [e, n] = co_await s->ws.async_read_some(buf, kReadRoom, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        ec = e;
        // Only unfinished messages count against the budget. One that is complete after its first
        // read is not charged, whatever its size.
        if (!ec && !s->ws.is_message_done() && buf.size() > stream::FrameBudget::kUncounted) {
          // Looked up once per message: a budget set halfway through applies from the next message
          // on, so that one message is not split between two budgets.
          if (!budget) budget = budget_of(*s);
          if (!held.grow_to(budget, buf.size()))
            refused = "Message of " + std::to_string(buf.size()) + " bytes so far refused: " + budget->refusal_text();
        }
      } while (!ec && !refused && !s->ws.is_message_done());
      // Gives the share back before the message is queued or the reader ends. The budget pointer
      // is dropped next, so the following message asks for the current one.
      held.reset();
      budget.reset();
      if (ec || refused) {
        if (refused) {
          NV_WARN(kWebsocketLogTarget, "{}", *refused);
          s->inbox.send(Incoming{Err(*refused), false});
        } else if (ec != bws::error::closed && ec != boost::asio::error::eof && !s->closed) {
          NV_ERROR(kWebsocketLogTarget, "{}", ec.message());
          s->inbox.send(Incoming{Err(ec.message()), false});
        }
        // Every way out of the reader comes through here. Marking the stream closed makes later
        // sends fail at once, and closing the inbox releases whoever waits in next().
        s->closed = true;
        s->send_timer.cancel();
        s->ws.next_layer().io().close();
        s->inbox.close();
        co_return;
      }
      const auto data = buf.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      // The bytes are copied out because buf is reused for the next message; got_text() has to be
      // read now, as it describes the message just finished.
      s->inbox.send(Incoming{std::optional<Bytes>(Bytes(p, p + data.size())), s->ws.got_text()});
    }
  }

  Result<std::optional<Bytes>> take(Incoming in) {
    // An error passes through unchanged; only a real message goes on to the key checks.
    if (!in.data || !*in.data) return std::move(in.data);
    Bytes bytes = std::move(**in.data);
    // Encrypted messages are sent as binary, so text under a key ends the stream. Before a key is
    // set, text is handed on like binary data.
    if (in.text && key_) {
      close();
      return Err(ErrorKind::InvalidData, kTextAfterKey);
    }
    if (key_ && !in.text) {
      // Decryption is done here rather than in the reader, so what counts is the key in force when
      // the session takes a message, not when it arrived.
      auto st = secure::decrypt(*key_, bytes);
      if (!st) {
        close();
        return st.err();
      }
    }
    return std::optional<Bytes>(std::move(bytes));
  }

  std::shared_ptr<Shared> s_;
  SocketAddr local_;
  std::optional<SocketAddr> peer_;
  std::optional<secure::SessionKey> key_;
  std::uint64_t send_timeout_ms_;
  bool over_tls_;
};

// ---- connecting --------------------------------------------------------------------

struct Target {
  bool secure = false;
  std::string host;         // as in the URL ("[v6]" bracketed)
  std::string host_header;  // host, and ":port" when the URL gave one
  std::uint16_t port = 0;
  std::string path;         // path and query, "/" at least
};

Result<Target> read_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Err(ErrorKind::Other, "Invalid WebSocket URL: " + u.error().message());
  Target t;
  t.host = std::string(u->encoded_host());
  if (t.host.empty()) return Err(ErrorKind::InvalidInput, "Invalid WebSocket URL: no host");
  const std::string scheme(u->scheme());
  t.secure = scheme == "wss";
  if (u->has_port()) {
    t.port = u->port_number();
    t.host_header = t.host + ":" + std::string(u->port());
  } else {
    // Without a port in the URL the scheme has to supply it, 443 or 80, so only these two schemes
    // will do.
    if (scheme != "ws" && scheme != "wss") return Err(ErrorKind::InvalidInput, "Invalid WebSocket URL scheme");
    t.port = t.secure ? 443 : 80;
    t.host_header = t.host;
  }
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// URLs and the Host header need an IPv6 address in brackets, while the resolver and the TLS
// handshake are given the bare form.
std::string strip_brackets(const std::string& h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// A TCP connection straight to the server (each address in turn).
Task<Result<proxy::Tunnel>> open_direct(const Target& t, std::optional<SocketAddr> local, std::uint64_t timeout_ms) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<SocketAddr> addrs;
  // A literal address is used directly and skips the resolver.
  if (auto a = SocketAddr::parse(t.host + ":" + std::to_string(t.port))) {
    addrs.push_back(*a);
  } else {
    boost::asio::ip::tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(strip_brackets(t.host), std::to_string(t.port),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Err(tcp::unresolved_host_text(strip_brackets(t.host), ec));
    for (const auto& e : results) addrs.push_back(tcp::from_endpoint(e.endpoint()));
  }
  std::string last = "no address";
  for (const auto& a : addrs) {
    // Without a local address to bind, the socket gets the unspecified one of the target's own
    // family, so that IPv4 and IPv6 results can be tried in turn.
    auto sock = tcp::new_tcp_socket(ex, local ? *local : a.unspecified_of_family());
    if (!sock) {
      last = sock.error();
      continue;
    }
    // The coroutine reaches sock and a through this lambda's captures, so the lambda must outlive
    // the await below.
    auto connect = [&]() -> Task<Status> {
      auto [ec] = co_await sock->async_connect(tcp::to_endpoint(a), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return Err(ec.message());
      co_return Ok();
    };
    auto st = co_await async_util::run_with_timeout(timeout_ms, connect());
    if (!st) {
      // timeout_ms applies to each address, yet the first one to run out of time ends the search.
      // Any other failure moves on to the next address, and the last one's text is returned when
      // none is left.
      if (async_util::is_deadline_elapsed(st)) co_return st.err();
      last = st.error();
      continue;
    }
    boost::system::error_code ec;
    // Messages leave whole (the lower layer gathers each frame into one
    // write); with Nagle's algorithm on, the tail of every message that does
    // not fill its last segment would wait for the peer's delayed
    // acknowledgement.
    sock->set_option(boost::asio::ip::tcp::no_delay(true), ec);
    // Overwrites ec, so a refused no_delay option does not fail the connection.
    const auto ep = sock->local_endpoint(ec);
    if (ec) co_return Err(ec.message());
    co_return proxy::Tunnel{std::make_unique<tcp::TcpByteStream>(std::move(*sock)), tcp::from_endpoint(ep)};
  }
  co_return Err(last);
}

struct AttemptError {
  Err err;
  bool final = false;     // no fallback follows (time-out, tunnel, bad URL)
  int http_status = 0;    // the server answered the upgrade with this status
};

struct Connected {
  std::shared_ptr<Shared> shared;
  SocketAddr local;
  std::optional<SocketAddr> peer;
};

Task<std::variant<Connected, AttemptError>> attempt(const std::string& url,
                                                     const std::optional<config::Socks5Server>& socks,
                                                     std::optional<SocketAddr> local, std::uint64_t timeout_ms,
                                                     TlsType mode, bool accept_invalid) {
  // TLS and upgrade get what the tunnel left over: with 10000 ms and a tunnel that took 4 s, about
  // 6 s remain. connect() comes here anew for each retry, which then has a fresh deadline.
  const auto deadline = async_util::deadline_after(timeout_ms);
  auto t = read_url(url);
  if (!t) co_return AttemptError{t.err(), true};
  Result<proxy::Tunnel> tunnel = Err("");
  if (socks) {
    auto p = proxy::Proxy::from_settings(*socks, timeout_ms);
    if (!p) co_return AttemptError{p.err(), true};
    tunnel = co_await async_util::run_with_timeout(
        timeout_ms, proxy::tunnel(std::move(*p), t->host + ":" + std::to_string(t->port), local));
    if (!tunnel) co_return AttemptError{tunnel.err(), true};
  } else {
    tunnel = co_await open_direct(*t, local, timeout_ms);
    // Running out of time ends connect() altogether; for any other failure connect() decides
    // whether to try again.
    if (!tunnel) co_return AttemptError{tunnel.err(), async_util::is_deadline_elapsed(tunnel)};
  }
  std::optional<SocketAddr> peer;
  // Through a proxy the socket's peer is the proxy and not the server, so no peer address is
  // recorded.
  if (auto pa = tunnel->io->peer_addr(); pa && !socks) peer = *pa;
  auto ex = co_await boost::asio::this_coro::executor;
  // Taken before the pointer is moved away. Moving a unique_ptr leaves the object where it is, so
  // the watchdog can close the socket beneath whichever handshake is waiting.
  tcp::ByteStream& bottom = *tunnel->io;
  Watchdog dog(ex, bottom, deadline);
  std::unique_ptr<tcp::ByteStream> io = std::move(tunnel->io);
  if (t->secure) {
    auto session = co_await tls::client_handshake(std::move(io), mode, strip_brackets(t->host), accept_invalid);
    // A time-out shows up as a failed handshake, so it is tested first; otherwise connect() would
    // retry after the deadline.
    if (dog.fired()) co_return AttemptError{deadline_error(), true};
    if (!session) co_return AttemptError{session.err(), false};
    io = std::move(*session);
  }
  auto shared = std::make_shared<Shared>(std::move(io), ex);
  bws::response_type answer;
  auto [ec] = co_await shared->ws.async_handshake(answer, t->host_header, t->path,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  dog.disarm();
  // The flag outlives disarm(), so a deadline that passed during the upgrade is still recognised
  // here.
  if (dog.fired()) co_return AttemptError{deadline_error(), true};
  if (ec) {
    shared->ws.next_layer().io().close();
    if (ec == bws::error::upgrade_declined) {
      // The server did answer over HTTP but refused the upgrade. The status is kept as a number so
      // that connect() can pick out redirects.
      const int status = answer.result_int();
      co_return AttemptError{Err("HTTP error: " + std::to_string(status) + " " + std::string(answer.reason())),
                             false, status};
    }
    co_return AttemptError{Err(ec.message()), false};
  }
  co_return Connected{std::move(shared), tunnel->local, peer};
}

}  // namespace

bool is_wss_stream(stream::Stream& s) {
  if (s.kind() != stream::TransportKind::WebSocket) return false;
  // The kind alone does not prove the class, so the cast is checked too; it gives null for another
  // transport.
  auto* ws = dynamic_cast<const WebSocketStream*>(&s.transport());
  return ws && ws->over_tls();
}

Task<Result<stream::Stream>> connect(std::string url, std::optional<SocketAddr> local, std::uint64_t timeout_ms) {
  const auto socks = config::Config::get_socks();
  const auto cached = tls::get_cached_tls_type(url);
  const bool recorded = cached.has_value();
  TlsType mode = cached.value_or(TlsType::Builtin);
  // The URL's scheme outranks the cached type: a ws URL runs without TLS, and neither TLS retry
  // below applies to it.
  if (!url.starts_with("wss://")) mode = TlsType::Plain;
  std::optional<bool> accept_invalid = tls::get_cached_tls_accept_invalid_cert(url);
  const std::optional<bool> initial = accept_invalid;
  while (true) {
    auto r = co_await attempt(url, socks, local, timeout_ms, mode, accept_invalid.value_or(false));
    if (auto* c = std::get_if<Connected>(&r)) {
      // Recorded only after a finished upgrade, so failed attempts leave the cache as it was.
      tls::upsert_tls_cache(url, mode, accept_invalid.value_or(false));
      co_return stream::Stream(std::make_unique<WebSocketStream>(std::move(c->shared), c->local, c->peer, timeout_ms,
                                                                   mode != TlsType::Plain));
    }
    auto& e = std::get<AttemptError>(r);
    if (e.final) co_return std::move(e.err);
    const char* name = mode == TlsType::Builtin ? "the built-in TLS" : "native TLS";
    if (mode != TlsType::Plain && !accept_invalid) {
      NV_WARN(kWebsocketLogTarget, "WebSocket connection with {} failed, trying it accepting invalid certificates: {}, {}", name,
              url, e.err.text);
      accept_invalid = true;
      continue;
    }
    // Reached at most once, since the mode then changes. A TLS type found in the cache is kept,
    // and no other is tried.
    if (mode == TlsType::Builtin && !recorded) {
      NV_WARN(kWebsocketLogTarget, "WebSocket connection with the built-in TLS failed, trying native TLS: {}, {}", url,
              e.err.text);
      mode = TlsType::NativeTls;
      accept_invalid = initial;
      continue;
    }
    NV_ERROR(kWebsocketLogTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls::tls_type_name(mode), url,
             e.err.text);
    // Redirects are not followed; a status such as 301 is reported as a server that may not speak
    // WebSocket.
    if (e.http_status >= 300 && e.http_status <= 399)
      co_return Err("WebSocket connection failed (" + e.err.text + "). The server may not support WebSocket.");
    co_return Err("WebSocket error: " + e.err.text);
  }
}

Task<Result<stream::Stream>> connect_server(std::string addr, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms) {
  // The TCP path below uses addr itself, which check_ws() gave back unchanged if it chose no
  // WebSocket URL.
  std::string where = check_ws(addr);
  if (is_ws_url(where)) co_return co_await connect(std::move(where), local, timeout_ms);
  co_return co_await tcp::connect_direct(std::move(addr), local, timeout_ms);
}

Task<Result<stream::Stream>> accept(std::unique_ptr<tcp::ByteStream> io, SocketAddr local, bool over_tls,
                                    std::string* target) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<SocketAddr> peer;
  if (auto pa = io->peer_addr()) peer = *pa;
  auto shared = std::make_shared<Shared>(std::move(io), ex);
  // A client sends nothing behind its request before the answer, so the
  // buffer holds the head alone.
  beast::flat_buffer head;
  beast::http::request<beast::http::empty_body> req;
  // The request is read here rather than by Beast's own accept, so that its target is at hand for
  // the caller; async_accept() then only answers it.
  auto [rec, rn] = co_await beast::http::async_read(shared->ws.next_layer(), head, req,
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)rn;
  if (rec) {
    shared->ws.next_layer().io().close();
    co_return Err(rec.message());
  }
  shared->ws.read_message_max(stream::kDefaultMaxFrameSize);
  auto [aec] = co_await shared->ws.async_accept(req, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (aec) {
    shared->ws.next_layer().io().close();
    co_return Err(aec.message());
  }
  // Written only once the upgrade has succeeded; after an error the caller's string is untouched.
  if (target) *target = std::string(req.target());
  // The 0 means no send time-out, until set_send_timeout() sets one.
  co_return stream::Stream(std::make_unique<WebSocketStream>(std::move(shared), local, peer, 0, over_tls));
}

}  // namespace vexo_common::websocket
