// The TCP transport of a Stream: `FramedStream`, a byte stream cut into
// frames by the frame codec and, once a key is installed, sealed frame by
// frame; plus bound sockets with address and port reuse, the direct connect
// and the listeners. The byte stream is in tcp_byte_stream.cpp, the frames
// in tcp_framed_stream.cpp, the sockets, connects and listeners in tcp.cpp.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/secure.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"

namespace vexo_common::tcp {

using stream::Bytes;

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr);
SocketAddr from_endpoint(const asio::ip::tcp::endpoint& ep);

// Hands an open socket with no operation in flight over to `ex`'s event
// loop, the connection itself untouched; false (the socket as it was) when
// it is closed or the new loop does not take it (should the old one then
// refuse it too, it is closed).
bool move_socket(asio::ip::tcp::socket& socket, const asio::any_io_executor& ex);

// The connected byte stream under a FramedStream: a TCP socket here; a tunnel
// through a proxy implements the same interface.
class ByteStream {
 public:
  virtual ~ByteStream();
  // Reads at least one byte into `buf`; 0 at the end of the stream.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  virtual Task<Status> write_all(std::span<const std::uint8_t> buf) = 0;
  // Writes the parts in order, in one write where the stream can (a frame
  // header and its payload leave together, neither copied). The default
  // joins them into one buffer.
  virtual Task<Status> write_gather(std::span<const std::span<const std::uint8_t>> parts);
  // Reads what is there without waiting: the bytes read (0 at the end of the
  // stream), or nullopt when nothing is there yet. The default never reads.
  virtual std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf);
  // Writes what the stream takes at once of the parts, in order, from any
  // thread, while no other write is in flight: the bytes taken (0 when it is
  // full). nullopt when this stream cannot (the default): its writes then
  // run on its own executor.
  virtual std::optional<Result<std::size_t>> try_write_now(std::span<const std::span<const std::uint8_t>> parts);
  virtual Result<SocketAddr> peer_addr() const = 0;
  // Shuts both directions down and closes.
  virtual void close() = 0;
  // See Transport::move_to. The default cannot move.
  virtual bool move_to(const asio::any_io_executor& ex);
  // See Transport::bound_unsent. The default does nothing.
  virtual void bound_unsent(std::size_t bytes);
};

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket);
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Status> write_all(std::span<const std::uint8_t> buf) override;
  Task<Status> write_gather(std::span<const std::span<const std::uint8_t>> parts) override;
  std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf) override;
  std::optional<Result<std::size_t>> try_write_now(std::span<const std::span<const std::uint8_t>> parts) override;
  Result<SocketAddr> peer_addr() const override;
  // Waits for a try_write_now on another thread to end, so that the
  // descriptor is not closed under it.
  void close() override;
  bool move_to(const asio::any_io_executor& ex) override;
  void bound_unsent(std::size_t bytes) override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Writes the buffers in order, all that is left at each try.
  Task<Status> write_buffers(std::vector<asio::const_buffer> bufs);

  // Reads and writes in a row that finished without waiting, one count for
  // each direction (each has one task at a time, maybe on another thread).
  static constexpr int kMaxInlineRuns = 16;
  int inline_reads_ = 0;
  int inline_writes_ = 0;
  // Held by try_write_now and close.
  std::mutex fd_mu_;
  bool closed_ = false;
  asio::ip::tcp::socket socket_;
};

class FramedStream final : public stream::Transport {
 public:
  // `local_addr`: the local address of the TCP connection (for a proxied
  // stream, of the connection to the proxy).
  FramedStream(std::unique_ptr<ByteStream> io, SocketAddr local_addr);
  ~FramedStream() override;

  stream::TransportKind kind() const override { return stream::TransportKind::Tcp; }
  Task<Status> send(Bytes bytes) override;
  Task<Status> send_raw(Bytes bytes) override;
  Task<Status> send_view(std::span<const std::uint8_t> bytes) override;
  Task<Result<std::optional<Bytes>>> next() override;
  Task<Result<std::optional<Bytes>>> next_timeout(std::uint64_t ms) override;
  std::optional<Result<std::optional<Bytes>>> try_next() override;
  // Seals and frames every message into one buffer and writes it at once.
  Task<Status> send_many(std::vector<Bytes> messages) override;
  void recycle(Bytes bytes) override;

  Status set_key(secure::SecretKey key, bool initiator,
                 const secure::KeyExchangeTranscript& transcript) override;
  void set_raw() override;
  bool is_secured() const override { return key_.has_value(); }

  void set_send_timeout(std::uint64_t ms) override { send_timeout_ms_ = ms; }
  void set_max_frame_size(std::size_t n) override;
  std::size_t max_frame_size() const override { return codec_.max_frame_length(); }
  void reset_message_limits() override;
  void set_frame_budget(std::shared_ptr<stream::FrameBudget> budget) override { budget_ = std::move(budget); }

  Result<SocketAddr> local_addr() const override { return local_addr_; }
  Result<SocketAddr> peer_addr() const override { return io_->peer_addr(); }
  void close() override;
  bool move_to(const asio::any_io_executor& ex) override;
  void use_crypto_helpers(bool on) override { offload_ = on; }
  void bound_unsent(std::size_t bytes) override { io_->bound_unsent(bytes); }

  // The sealing state, for diagnostics and tests.
  const std::optional<secure::SessionKey>& session_key() const { return key_; }

  // The frames queued to go out behind the owner's back (tcp_framed_stream.cpp).
  struct Outbox;

 private:
  // `owned`, when given, holds `payload`'s bytes and may be moved from.
  Task<Status> write_frame(std::span<const std::uint8_t> payload, bool seal, Bytes* owned = nullptr);
  // The outbox as a send finds it, read under one lock: why it stopped, if
  // it did, and whether frames are queued or being written.
  struct OutboxState {
    std::optional<Status> failed;
    bool active = false;
  };
  OutboxState outbox_state() const;
  // Queues one framed (and, with `seal`, sealed) message on the outbox:
  // a large one is sealed on a helper, another here.
  Status queue_frame(std::span<const std::uint8_t> payload, bool seal, Bytes* owned,
                     const asio::any_io_executor& ex);
  // Until at most `room` frames are queued (0: the queue is empty and
  // written), or the queue failed; then its failure, if any.
  Task<Status> wait_for_room(std::size_t room);
  // The header of a frame whose body is `n` bytes, written to `header`: its
  // length, 0 on a raw stream (which has none), or "Overflow".
  Result<std::size_t> frame_header(std::size_t n,
                                   std::uint8_t (&header)[bytes_codec::BytesCodec::kMaxHeader]) const;
  // Appends one framed (and, with `seal`, sealed) message to wbuf_.
  Status frame_into_wbuf(std::span<const std::uint8_t> payload, bool seal);
  // Writes wbuf_ out and empties it.
  Task<Status> flush_wbuf();
  // The next whole frame in rbuf_, opened; nullopt while it is incomplete.
  std::optional<Result<std::optional<Bytes>>> take_buffered();
  // The length of the whole frame at the front of rbuf_, as the codec finds
  // it; a frame still arriving is counted against the budget first, and one
  // that does not fit in it is an error.
  Result<std::optional<std::size_t>> next_frame_length();
  // The outcome of a read that found the end of the stream.
  Result<std::optional<Bytes>> at_end();
  Task<Result<std::optional<Bytes>>> receive(std::optional<std::chrono::steady_clock::time_point> deadline);
  Task<Result<std::size_t>> fill();
  void fail();
  // Takes the whole frame of `len` bytes at the front of rbuf_ out, behind
  // those already out: a large one goes to a helper thread, another is opened
  // here.
  void take_frame_out(std::size_t len);
  // Opens the whole frame of `len` bytes at the front of rbuf_ into `out`
  // on this thread, and drops it from rbuf_.
  Status open_here(std::size_t len, Bytes& out);
  void consume_frame(std::size_t len);
  // The front frame out, once it is open.
  std::optional<Result<std::optional<Bytes>>> hand_over();
  // What the last read found while frames were still out (the end of the
  // stream or an error): kept until they are handed over, then given by
  // held_end as a read would have given it.
  std::optional<Result<std::size_t>> held_read_;
  Result<std::optional<Bytes>> held_end();

  // Shared with the outbox's task, which writes what a close left queued.
  std::shared_ptr<ByteStream> io_;
  SocketAddr local_addr_;
  bytes_codec::BytesCodec codec_;
  bytes_codec::ByteBuffer rbuf_;
  bytes_codec::ByteBuffer wbuf_;
  std::optional<secure::SessionKey> key_;
  // A buffer given back by the owner, into which the next frame is opened.
  Bytes spare_;
  std::uint64_t send_timeout_ms_ = 0;
  bool closed_ = false;
  bool offload_ = false;
  // Frames taken out of rbuf_ and not yet handed over, in order; the front
  // one goes next once it is open.
  struct CryptoJob;
  std::deque<std::shared_ptr<CryptoJob>> opening_;
  // Buffers sealed frames were copied into for opening, for the next ones.
  std::vector<Bytes> in_spares_;
  std::shared_ptr<Outbox> outbox_;
  // The budget of unfinished frames and what the frame under way holds of
  // it (given back when the frame is whole or the stream goes).
  std::shared_ptr<stream::FrameBudget> budget_;
  stream::FrameBudgetHold held_budget_;
};

// A non-blocking, close-on-exec TCP socket of `local`'s family with
// SO_REUSEPORT and SO_REUSEADDR on (best effort), bound to `local`, neither
// connected nor listening. Returns the descriptor (the caller owns it) or the
// error of the step that failed; nothing is left open on failure.
Result<int> new_tcp_socket_fd(const SocketAddr& local);
// The same, registered with `ex`.
Result<asio::ip::tcp::socket> new_tcp_socket(const asio::any_io_executor& ex, const SocketAddr& local);

// Wraps a connected socket (accepted, punched or connected) into a Stream.
stream::Stream wrap(asio::ip::tcp::socket socket);

// The reason a host name has no address, in words that name it: the
// resolver's own text follows as the detail.
std::string unresolved_host_text(std::string_view host, const boost::system::error_code& ec);

// The addresses of `target` ("host:port", "[v6]:port" or a socket address),
// in the resolver's order; a name the resolver does not know fails with
// unresolved_host_text.
Task<Result<std::vector<SocketAddr>>> resolve(const std::string& target);

// Connects to each of `addrs` (the addresses of `target`, which names them in
// the errors) in turn, from `local` (default: the unspecified address of the
// target's family, port 0) through a bound reuse socket; each attempt gets the
// whole `timeout_ms`. Fails with "Failed to connect to <target>: <last error>"
// (or without the ": ..." part when there was no address at all). The connect
// that goes through the configured SOCKS proxy is connect_direct
// (connect_direct.h).
Task<Result<stream::Stream>> connect_each(const std::vector<SocketAddr>& addrs, const std::string& target,
                                          std::optional<SocketAddr> local, std::uint64_t timeout_ms);

// A listening socket on `addr`. With `reuse` the socket is made with
// new_tcp_socket (so another socket may share the port, such as an outgoing
// connection from the same address) and listens with a backlog of 128.
// IPV6_V6ONLY keeps the system's default.
Task<Result<asio::ip::tcp::acceptor>> new_listener(SocketAddr addr, bool reuse);
// The same for an address text: the first resolved address that binds and
// listens; "could not resolve to any address" when there is none.
Task<Result<asio::ip::tcp::acceptor>> new_listener(std::string addr, bool reuse);

// Accepts one connection and wraps it.
Task<Result<stream::Stream>> accept(asio::ip::tcp::acceptor& acceptor);

}  // namespace vexo_common::tcp
