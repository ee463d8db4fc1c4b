// libFuzzer target over what a WebSocket client sends to a server's end: the
// input after a one-byte prelude is the byte stream of the connection (the
// upgrade request, then masked frames), read in pieces whose size the
// prelude picks. The upgrade is read and accepted, then the messages are
// taken as a server takes them, plain or (prelude's top bit) after a session
// key is set, until the stream ends or fails. Besides crashes and sanitizer
// reports it stops when a message comes out above the stream's size limit or
// more messages come out than the bytes could carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "memory_byte_stream.h"
#include "vexo_common/async_util.h"
#include "vexo_common/websocket.h"

namespace vc = vexo_common;

namespace {

vc::Task<void> serve(std::vector<std::uint8_t> input, std::size_t piece, bool keyed) {
  const std::size_t total = input.size();
  auto io = std::make_unique<norvalis_test::MemoryByteStream>(std::move(input), piece);
  std::string target;
  auto stream = co_await vc::websocket::accept(std::move(io), vc::SocketAddr::v4({127, 0, 0, 1}, 21118), false, &target);
  if (!stream) co_return;
  if (keyed) {
    std::uint8_t k[vc::secure::kKeyBytes];
    std::fill(std::begin(k), std::end(k), 0x11);
    if (!stream->set_key(vc::secure::SecretKey(std::span<const std::uint8_t, vc::secure::kKeyBytes>(k)), false, {}))
      std::abort();
  }
  const std::size_t limit = stream->max_frame_size();
  // Each message takes a frame header of at least two bytes.
  for (std::size_t count = 0;; ++count) {
    if (count > total / 2) std::abort();
    auto m = co_await stream->next();
    if (!m || !*m) break;
    if ((*m)->size() > limit) std::abort();
  }
  stream->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = std::size_t(1) << (data[0] & 0x0f);
  const bool keyed = data[0] & 0x80;
  boost::asio::io_context ctx;
  vc::async_util::block_on(ctx, serve(std::vector<std::uint8_t>(data + 1, data + size), piece, keyed));
  return 0;
}
