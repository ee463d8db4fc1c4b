// The one connection type the rest of the system holds after a connect: whole
// encoded messages over a TCP connection (framed, tcp.h), and later over
// WebSocket or a WebRTC data channel, each a `Transport` behind `Stream`.
//
// Every asynchronous operation takes the stream exclusively: one task drives
// a stream; tasks that send and receive concurrently pass messages through
// queues. Stream::next is safe to use as a branch of a select loop (`||`): a
// cancelled receive keeps what it has read for the next call.
//
// Until the session is authenticated a stream accepts frames of at most
// kDefaultMaxFrameSize bytes; the owner raises the limit once the peer has
// logged in (set_max_frame_size or reset_message_limits).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/secure.h"
#include "vexo_common/socket_addr.h"

namespace vexo_common::stream {

using Bytes = std::vector<std::uint8_t>;

enum class TransportKind { Tcp, WebSocket, WebRTC };

// Largest frame accepted before login.
inline constexpr std::size_t kDefaultMaxFrameSize = 64 * 1024;
// Largest frame a TCP stream can carry at all (what the frame header can
// express); the limit after reset_message_limits.
inline constexpr std::size_t kUnlimitedFrameSize = (std::size_t{1} << 30) - 1;

inline constexpr const char* kStreamClosed = "stream closed";

// What the unfinished frames of many streams may hold together (a host's
// logged-in sessions each take frames of hundreds of MiB, and would
// otherwise add up without bound). A stream given the budget takes a frame's
// announced length from it at the frame's header and gives it back once the
// frame is whole or the stream ends; a frame that does not fit fails the
// stream. Safe from any thread.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t limit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Takes `n` bytes; false, and nothing taken, when they would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

  // Frames up to this length are never counted: they are what a stream
  // holds before login anyway, which the count of connections bounds.
  static constexpr std::size_t kUncounted = kDefaultMaxFrameSize;

  // The end of a refusal's text: "unfinished frames hold H of the L bytes
  // they may".
  std::string refusal_text() const;

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What the frame under way holds of a budget, given back when it is reset
// (the frame whole or failed) or destroyed (the stream gone).
class FrameBudgetHold {
 public:
  FrameBudgetHold() = default;
  FrameBudgetHold(const FrameBudgetHold&) = delete;
  FrameBudgetHold& operator=(const FrameBudgetHold&) = delete;
  ~FrameBudgetHold() { reset(); }

  // Counts the frame at `size` bytes (its length, or what has come of it so
  // far) against `budget`: nothing for a frame within kUncounted, without a
  // budget or no longer than what it holds already. False, with nothing
  // more taken, when the budget has no room for it.
  bool grow_to(const std::shared_ptr<FrameBudget>& budget, std::size_t size);
  void reset();

 private:
  std::shared_ptr<FrameBudget> budget_;
  std::size_t bytes_ = 0;
};

// One way of carrying messages. The TCP form is tcp::FramedStream.
class Transport {
 public:
  virtual ~Transport();
  virtual TransportKind kind() const = 0;

  // Sends one message, sealed when a key is installed.
  virtual Task<Status> send(Bytes bytes) = 0;
  // Sends the bytes as one unit, never sealed.
  virtual Task<Status> send_raw(Bytes bytes) = 0;
  // As send, but the caller keeps its buffer (which must live until the
  // send is done) and can read into it again: a stream of large blocks
  // then costs no copy into a fresh buffer per block. The default copies.
  virtual Task<Status> send_view(std::span<const std::uint8_t> bytes);
  // One received message (opened when keyed); nullopt at the end of the
  // stream; an error when reading, framing or opening failed. A stream that
  // failed this way is closed, and later calls give nullopt.
  virtual Task<Result<std::optional<Bytes>>> next() = 0;
  // As next(), but nullopt also when `ms` milliseconds pass first; no
  // received byte is lost then. The default runs next() under
  // run_with_timeout; transports override it when they can do better.
  virtual Task<Result<std::optional<Bytes>>> next_timeout(std::uint64_t ms);
  // What next() would hand out without waiting: a message already received
  // (in the transport's buffer or the socket's), the end of the stream or an
  // error; nullopt when next() would have to wait. Never suspends, so a
  // select loop can take what is already there before it waits again. The
  // default never has anything ready.
  virtual std::optional<Result<std::optional<Bytes>>> try_next();
  // Sends several messages, sealed one by one, in order; a transport that can
  // writes them with one call. The default sends them one after the other
  // and stops at the first failure.
  virtual Task<Status> send_many(std::vector<Bytes> messages);
  // Gives a received message's buffer back once its bytes are used, so that
  // the next message can be opened into it: a stream of large frames then
  // costs no fresh allocation (nor its page faults) per frame. The default
  // drops it.
  virtual void recycle(Bytes bytes);

  // Installs the session key for the transcript's chosen version (see
  // Stream::set_key). `key` is wiped on every path.
  virtual Status set_key(secure::SecretKey key, bool initiator,
                         const secure::KeyExchangeTranscript& transcript) = 0;
  // Wipes and drops any session key; later messages pass as they are (the
  // TCP form also stops framing).
  virtual void set_raw() = 0;
  virtual bool is_secured() const = 0;

  // Milliseconds each send may take; 0 for no bound.
  virtual void set_send_timeout(std::uint64_t ms) = 0;
  virtual void set_max_frame_size(std::size_t n) = 0;
  virtual std::size_t max_frame_size() const = 0;
  // The transport's limits for an authenticated session.
  virtual void reset_message_limits() = 0;
  // Counts this stream's unfinished frames longer than
  // FrameBudget::kUncounted against `budget` from now on (none: uncounted).
  // The default holds no frame in parts beyond its own limit and counts none.
  virtual void set_frame_budget(std::shared_ptr<FrameBudget> budget);

  // The DTLS fingerprint of a WebRTC leg; none for the other transports.
  virtual Task<std::optional<std::string>> local_fingerprint(bool local);

  virtual Result<SocketAddr> local_addr() const = 0;
  virtual Result<SocketAddr> peer_addr() const = 0;
  // Shuts the connection down; later sends fail with "stream closed".
  virtual void close() = 0;
  // Hands the connection over to the event loop of `ex` (no operation may
  // be in flight); the stream's state and bytes are untouched. False when
  // this transport cannot move, or did not: it stays where it was. The
  // default cannot.
  virtual bool move_to(const boost::asio::any_io_executor& ex);
  // Large frames are sealed and opened on helper threads from now on
  // (crypto_helpers.h): a stream of bulk data then keeps its own thread for
  // the socket and the owner's work. Received frames open a few ahead of the
  // one the owner takes. A send of a large frame returns once the frame is
  // queued: the frames go out in order behind the owner's back, a few at
  // most at a time, and a close lets the queued ones out first. The owner's
  // executor must be a strand or a loop of one thread, and the stream's sends
  // one at a time, as always. The default has no helpers.
  virtual void use_crypto_helpers(bool on);
  // Keeps at most `bytes` unsent in the socket behind the ones in flight,
  // so that a send waits for the link itself rather than filling the whole
  // send buffer: for a stream whose sender wants to learn of a full link at
  // once and send fresh data after it (the host's stream to a viewer). A
  // sender that writes a lot before its peer reads must not ask it. The
  // default keeps the system's send buffer.
  virtual void bound_unsent(std::size_t bytes);
};

class Stream {
 public:
  explicit Stream(std::unique_ptr<Transport> transport);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  TransportKind kind() const { return t_->kind(); }
  Transport& transport() { return *t_; }

  // Sends the bytes of one encoded message, sealed once a key is set.
  Task<Status> send_bytes(Bytes bytes);
  // See Transport::send_view.
  Task<Status> send_view(std::span<const std::uint8_t> bytes);
  // Sends the bytes as one frame/message without sealing, whatever key is set
  // (the keep-alive echo of an empty frame, raw port-forward data).
  Task<Status> send_raw(Bytes bytes);
  Task<Result<std::optional<Bytes>>> next();
  Task<Result<std::optional<Bytes>>> next_timeout(std::uint64_t ms);
  // See Transport::try_next and Transport::send_many.
  std::optional<Result<std::optional<Bytes>>> try_next() { return t_->try_next(); }
  Task<Status> send_many(std::vector<Bytes> messages);
  void recycle(Bytes bytes) { t_->recycle(std::move(bytes)); }

  // After the key exchange: `key` is the 32-byte shared key (taken over and
  // wiped on every path), `initiator` true on the side that opened the
  // connection. Version 1 installs per-direction keys; version 0 (one key
  // for both directions) is accepted for peers and servers that offer nothing
  // newer; a WebRTC leg takes version 0 only and marks itself secured. Any
  // other version fails with "unsupported key exchange version N". On failure
  // the stream keeps its previous key state.
  Status set_key(secure::SecretKey key, bool initiator, const secure::KeyExchangeTranscript& transcript);
  void set_raw() { t_->set_raw(); }
  bool is_secured() const { return t_->is_secured(); }

  void set_send_timeout(std::uint64_t ms) { t_->set_send_timeout(ms); }
  void set_max_frame_size(std::size_t n) { t_->set_max_frame_size(n); }
  std::size_t max_frame_size() const { return t_->max_frame_size(); }
  void reset_message_limits() { t_->reset_message_limits(); }
  void set_frame_budget(std::shared_ptr<FrameBudget> budget) { t_->set_frame_budget(std::move(budget)); }
  Task<std::optional<std::string>> local_fingerprint(bool local);

  Result<SocketAddr> local_addr() const { return t_->local_addr(); }
  Result<SocketAddr> peer_addr() const { return t_->peer_addr(); }
  bool move_to(const boost::asio::any_io_executor& ex) { return t_->move_to(ex); }
  void use_crypto_helpers(bool on) { t_->use_crypto_helpers(on); }
  void bound_unsent(std::size_t bytes) { t_->bound_unsent(bytes); }
  void close() { t_->close(); }

 private:
  std::unique_ptr<Transport> t_;
};

}  // namespace vexo_common::stream
