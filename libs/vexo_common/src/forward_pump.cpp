#include "vexo_common/forward_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/socket_now.h"

namespace vexo_common::forward_pump {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using stream::Bytes;
using stream::Stream;

// A spawned step's result as a value the group can hold until both are done.
template <class T>
Task<std::optional<T>> held(Task<T> step) {
  co_return co_await std::move(step);
}

// The one pipeline of both directions. A direction brings blocks in with
// `take` and sends them on with `give_now` (as much as goes without
// waiting: true when the whole block went) or `give` (the rest, waiting as
// long as it takes). A direction that `overlap`s gives a block that cannot
// go at once while it takes the next one, side by side; otherwise the two
// follow each other. A block is always given whole before the direction
// ends.
template <class Direction>
Task<std::string> pipelined(Direction& d) {
  auto ex = co_await asio::this_coro::executor;
  Result<typename Direction::Block> block = co_await d.take();
  while (block) {
    if (d.give_now(*block)) {
      block = co_await d.take();
      continue;
    }
    if (!d.overlap()) {
      auto given = co_await d.give(std::move(*block));
      if (!given) co_return given.error();
      block = co_await d.take();
      continue;
    }
    auto [order, give_ex, given, take_ex, next] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, held(d.give(std::move(*block))), asio::deferred),
                                                         asio::co_spawn(ex, held(d.take()), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (give_ex || take_ex || !given || !next) co_return "forward step failed";
    if (!*given) co_return given->error();
    block = std::move(*next);
  }
  co_return block.error();
}

// True when the direction goes on after `error`.
bool goes_on(const Options& o, const std::string& error) { return o.on_failure && o.on_failure(error); }

Task<Result<std::size_t>> write_whole(tcp::socket& local, std::span<const std::uint8_t> rest) {
  auto [ec, n] = co_await asio::async_write(local, asio::buffer(rest.data(), rest.size()), WholeRest{},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(ec.message());
  co_return n;
}

// Local reads, each crossing as one frame. A block is read into a buffer
// of its own and sent from it; the buffer then takes a later read, so a busy
// connection moves its bytes without a copy or an allocation per block.
struct LocalToStream {
  // A buffer and how much of it the read filled.
  struct Block {
    Bytes buf;
    std::size_t n = 0;
  };
  tcp::socket& local;
  Stream& stream;
  const Options& options;
  // The size the next read offers, and the buffers no block holds now (one
  // is read into while the last block is sent).
  std::size_t size;
  std::vector<Bytes> spare;

  Bytes fresh() {
    Bytes b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    if (b.size() < size) b.resize(size);
    return b;
  }
  // What the local end already has, read at once without a trip through
  // the reactor; nullopt when nothing is there yet.
  std::optional<Result<Block>> take_now(Bytes& b) {
    auto got = recv_now(local, std::span(b.data(), size));
    if (!got) return std::nullopt;
    if (!*got) return Result<Block>(got->err());
    if (**got == 0) return Result<Block>(Err(kLocalEnded));
    return block_of(std::move(b), **got);
  }
  Task<Result<Block>> take() {
    Bytes b = fresh();
    if (auto now = take_now(b)) co_return std::move(*now);
    auto [ec, n] = co_await local.async_read_some(asio::buffer(b.data(), size), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return Err(kLocalEnded);
    if (ec) co_return Err(ec.message());
    co_return block_of(std::move(b), n);
  }
  Result<Block> block_of(Bytes b, std::size_t n) {
    if (options.on_activity) options.on_activity();
    if (n == size && size < options.read_max) size = std::min(size * 2, options.read_max);
    return Block{std::move(b), n};
  }
  // The next local read goes on while the last block is sealed and sent.
  bool overlap() const { return true; }
  // Sealing and sending is one step of the stream's.
  bool give_now(Block&) { return false; }
  Task<Status> give(Block block) {
    auto sent = co_await stream.send_view(std::span(block.buf.data(), block.n));
    spare.push_back(std::move(block.buf));
    if (!sent && !goes_on(options, sent.error())) co_return sent;
    co_return Ok();
  }
};

// Frames from the stream, each written whole to the local end; their
// buffers go back to the stream afterwards.
struct StreamToLocal {
  using Block = Bytes;
  tcp::socket& local;
  Stream& stream;
  const Options& options;
  // How much of the frame on its way out the local end has taken.
  std::size_t off = 0;

  // A frame the stream can open from what it has, or read without waiting.
  std::optional<Result<Bytes>> take_now() {
    auto ready = stream.try_next();
    if (!ready) return std::nullopt;
    return block_of(std::move(*ready));
  }
  // The next frame is opened once the local end has taken the last one:
  // read then, the stream's socket holds more and gives it in fewer reads
  // (and wake-ups) than a read that waits beside the write.
  bool overlap() const { return false; }
  Task<Result<Bytes>> take() {
    if (auto now = take_now()) co_return std::move(*now);
    co_return block_of(co_await stream.next());
  }
  Result<Bytes> block_of(Result<std::optional<Bytes>> frame) {
    if (!frame) return frame.err();
    if (!*frame) return Err(kStreamEnded);
    if (options.on_activity) options.on_activity();
    return std::move(**frame);
  }
  bool give_now(Bytes& frame) {
    while (off < frame.size()) {
      const asio::const_buffer rest(frame.data() + off, frame.size() - off);
      auto n = send_now(local, std::span(&rest, 1));
      // Nothing more goes now, or an error that the waiting write reports.
      if (!n || *n == 0) return false;
      off += *n;
    }
    off = 0;
    stream.recycle(std::move(frame));
    return true;
  }
  Task<Status> give(Bytes frame) {
    const std::span<const std::uint8_t> rest(frame.data() + off, frame.size() - off);
    off = 0;
    // (No co_await inside a conditional expression: g++ 12 destroys its
    // temporaries twice.)
    Result<std::size_t> written = Err(std::string());
    if (options.write_limit_ms == 0)
      written = co_await write_whole(local, rest);
    else
      written = co_await async_util::run_with_timeout<std::size_t>(options.write_limit_ms, write_whole(local, rest));
    stream.recycle(std::move(frame));
    if (!written && !goes_on(options, written.error())) co_return written.err();
    co_return Ok();
  }
};

}  // namespace

Task<std::string> local_to_stream(tcp::socket& local, Stream& stream, const Options& options) {
  LocalToStream d{local, stream, options, std::max<std::size_t>(options.read_start, 1), {}};
  co_return co_await pipelined(d);
}

Task<std::string> stream_to_local(tcp::socket& local, Stream& stream, const Options& options) {
  StreamToLocal d{local, stream, options};
  co_return co_await pipelined(d);
}

}  // namespace vexo_common::forward_pump
