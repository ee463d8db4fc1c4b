#include "vexo_common/forward_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/whole_write.h"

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

// The one pipeline of both directions: `take` brings the next block in (or
// says why the direction ends), `give` sends the last one on. After the
// first block, each step gives the last block and takes the next side by
// side and waits for both, so a block is always given whole before the
// direction ends.
template <class Take, class Give>
Task<std::string> pipelined(Take take, Give give) {
  auto ex = co_await asio::this_coro::executor;
  Result<Bytes> block = co_await take();
  while (block) {
    auto [order, give_ex, given, take_ex, next] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, held(give(std::move(*block))), asio::deferred),
                                                         asio::co_spawn(ex, held(take()), asio::deferred))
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

Task<Result<std::size_t>> write_whole(tcp::socket& local, const Bytes& block) {
  auto [ec, n] = co_await asio::async_write(local, asio::buffer(block), WholeRest{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(ec.message());
  co_return n;
}

}  // namespace

Task<std::string> local_to_stream(tcp::socket& local, Stream& stream, const Options& options) {
  std::vector<std::uint8_t> buf(std::max<std::size_t>(options.read_start, 1));
  auto take = [&]() -> Task<Result<Bytes>> {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return Err(kLocalEnded);
    if (ec) co_return Err(ec.message());
    if (options.on_activity) options.on_activity();
    // The block is copied into its frame, so the next read can go on while
    // the frame is sealed and sent.
    Bytes block(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == buf.size() && buf.size() < options.read_max) buf.resize(std::min(buf.size() * 2, options.read_max));
    co_return block;
  };
  auto give = [&](Bytes block) -> Task<Status> {
    auto sent = co_await stream.send_bytes(std::move(block));
    if (!sent && !goes_on(options, sent.error())) co_return sent;
    co_return Ok();
  };
  co_return co_await pipelined(take, give);
}

Task<std::string> stream_to_local(tcp::socket& local, Stream& stream, const Options& options) {
  auto take = [&]() -> Task<Result<Bytes>> {
    auto frame = co_await stream.next();
    if (!frame) co_return frame.err();
    if (!*frame) co_return Err(kStreamEnded);
    if (options.on_activity) options.on_activity();
    co_return std::move(**frame);
  };
  auto give = [&](Bytes frame) -> Task<Status> {
    Result<std::size_t> written = options.write_limit_ms == 0
                                      ? co_await write_whole(local, frame)
                                      : co_await async_util::run_with_timeout<std::size_t>(options.write_limit_ms,
                                                                                           write_whole(local, frame));
    stream.recycle(std::move(frame));
    if (!written && !goes_on(options, written.error())) co_return written.err();
    co_return Ok();
  };
  co_return co_await pipelined(take, give);
}

}  // namespace vexo_common::forward_pump
